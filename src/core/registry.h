// The steps of the device registry that every backend takes alike: a
// script's connect, disconnect and discover requests, the entry checks of a
// characteristic operation, and what a change of the adapter state does to
// the requests and records. A backend lends them its fields through its
// Core's registry() and passes in its platform's part as callables: how to
// look for the adapter, open a device, end a record, follow the scan, find
// a characteristic. Worker only, like the fields themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/adapter_state.h"
#include "core/events.h"
#include "core/ids.h"
#include "core/pending_ops.h"
#include "core/records.h"
#include "core/texts.h"

namespace vora::detail {

// A backend's event sink, adapter state and device registry, by reference.
template <class Record>
struct Registry {
    Events& events;
    AdapterStateCell& adapter_state;
    Records<Record>& devices;
    std::set<std::string>& pending_connects;
    std::uint64_t& next_generation;
};

// A script's connect request. An id that is no device id is refused as the
// script spelt it; every other event names the canonical id. While the
// adapter state is not known the request waits (publish_state resumes or
// refuses it); a device already connected is reported connected again, and
// an attempt under way takes the request in. `ensure_adapter()` starts the
// platform's adapter lookup; `open_device(cid)` starts the attempt of the
// new record.
template <class Record, class EnsureAdapter, class OpenDevice>
void connect_request(Registry<Record> registry, const std::string& id, EnsureAdapter ensure_adapter,
                     OpenDevice open_device) {
    std::uint64_t address = 0;
    if (!parse_device_id(id, address)) {
        registry.events.connection_changed(id, false, "unknown device");
        return;
    }
    const std::string cid = format_device_id(address);
    ensure_adapter();
    const AdapterState state = registry.adapter_state.load();
    if (state == AdapterState::not_started || state == AdapterState::unknown) {
        registry.pending_connects.insert(cid);
        return;
    }
    if (state != AdapterState::powered_on) {
        registry.events.connection_changed(cid, false, state_reason_text(state));
        return;
    }
    if (Record* record = find_record(registry.devices, cid)) {
        if (record->stage == connected) registry.events.connection_changed(cid, true, "");
        return;
    }
    Record& record = registry.devices[cid];
    record.generation = ++registry.next_generation;
    record.address = address;
    open_device(cid);
}

// A script's disconnect request: `drop_local(cid)` ends the record, which
// reports it. A connect request still waiting for the adapter state ends
// the same way, so that it is answered as it would have been had the
// adapter been known before the disconnect. Nothing is sent for an id that
// neither waits nor has a record.
template <class Record, class DropLocal>
void disconnect_request(Registry<Record> registry, const std::string& id, DropLocal drop_local) {
    const std::string cid = canonical_device_id(id);
    const bool waiting = registry.pending_connects.erase(cid) != 0;
    if (find_record(registry.devices, cid)) {
        drop_local(cid);
    } else if (waiting) {
        registry.events.connection_changed(cid, false, "local");
    }
}

// What a change of the adapter state, stored and found new to the script
// (AdapterStateCell::store), does beyond the cell. A state not known yet is
// not announced and leaves requests and records as they are. Ready resumes
// the waiting connect requests with `connect(id)`, in id order, once
// `follow_scan()` has let the scan run again. Any other state stops the
// scan with `stop_scan()`, refuses the waiting requests and ends every
// record with `drop(id, reason)`: records exist only while the adapter was
// last ready, but the state may have passed through unknown on its way
// here, so the value before cannot tell whether any are left. A request
// that waited for a device with a record joined that attempt, and the end
// of the record answers it.
template <class Record, class FollowScan, class StopScan, class Connect, class Drop>
void publish_state(Registry<Record> registry, AdapterState next, FollowScan follow_scan, StopScan stop_scan,
                   Connect connect, Drop drop) {
    const std::int32_t value = script_state_of(next);
    if (value == -1) return;
    registry.events.adapter_state_changed(value);

    std::set<std::string> waiting;
    waiting.swap(registry.pending_connects);
    if (value == 2) {
        follow_scan();
        for (const auto& id : waiting) connect(id);
        return;
    }
    const std::string reason = state_reason_text(next);
    stop_scan();
    for (const auto& id : waiting)
        if (!find_record(registry.devices, id)) registry.events.connection_changed(id, false, reason);
    for (const auto& id : record_ids(registry.devices)) drop(id, reason);
}

// A step a backend may leave out: does nothing with whatever it is given.
struct NoStep {
    template <class... Args>
    void operator()(Args&&...) const {}
};

// A script's discover request. A device that is not connected is answered
// at once with an empty list, a complete discovery from the record (after
// `before_known(cid, record)`, the platform's word on it), and a discovery
// under way answers when it ends. Otherwise the record waits for its answer
// (report_pending) and `fetch(cid, record)`, the platform's part, looks the
// services up or waits for them.
template <class Record, class Fetch, class BeforeKnown = NoStep>
void discover_request(Registry<Record> registry, const std::string& id, Fetch fetch, BeforeKnown before_known = {}) {
    const std::string cid = canonical_device_id(id);
    Record* record = find_record(registry.devices, cid);
    if (!record || record->stage != connected) {
        registry.events.diagnostic(discover_text(id, "not connected"));
        registry.events.services_discovered(id, {});
        return;
    }
    if (record->report_pending) return;
    if (record->discovered) {
        before_known(cid, *record);
        registry.events.services_discovered(cid, record->service_list);
        return;
    }
    record->report_pending = true;
    fetch(cid, *record);
}

// The end of a record, however it came: the record goes, a discovery that
// waited on it is answered empty, its pending operations fail with
// "disconnected", in id order, and the script hears the link end with
// `reason`. Nothing is sent for an id without a record.
template <class Record>
bool end_record(Registry<Record> registry, const std::string& id, const std::string& reason) {
    const std::string cid = id;  // `id` may live in the record erased below
    const auto it = registry.devices.find(cid);
    if (it == registry.devices.end()) return false;
    const std::set<std::int32_t> waiting = it->second.pending_ops.take();
    const bool discover_waiting = it->second.report_pending;
    registry.devices.erase(it);
    if (discover_waiting) {
        registry.events.diagnostic(discover_text(cid, "disconnected"));
        registry.events.services_discovered(cid, {});
    }
    PendingOps::fail(registry.events, cid, waiting, "disconnected");
    registry.events.connection_changed(cid, false, reason);
    return true;
}

// The characteristic of `wanted` among a record's `refs` (each with a
// `uuid` text and property `bits`) able to do what `needed` asks, for
// admit_op's look-up: a UUID present in several services names the first
// one's.
template <class Ref>
std::string first_characteristic(const std::vector<Ref>& refs, const std::string& wanted, std::uint32_t needed,
                                 std::optional<Ref>& found) {
    for (const auto& ref : refs) {
        if (ref.uuid != wanted) continue;
        if ((ref.bits & needed) == 0) return "not supported";
        found = ref;
        return "";
    }
    return "not found";
}

// A characteristic operation that passed its checks and is now pending on
// its record: what its start and its answer need.
template <class Characteristic>
struct Accepted {
    std::string id;  // the canonical id, or the id as the script gave it
    std::uint64_t generation = 0;
    Characteristic characteristic;
};

// The checks a characteristic operation passes before it starts: the id
// names a connected record whose discovery is complete, and on it
// `look_up(record, wanted, found)`, the platform's part, finds the
// characteristic of the normalised UUID able to do what the operation
// needs. It gives "" with `found` set, or why not ("not found", "not
// supported", a platform failure). A refused operation is answered at once;
// an accepted one is pending on its record until its one answer.
template <class Characteristic, class Record, class LookUp>
std::optional<Accepted<Characteristic>> admit_op(Registry<Record> registry, const std::string& id,
                                                 const std::string& uuid, std::int32_t op_id, LookUp look_up) {
    const std::string cid = canonical_device_id(id);
    std::string event_id = cid.empty() ? id : cid;
    Record* record = find_record(registry.devices, event_id);
    std::optional<Characteristic> found;
    std::string error;
    if (!record || record->stage != connected) {
        error = "not connected";
    } else {
        const std::string wanted = normalize_uuid(uuid);
        error = wanted.empty() || !record->discovered ? "not found" : look_up(*record, wanted, found);
    }
    if (!error.empty()) {
        registry.events.op_completed(event_id, op_id, false, error);
        return std::nullopt;
    }
    record->pending_ops.add(op_id);
    return Accepted<Characteristic>{std::move(event_id), record->generation, std::move(*found)};
}

} // namespace vora::detail
