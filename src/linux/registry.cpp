// The record standing on a Device1 object. The other queries over the
// records are every backend's (core/records.h).
#include "linux/core.h"

namespace vora::detail {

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

} // namespace vora::detail
