// Advertisements as every backend keeps them: the record a platform's
// advertisement is read into, the merge into everything learned about an
// address and the report decision that run on the worker, and the bounded
// cache of addresses heard. Nothing here touches a platform or starts a
// thread, so it can be driven directly, input by input.
//
// Advertisements come from anyone in radio range: every field is hostile,
// lengths are checked before use, and nothing read from the air decides how
// much is allocated beyond the bytes actually received. UUIDs stay binary
// until a report needs their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/byte_view.h"
#include "core/events.h"
#include "core/ids.h"

namespace vora::detail {

// How many addresses the cache remembers. Radio input is anyone's to make:
// a neighbour rotating random addresses must not grow the backend without
// bound, and a crowded hall still fits.
constexpr std::size_t max_seen_devices = 10000;

bool same_uuid(const Guid& a, const Guid& b);

// Bytes kept inside their owner while they are few, on the heap beyond
// that.
class PackedBytes {
public:
    static constexpr std::size_t inline_capacity = 48;

    PackedBytes() = default;
    PackedBytes(const PackedBytes& other);
    PackedBytes(PackedBytes&& other) noexcept;
    PackedBytes& operator=(const PackedBytes& other);
    PackedBytes& operator=(PackedBytes&& other) noexcept;
    ~PackedBytes() = default;

    const std::uint8_t* data() const { return heap_ ? heap_.get() : inline_; }
    std::size_t size() const { return size_; }
    // `n` more bytes at the end, for the caller to fill; the pointer is
    // valid until the next call.
    std::uint8_t* extend(std::size_t n);

private:
    std::uint8_t* bytes() { return heap_ ? heap_.get() : inline_; }

    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = inline_capacity;
    std::unique_ptr<std::uint8_t[]> heap_;
    std::uint8_t inline_[inline_capacity];
};

// One received advertisement, read on the thread that delivered it. What varies in size lies packed in one block, in this order: the name
// (UTF-8), the service UUIDs (platform order, no repeats), the first
// manufacturer entry (company id, least significant byte first, then its
// data), and the service data sections as received (section order; a UUID
// may repeat), each behind the length of its UUID and its own length.
class AdvertisementRecord {
public:
    struct Section {
        Guid uuid;
        ByteView data;
    };

    std::uint64_t address = 0;
    std::int32_t address_type = -1;  // BluetoothAddressType, -1 when not available
    std::int32_t rssi = 0;
    std::int32_t connectable = -1;   // 1, 0, or -1 when this advertisement does not tell

    std::string_view name() const {
        return {reinterpret_cast<const char*>(bytes_.data()), name_size_};
    }
    std::size_t service_uuid_count() const { return uuid_count_; }
    Guid service_uuid(std::size_t index) const;
    ByteView manufacturer_data() const {
        return {bytes_.data() + manufacturer_offset(), manufacturer_size_};
    }
    std::size_t section_count() const { return section_count_; }
    // `visit(section)` for each service data section, in order.
    template <class Visit>
    void each_section(Visit&& visit) const {
        const std::uint8_t* at = bytes_.data() + manufacturer_offset() + manufacturer_size_;
        for (std::size_t i = 0; i < section_count_; ++i) {
            const std::size_t uuid_length = at[0];
            std::uint32_t size = 0;
            std::memcpy(&size, at + 1, sizeof size);
            at += section_header;
            const std::size_t data_size = size - uuid_length;
            visit(Section{section_uuid(at, uuid_length), ByteView{data_size ? at + uuid_length : nullptr, data_size}});
            at += size;
        }
    }

    // Filled in this order, each part once (the sections any number of times).
    void set_name(const wchar_t* units, std::size_t count);  // UTF-16
    void set_name(std::string_view utf8);
    void add_service_uuid(const Guid& uuid);  // a repeat is left out
    void set_manufacturer(std::uint16_t company, ByteView data);
    // `bytes` are the whole section: its UUID of `uuid_length` (2, 4 or 16)
    // bytes, then its data.
    void add_section(std::size_t uuid_length, ByteView bytes);

    // The UUID that opens a service data section: `length` 2, 4 or 16 bytes,
    // least significant first.
    static Guid section_uuid(const std::uint8_t* bytes, std::size_t length);

private:
    static constexpr std::size_t section_header = 1 + sizeof(std::uint32_t);
    std::size_t manufacturer_offset() const { return name_size_ + uuid_count_ * sizeof(Guid); }

    std::uint32_t name_size_ = 0;
    std::uint32_t uuid_count_ = 0;
    std::uint32_t manufacturer_size_ = 0;
    std::uint32_t section_count_ = 0;
    PackedBytes bytes_;
};

// A record travels to the worker inside its task, beside the shared pointer
// to the handler: kept this small, the two make one small heap block, which
// a usual advertisement (a name, a service, a manufacturer entry, a short
// service data section) fills without an allocation of its own.
static_assert(sizeof(AdvertisementRecord) <= 104, "a record with its task's handler exceeds a small block");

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

// The monotonic clock in seconds, as report marks keep it.
double monotonic_seconds();

// What decides whether an advertisement is reported.
struct ReportRule {
    bool scanning = false;          // the script's scan is on
    std::uint64_t round = 0;        // increased at every scan start: the marks before it are void
    const std::vector<Guid>* filter = nullptr;  // service UUIDs; empty or null: every device
    double now = 0;                 // monotonic clock, seconds
};

// The service filter of a scan request: its well-formed entries in normal
// form, each once, in the order given; a malformed entry is reported
// through `events` and left out.
std::vector<Guid> scan_filter_of(const std::vector<std::string>& uuids, Events& events);

// The script's scan: whether it is on, its service filter, and the round
// that reports count in. Every backend keeps one and reads its rule for each
// advertisement heard.
class ScanRequest {
public:
    // A start_scan: its filter replaces the previous one (none: every
    // device), and every matching device is reported afresh.
    void start(const std::vector<std::string>& uuids, Events& events);
    void stop() { on_ = false; }
    bool on() const { return on_; }
    // The rule for an advertisement heard now.
    ReportRule rule() const { return ReportRule{on_, round_, &filter_, on_ ? monotonic_seconds() : 0.0}; }

private:
    bool on_ = false;
    std::vector<Guid> filter_;
    std::uint64_t round_ = 0;
};

// Merges `record` into `seen` and says whether the device is to be reported
// now; when it is, the report is marked in `seen`.
bool merge_advertisement(SeenDevice& seen, const AdvertisementRecord& record, const ReportRule& rule);

// What a report of `seen` carries, its UUID texts made where still missing.
const AdvertData& advert_data(SeenDevice& seen);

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
