// The characteristic operations a device record has accepted and not yet
// answered. Each ends in exactly one op_completed: through finish, or
// through fail_all when the record goes; whichever comes second finds the
// operation no longer pending and sends nothing.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "core/events.h"

namespace vora {

class PendingOps {
public:
    void add(std::int32_t op_id) { ops_.insert(op_id); }
    bool pending(std::int32_t op_id) const { return ops_.count(op_id) != 0; }

    // The one answer of a pending operation, ok exactly when `error` is
    // empty; false, and nothing sent, when it is not pending.
    bool finish(Events& events, const std::string& id, std::int32_t op_id, const std::string& error);

    // Takes every pending operation out, to be failed by fail() once the
    // record is gone.
    std::set<std::int32_t> take() {
        std::set<std::int32_t> all;
        all.swap(ops_);
        return all;
    }

    // Fails `ops` with `error`, in id order.
    static void fail(Events& events, const std::string& id, const std::set<std::int32_t>& ops,
                     const std::string& error);

private:
    std::set<std::int32_t> ops_;
};

} // namespace vora
