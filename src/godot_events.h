// Delivery of backend events to scripts: each event becomes a signal of the
// script object, emitted later on the engine's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <godot_cpp/variant/string.hpp>

#include "core/events.h"

namespace vora {

// How the event sink finds its script object. It holds only the object's
// engine instance id, never a reference: a backend still producing events
// must not keep the object alive. The object clears the id, under the mutex,
// when the engine announces that it is about to free it; from then on events
// are dropped.
struct Emitter {
    std::mutex mutex;
    std::uint64_t object_id = 0;

    // Drops every later event; returns once an event being queued right now,
    // if any, is queued.
    void detach() {
        std::lock_guard<std::mutex> lock(mutex);
        object_id = 0;
    }
};

// Text inside the library is UTF-8; engine strings are made from it with its
// explicit length. The engine still ends the text at the first NUL byte, so
// whatever follows one (a device name can hold any UTF-16) never reaches a
// script; nothing here tries to carry it past the engine.
godot::String to_engine(const std::string &text);

// The script layer's Events implementation, sharing `emitter` with the
// object whose signals it emits.
std::shared_ptr<Events> make_godot_events(std::shared_ptr<Emitter> emitter);

} // namespace vora
