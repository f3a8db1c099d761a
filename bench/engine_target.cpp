#include "engine_target.h"

#include <thread>

#include <godot_cpp/classes/object.hpp>

extern "C" GDExtensionBool vora_ble_library_init(GDExtensionInterfaceGetProcAddress get_proc_address,
                                                 GDExtensionClassLibraryPtr library,
                                                 GDExtensionInitialization* initialization);

namespace vora_bench {

EngineTarget::EngineTarget() {
    if (!host_.load(&vora_ble_library_init)) return;
    host_.initialize_all();
    object_ = host_.instantiate("VoraBle");
    auto* object = static_cast<godot::Object*>(object_);
    if (!object) return;
    emitter_->object_id = object->get_instance_id();
    ready_ = host_.connect(object_, "value_received", [this](const engine_sim::Arguments&) { ++delivered_; }) ==
             godot::OK;
}

EngineTarget::~EngineTarget() {
    {
        std::lock_guard<std::mutex> lock(emitter_->mutex);
        emitter_->object_id = 0;
    }
    host_.flush();
    object_ = godot::Variant();
    host_.deinitialize_all();
}

std::shared_ptr<vora::Events> EngineTarget::events() const { return vora::make_godot_events(emitter_); }

void EngineTarget::queue_values(std::size_t count) const {
    const auto sink = events();
    const Bytes value = stamped_value(0);
    std::thread([&] {
        for (std::size_t i = 0; i < count; ++i) sink->value_received(device_id, char_uuid, value);
    }).join();
}

bool EngineTarget::deliver(std::uint64_t expected) {
    host_.flush();
    return delivered_ == expected;
}

} // namespace vora_bench
