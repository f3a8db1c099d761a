// The script layer as the end of a path: the library loaded into the engine
// stand-in, a live VoraBle object, and GodotEvents queuing every event as a
// deferred signal emission of that object on the engine's main thread, which
// is the thread that makes this.
#pragma once

#include <memory>

#include <engine_sim/host.h>
#include <godot_cpp/classes/object.hpp>

#include "core/events.h"
#include "godot_events.h"
#include "support.h"

namespace vora_bench {

class EngineTarget {
public:
    EngineTarget();
    ~EngineTarget();
    EngineTarget(const EngineTarget&) = delete;
    EngineTarget& operator=(const EngineTarget&) = delete;

    bool ready() const { return ready_; }
    // A GodotEvents sink emitting the object's signals.
    std::shared_ptr<vora::Events> events() const;
    // Runs the deferred emissions on this, the main thread; true when the
    // script's value_received handler has run `expected` times in all.
    bool deliver(std::uint64_t expected);
    // Queues `count` values of the connected sensor for the object from a
    // thread of its own, as the backend's worker does, while no frame runs;
    // returns once they wait.
    void queue_values(std::size_t count) const;
    // The script object, for emitting its signals directly.
    godot::Object* object() const { return static_cast<godot::Object*>(object_); }

private:
    engine_sim::Host host_;
    bool ready_ = false;
    godot::Variant object_;
    std::shared_ptr<vora::Emitter> emitter_ = std::make_shared<vora::Emitter>();
    std::uint64_t delivered_ = 0;
};

} // namespace vora_bench
