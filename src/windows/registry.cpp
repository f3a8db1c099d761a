// Queries over the device records. Every caller canonicalises a script's id
// before it gets here, so lookups are exact.
#include "windows/core.h"

namespace vora::detail {

Device* Core::find_device(const std::string& id) {
    const auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
}

// The currency test: a completion or event applies only to the attempt that
// started it, never to a newer record that happens to share the id.
Device* Core::current_device(const std::string& id, std::uint64_t generation) {
    Device* record = find_device(id);
    return record && record->generation == generation ? record : nullptr;
}

bool Core::any_unseen() const {
    for (const auto& entry : devices)
        if (entry.second.stage == unseen) return true;
    return false;
}

bool Core::is_unseen(const std::string& id) const {
    const auto it = devices.find(id);
    return it != devices.end() && it->second.stage == unseen;
}

// A snapshot, so that dropping records one by one cannot disturb the walk.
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

// Sends the one op_completed of an operation still pending on the current
// attempt (ok exactly when error is empty); any later call for the same
// operation, or one for an attempt already dropped, sends nothing.
void Core::finish_op(const std::string& id, std::uint64_t generation, std::int32_t op_id, const std::string& error) {
    if (Device* record = current_device(id, generation)) record->pending_ops.finish(*events, id, op_id, error);
}

} // namespace vora::detail
