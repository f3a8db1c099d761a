// Queries over the device records. Every caller canonicalises a script's id
// before it gets here, so lookups are exact.
#include "linux/core.h"

namespace vora::detail {

Device* Core::find_device(const std::string& id) {
    const auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
}

// The currency test: an answer applies only to the attempt that asked.
Device* Core::current_device(const std::string& id, std::uint64_t generation) {
    Device* record = find_device(id);
    return record && record->generation == generation ? record : nullptr;
}

// The record standing on the Device1 object at `path`, its id in `id`.
Device* Core::device_at(const std::string& path, std::string& id) {
    for (auto& entry : devices) {
        if (entry.second.path == path) {
            id = entry.first;
            return &entry.second;
        }
    }
    return nullptr;
}

bool Core::any_unseen() const {
    for (const auto& entry : devices)
        if (entry.second.stage == unseen) return true;
    return false;
}

std::vector<std::string> Core::device_ids() const {
    std::vector<std::string> ids;
    ids.reserve(devices.size());
    for (const auto& entry : devices) ids.push_back(entry.first);
    return ids;
}

bool Core::op_pending(const std::string& id, std::uint64_t generation, std::int32_t op_id) {
    const Device* record = current_device(id, generation);
    return record && record->pending_ops.pending(op_id);
}

void Core::finish_op(const std::string& id, std::uint64_t generation, std::int32_t op_id, const std::string& error) {
    if (Device* record = current_device(id, generation)) record->pending_ops.finish(*events, id, op_id, error);
}

} // namespace vora::detail
