// The device records of a backend, by canonical device id, and the
// bookkeeping of the operations pending on them. A record has a `stage`
// (0 while its device has not been seen yet), a `generation` that tells one
// connection attempt for an id from the next, and its PendingOps.
// Every caller canonicalises a script's id before it gets here, so lookups
// are exact.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/events.h"

namespace vora::detail {

enum Stage : std::int32_t { unseen = 0, opening = 1, linking = 2, connected = 3 };

template <class Record>
using Records = std::map<std::string, Record>;

template <class Record>
Record* find_record(Records<Record>& records, const std::string& id) {
    const auto it = records.find(id);
    return it == records.end() ? nullptr : &it->second;
}

// The currency test: an answer or event applies only to the attempt that
// started it, never to a newer record that happens to share the id.
template <class Record>
Record* current_record(Records<Record>& records, const std::string& id, std::uint64_t generation) {
    Record* record = find_record(records, id);
    return record && record->generation == generation ? record : nullptr;
}

template <class Record>
bool any_unseen(const Records<Record>& records) {
    for (const auto& entry : records)
        if (entry.second.stage == unseen) return true;
    return false;
}

template <class Record>
bool is_unseen(const Records<Record>& records, const std::string& id) {
    const auto it = records.find(id);
    return it != records.end() && it->second.stage == unseen;
}

// A snapshot, so that dropping records one by one cannot disturb the walk.
template <class Record>
std::vector<std::string> record_ids(const Records<Record>& records) {
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const auto& entry : records) ids.push_back(entry.first);
    return ids;
}

template <class Record>
bool op_pending(Records<Record>& records, const std::string& id, std::uint64_t generation, std::int32_t op_id) {
    const Record* record = current_record(records, id, generation);
    return record && record->pending_ops.pending(op_id);
}

// Sends the one op_completed of an operation still pending on the current
// attempt (ok exactly when error is empty); any later call for the same
// operation, or one for an attempt already dropped, sends nothing.
template <class Record>
void finish_op(Records<Record>& records, Events& events, const std::string& id, std::uint64_t generation,
               std::int32_t op_id, const std::string& error) {
    if (Record* record = current_record(records, id, generation)) record->pending_ops.finish(events, id, op_id, error);
}

// The answer of a subscribe. An enable joins the subscription now in place
// (the record's, by characteristic UUID, with the enables not answered yet
// and whether one succeeded); a failed one ends the subscription only when
// none succeeded and none is still on its way. One that finds the
// subscription replaced or ended since changes nothing: what it added is
// already gone.
template <class Record>
void finish_subscribe(Records<Record>& records, Events& events, const std::string& id, std::uint64_t generation,
                      std::int32_t op_id, const std::string& uuid, bool enable, const std::string& error) {
    Record* record = current_record(records, id, generation);
    if (enable && record && record->pending_ops.pending(op_id)) {
        const auto subscription = record->subscriptions.find(uuid);
        if (subscription != record->subscriptions.end() && subscription->second.unanswered.erase(op_id) != 0) {
            if (error.empty()) {
                subscription->second.confirmed = true;
            } else if (!subscription->second.confirmed && subscription->second.unanswered.empty()) {
                record->subscriptions.erase(subscription);
            }
        }
    }
    finish_op(records, events, id, generation, op_id, error);
}

} // namespace vora::detail
