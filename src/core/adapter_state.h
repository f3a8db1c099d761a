// The adapter state of one backend: read by the script's getters on any
// thread, changed by the backend's worker, which alone publishes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/events.h"
#include "core/ids.h"

namespace vora {

class AdapterStateCell {
public:
    // Any thread: one atomic read each.
    AdapterState load() const { return static_cast<AdapterState>(state_.load()); }
    std::int32_t script_state() const { return script_state_of(load()); }
    std::string name() const { return adapter_state_name(load()); }
    std::string authorization() const { return authorization_text(load()); }

    // Worker only. Repeats the known state to the script even when it has
    // not changed; an unknown one is announced by publish once it is known.
    void announce(Events& events) const {
        const AdapterState state = load();
        if (state != AdapterState::not_started && state != AdapterState::unknown)
            events.adapter_state_changed(script_state_of(state));
    }

    // Worker only. Stores `next` and gives its script value; false when
    // that is the value published last. A value of -1 (not known yet) is
    // never announced, and the known one after it is announced even if it
    // equals the one before.
    bool store(AdapterState next, std::int32_t& value) {
        state_.store(static_cast<std::int32_t>(next));
        value = script_state_of(next);
        if (value == published_) return false;
        published_ = value;
        return true;
    }

private:
    std::atomic<std::int32_t> state_{static_cast<std::int32_t>(AdapterState::not_started)};
    std::int32_t published_ = -1;
};

} // namespace vora
