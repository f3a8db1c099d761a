// Advertisements, from the platform's arguments object to what a report
// carries: the parse that runs on the delivering platform thread, the merge
// into everything learned about an address and the report decision that run
// on the worker, and the bounded cache of addresses heard. None of it touches
// the Core or starts a thread, so it can be driven directly, input by input.
//
// Advertisements come from anyone in radio range: every field is hostile,
// lengths are checked before use, and nothing read from the air decides how
// much is allocated beyond the bytes actually received. UUIDs stay binary
// until a report needs their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <winrt/base.h>
#include <winrt/Windows.Devices.Bluetooth.Advertisement.h>

#include "core/events.h"
#include "core/ids.h"

namespace vora::detail {

// How many addresses the cache remembers. Radio input is anyone's to make:
// a neighbour rotating random addresses must not grow the backend without
// bound, and a crowded hall still fits.
constexpr std::size_t max_seen_devices = 10000;

bool same_uuid(const Guid& a, const Guid& b);

// A service data section as received: its UUID and the bytes after it.
struct SectionData {
    Guid uuid{};
    std::vector<std::uint8_t> data;
};

// One received advertisement, parsed on the platform thread that delivered it.
struct AdvertisementRecord {
    std::uint64_t address = 0;
    std::int32_t address_type = -1;  // BluetoothAddressType, -1 when not available
    std::int32_t rssi = 0;
    std::int32_t connectable = -1;   // 1, 0, or -1 when this advertisement does not tell
    std::string name;
    std::vector<Guid> service_uuids;         // platform order, no repeats
    std::vector<SectionData> service_data;   // section order; a UUID may repeat
    std::vector<std::uint8_t> manufacturer_data;
};

struct ReportMark {
    double time = 0;  // monotonic clock, seconds
    std::string name;
};

// Everything learned about one address from its advertisements. What a
// report carries is kept in the form it is reported in (`adv`), apart from
// the UUID texts, which are made when the device is first reported with them.
struct SeenDevice {
    std::int32_t address_type = -1;
    std::int32_t rssi = 0;
    std::string name;
    std::vector<Guid> service_uuids;       // first-seen order; adv.service_uuids has the texts of a prefix
    std::vector<Guid> service_data_uuids;  // one per UUID; the same order as adv.service_data
    AdvertData adv;                        // connectable, manufacturer data and service data values
    std::string id;                        // the device id text, made when first needed
    // The last report in the scan round `report_round`; a mark of an
    // earlier round counts as none.
    std::uint64_t report_round = 0;
    ReportMark last_report;
};

// What decides whether an advertisement is reported.
struct ReportRule {
    bool scanning = false;          // the script's scan is on
    std::uint64_t round = 0;        // increased at every scan start: the marks before it are void
    const std::vector<Guid>* filter = nullptr;  // service UUIDs; empty or null: every device
    double now = 0;                 // monotonic clock, seconds
};

// The record of one advertisement. A platform error while reading a field
// the record cannot do without is raised: the advertisement is dropped.
AdvertisementRecord parse_advertisement(
    const winrt::Windows::Devices::Bluetooth::Advertisement::BluetoothLEAdvertisementReceivedEventArgs& args);

// Merges `record` into `seen` and says whether the device is to be reported
// now; when it is, the report is marked in `seen`.
bool merge_advertisement(SeenDevice& seen, const AdvertisementRecord& record, const ReportRule& rule);

// What a report of `seen` carries, its UUID texts made where still missing.
const AdvertData& advert_data(SeenDevice& seen);

// The UUID of a filter entry in its normal form (lower-case, 36 characters).
Guid uuid_of_text(const std::string& normal);

// The addresses heard, each with its SeenDevice, at most `capacity` of them:
// hearing a new one beyond that forgets the one heard least recently, unless
// it is to be kept, in which case it counts as heard now and the next is
// forgotten instead.
class SeenDevices {
public:
    struct Entry : SeenDevice {
        std::uint64_t address = 0;
        Entry* older = nullptr;
        Entry* newer = nullptr;
    };
    using Map = std::unordered_map<std::uint64_t, Entry>;

    explicit SeenDevices(std::size_t capacity = max_seen_devices) : capacity_(capacity) {}
    SeenDevices(const SeenDevices&) = delete;
    SeenDevices& operator=(const SeenDevices&) = delete;

    // The device at `address`, now the most recently heard; fresh when the
    // address is new. `keep(address)` tells whether an address must not be
    // forgotten.
    template <class Keep>
    SeenDevice& hear(std::uint64_t address, Keep&& keep) {
        const auto found = map_.find(address);
        if (found != map_.end()) {
            make_newest(found->second);
            return found->second;
        }
        if (map_.size() >= capacity_) forget_oldest(keep);
        Entry& entry = map_[address];
        entry.address = address;
        link_newest(entry);
        return entry;
    }

    Map::const_iterator find(std::uint64_t address) const { return map_.find(address); }
    Map::const_iterator end() const { return map_.end(); }
    std::size_t size() const { return map_.size(); }

private:
    template <class Keep>
    void forget_oldest(Keep& keep) {
        // Every kept entry moves to the new end, so the walk ends within one
        // round; when everything must be kept, nothing is forgotten.
        for (std::size_t tries = map_.size(); tries > 0 && oldest_; --tries) {
            Entry& candidate = *oldest_;
            if (keep(candidate.address)) {
                make_newest(candidate);
                continue;
            }
            unlink(candidate);
            map_.erase(candidate.address);
            return;
        }
    }
    void unlink(Entry& entry);
    void link_newest(Entry& entry);
    void make_newest(Entry& entry);

    std::size_t capacity_;
    Map map_;
    Entry* oldest_ = nullptr;
    Entry* newest_ = nullptr;
};

} // namespace vora::detail
