#include "core/pending_ops.h"

namespace vora {

bool PendingOps::finish(Events& events, const std::string& id, std::int32_t op_id, const std::string& error) {
    if (ops_.erase(op_id) == 0) return false;
    events.op_completed(id, op_id, error.empty(), error);
    return true;
}

void PendingOps::fail(Events& events, const std::string& id, const std::set<std::int32_t>& ops,
                      const std::string& error) {
    for (const std::int32_t op_id : ops) events.op_completed(id, op_id, false, error);
}

} // namespace vora
