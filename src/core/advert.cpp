#include "core/advert.h"

#include "core/texts.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>


namespace vora::detail {

namespace {

constexpr double report_interval = 0.25;                   // seconds, unfiltered scans

template <class List>
bool holds_uuid(const List& list, const Guid& uuid) {
    for (const auto& known : list)
        if (same_uuid(known, uuid)) return true;
    return false;
}

// ---- names (delivering thread) -------------------------------------------

// The UTF-8 bytes of UTF-16 `units`, an unpaired surrogate as U+FFFD; each
// code point is handed to `put` with its encoded length.
template <class Put>
void each_code_point(const wchar_t* units, std::size_t count, Put&& put) {
    for (std::size_t i = 0; i < count; ++i) {
        // The mask keeps 16 bits, since wchar_t may be wider or signed.
        std::uint32_t unit = static_cast<std::uint32_t>(units[i]) & 0xFFFFu;
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            // A high surrogate that is the last unit gets 0 as its partner, which fails the range
            // test below, so nothing is read past the end.
            const std::uint32_t next = i + 1 < count ? static_cast<std::uint32_t>(units[i + 1]) & 0xFFFFu : 0;
            if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
                // increment skips the low half, which is already used.
                put(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), 4);
                ++i;
                continue;
            }
            // Only this unit is replaced; the one after it is looked at on its own in the next
            // round.
            unit = 0xFFFD;
        }
        put(unit, unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3);
    }
}

// Writes one code point and returns the position after it. `length` must be the one
// each_code_point handed out with it: U+00E9 with 2 becomes C3 A9.
std::uint8_t* put_utf8(std::uint8_t* out, std::uint32_t code_point, std::size_t length) {
    switch (length) {
    case 1: *out++ = static_cast<std::uint8_t>(code_point); break;
    case 2:
        *out++ = static_cast<std::uint8_t>(0xC0 | code_point >> 6);
        *out++ = static_cast<std::uint8_t>(0x80 | (code_point & 0x3F));
        break;
    case 3:
        *out++ = static_cast<std::uint8_t>(0xE0 | code_point >> 12);
        *out++ = static_cast<std::uint8_t>(0x80 | (code_point >> 6 & 0x3F));
        *out++ = static_cast<std::uint8_t>(0x80 | (code_point & 0x3F));
        break;
    default:
        *out++ = static_cast<std::uint8_t>(0xF0 | code_point >> 18);
        *out++ = static_cast<std::uint8_t>(0x80 | (code_point >> 12 & 0x3F));
        *out++ = static_cast<std::uint8_t>(0x80 | (code_point >> 6 & 0x3F));
        *out++ = static_cast<std::uint8_t>(0x80 | (code_point & 0x3F));
        break;
    }
    return out;
}

// ---- merging (worker) --------------------------------------------------------

void assign(std::vector<std::uint8_t>& to, ByteView from) { to.assign(from.data, from.data + from.size); }

// Keeps one value per UUID, so a later section with the same UUID replaces the earlier data, even
// within one record.
void merge_service_data(SeenDevice& seen, const AdvertisementRecord::Section& section) {
    for (std::size_t i = 0; i < seen.service_data_uuids.size(); ++i) {
        if (same_uuid(seen.service_data_uuids[i], section.uuid)) {
            assign(seen.adv.service_data[i].data, section.data);
            return;
        }
    }
    // Both lists grow together, because index i must mean the same UUID in each. The text stays
    // empty until advert_data fills it in.
    seen.service_data_uuids.push_back(section.uuid);
    seen.adv.service_data.push_back(ServiceData{std::string(), {}});
    assign(seen.adv.service_data.back().data, section.data);
}

bool matches_filter(const SeenDevice& seen, const std::vector<Guid>& filter) {
    for (const auto& uuid : filter)
        if (holds_uuid(seen.service_uuids, uuid) || holds_uuid(seen.service_data_uuids, uuid)) return true;
    return false;
}

// The repeat limiter: a filtered scan reports a device once per name, an
// unfiltered one at most every report_interval; a changed name always goes
// out at once.
bool report_due(SeenDevice& seen, const ReportRule& rule) {
    if (!rule.scanning) return false;
    const bool filtered = rule.filter && !rule.filter->empty();
    // The record accumulates, so a match seen in an earlier advertisement or
    // scan response keeps counting.
    if (filtered && !matches_filter(seen, *rule.filter)) return false;
    // A mark counts only within the same scan round and for the same name. Only the last reported
    // name is kept, so a name changing from A to B and back to A is reported each time.
    if (seen.report_round == rule.round && seen.last_report.name == seen.name) {
        if (filtered) return false;
        // With a report at 9.8 s, an advertisement at 10.0 s is held back (0.2 < 0.25) and one at
        // 10.05 s or later goes out. A held-back one leaves the mark alone, so steady traffic
        // cannot postpone the next report.
        if (rule.now - seen.last_report.time < report_interval) return false;
    }
    seen.report_round = rule.round;
    seen.last_report.time = rule.now;
    seen.last_report.name = seen.name;
    return true;
}


} // namespace

bool same_uuid(const Guid& a, const Guid& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

std::vector<Guid> scan_filter_of(const std::vector<std::string>& uuids, Events& events) {
    std::vector<std::string> texts;
    for (const auto& entry : uuids) {
        std::string uuid = normalize_uuid(entry);
        if (uuid.empty()) {
            events.diagnostic(malformed_scan_uuid_text(entry));
            continue;
        }
        // Repeats are found on the normalized text, so two spellings of one UUID count as the same
        // entry.
        if (std::find(texts.begin(), texts.end(), uuid) == texts.end()) texts.push_back(std::move(uuid));
    }
    std::vector<Guid> filter;
    for (const auto& uuid : texts) filter.push_back(guid_of_text(uuid));
    return filter;
}

void ScanRequest::start(const std::vector<std::string>& uuids, Events& events) {
    filter_ = scan_filter_of(uuids, events);
    on_ = true;
    ++round_;
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool merge_advertisement(SeenDevice& seen, const AdvertisementRecord& record, const ReportRule& rule) {
    // A value of -1 means this advertisement did not tell, so what was learned earlier stays; the
    // same goes for `connectable` below.
    if (record.address_type >= 0) seen.address_type = record.address_type;
    seen.rssi = record.rssi;
    if (record.connectable >= 0) seen.adv.connectable = record.connectable == 1;
    const std::string_view name = record.name();
    // An advertisement without a name does not erase the known one.
    if (!name.empty() && name != seen.name) seen.name.assign(name);
    for (std::size_t i = 0; i < record.service_uuid_count(); ++i) {
        const Guid uuid = record.service_uuid(i);
        if (!holds_uuid(seen.service_uuids, uuid)) seen.service_uuids.push_back(uuid);
    }
    record.each_section([&seen](const AdvertisementRecord::Section& section) { merge_service_data(seen, section); });
    const ByteView manufacturer = record.manufacturer_data();
    // A present entry has at least its two company bytes, so size 0 can only mean that there was
    // none.
    if (manufacturer.size > 0) assign(seen.adv.manufacturer_data, manufacturer);
    // Comes last, so that the filter and the name check already see what this record added.
    return report_due(seen, rule);
}

const AdvertData& advert_data(SeenDevice& seen) {
    // The texts made so far match the first UUIDs of the binary list, so only the new tail is
    // converted. This holds because the binary list is only ever appended to.
    for (std::size_t i = seen.adv.service_uuids.size(); i < seen.service_uuids.size(); ++i)
        seen.adv.service_uuids.push_back(guid_text(seen.service_uuids[i]));
    for (std::size_t i = 0; i < seen.adv.service_data.size(); ++i)
        if (seen.adv.service_data[i].uuid.empty()) seen.adv.service_data[i].uuid = guid_text(seen.service_data_uuids[i]);
    return seen.adv;
}


// ---- AdvertisementRecord ---------------------------------------------------------

PackedBytes::PackedBytes(const PackedBytes& other) { std::memcpy(extend(other.size_), other.data(), other.size_); }

// The members start out as an empty inline buffer, which is a valid target for the move
// assignment.
PackedBytes::PackedBytes(PackedBytes&& other) noexcept { *this = std::move(other); }

PackedBytes& PackedBytes::operator=(const PackedBytes& other) {
    if (this != &other) {
        // Dropping the size first keeps extend from carrying old bytes into a new block, and lets
        // a large enough existing one be reused.
        size_ = 0;
        std::memcpy(extend(other.size_), other.data(), other.size_);
    }
    return *this;
}

PackedBytes& PackedBytes::operator=(PackedBytes&& other) noexcept {
    if (this == &other) return *this;
    if (other.heap_) {
        heap_ = std::move(other.heap_);
        capacity_ = other.capacity_;
    } else {
        // data() prefers the heap block whenever there is one, so it has to go before the inline
        // bytes count.
        heap_.reset();
        capacity_ = inline_capacity;
        std::memcpy(inline_, other.inline_, other.size_);
    }
    size_ = other.size_;
    other.size_ = 0;
    // The source has lost its heap block, so its capacity must return to the inline size, or a
    // later extend would write past the inline array.
    other.capacity_ = inline_capacity;
    return *this;
}

std::uint8_t* PackedBytes::extend(std::size_t n) {
    if (n > capacity_ - size_) {
        // At least doubles: with 40 of 48 bytes used, asking for 16 more gives max(96, 56) = 96.
        const std::size_t capacity = std::max<std::size_t>(std::size_t{capacity_} * 2, size_ + n);
        auto grown = std::make_unique<std::uint8_t[]>(capacity);
        // Copies before `heap_` is replaced, since data() may still point into the old block.
        if (size_) std::memcpy(grown.get(), data(), size_);
        heap_ = std::move(grown);
        capacity_ = static_cast<std::uint32_t>(capacity);
    }
    std::uint8_t* end = bytes() + size_;
    size_ += static_cast<std::uint32_t>(n);
    return end;
}

Guid AdvertisementRecord::service_uuid(std::size_t index) const {
    Guid uuid;
    // Copied out rather than cast, because the name before it can have any length and leave the
    // UUID unaligned.
    std::memcpy(&uuid, bytes_.data() + name_size_ + index * sizeof(Guid), sizeof uuid);
    return uuid;
}

// Two passes over the same units: the first adds up the encoded length, so that extend is called
// once, and the second writes exactly that many bytes.
void AdvertisementRecord::set_name(const wchar_t* units, std::size_t count) {
    std::size_t length = 0;
    each_code_point(units, count, [&length](std::uint32_t, std::size_t n) { length += n; });
    std::uint8_t* out = bytes_.extend(length);
    each_code_point(units, count, [&out](std::uint32_t code_point, std::size_t n) { out = put_utf8(out, code_point, n); });
    name_size_ = static_cast<std::uint32_t>(length);
}

void AdvertisementRecord::set_name(std::string_view utf8) {
    if (!utf8.empty()) std::memcpy(bytes_.extend(utf8.size()), utf8.data(), utf8.size());
    name_size_ = static_cast<std::uint32_t>(utf8.size());
}

void AdvertisementRecord::add_service_uuid(const Guid& uuid) {
    // Looks back at the UUIDs already packed, whose place depends on `name_size_`, so the name
    // must be set before.
    for (std::size_t i = 0; i < uuid_count_; ++i)
        if (same_uuid(service_uuid(i), uuid)) return;
    std::memcpy(bytes_.extend(sizeof uuid), &uuid, sizeof uuid);
    ++uuid_count_;
}

void AdvertisementRecord::set_manufacturer(std::uint16_t company, ByteView data) {
    std::uint8_t* out = bytes_.extend(2 + data.size);
    // Company 0x1234 is stored as 34 12, whatever the byte order of the machine.
    out[0] = static_cast<std::uint8_t>(company & 0xFF);
    out[1] = static_cast<std::uint8_t>(company >> 8);
    if (data.size) std::memcpy(out + 2, data.data, data.size);
    manufacturer_size_ = static_cast<std::uint32_t>(2 + data.size);
}

// The stored size covers UUID and data: a 2-byte UUID with 3 data bytes stores 2 and 5 and takes
// 10 bytes in all. each_section subtracts the UUID length from it, so `bytes` must be at least
// `uuid_length` long.
void AdvertisementRecord::add_section(std::size_t uuid_length, ByteView bytes) {
    const auto size = static_cast<std::uint32_t>(bytes.size);
    std::uint8_t* out = bytes_.extend(section_header + bytes.size);
    out[0] = static_cast<std::uint8_t>(uuid_length);
    std::memcpy(out + 1, &size, sizeof size);
    std::memcpy(out + section_header, bytes.data, bytes.size);
    ++section_count_;
}

// The bytes travel least significant first; a short UUID is a value within
// the Bluetooth base UUID.
Guid AdvertisementRecord::section_uuid(const std::uint8_t* bytes, std::size_t length) {
    if (length != 16) {
        std::uint32_t value = 0;
        // Runs from the last byte down: 0F 18 gives 0x180F, the first field of
        // 0000180f-0000-1000-8000-00805f9b34fb.
        for (std::size_t i = length; i-- > 0;) value = value << 8 | bytes[i];
        return Guid{value, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};
    }
    Guid guid{};
    guid.Data1 = static_cast<std::uint32_t>(bytes[15]) << 24 | static_cast<std::uint32_t>(bytes[14]) << 16 |
                 static_cast<std::uint32_t>(bytes[13]) << 8 | bytes[12];
    guid.Data2 = static_cast<std::uint16_t>(bytes[11] << 8 | bytes[10]);
    guid.Data3 = static_cast<std::uint16_t>(bytes[9] << 8 | bytes[8]);
    // The first eight received bytes are the end of the UUID, so they go in reversed: Data4[0] is
    // byte 7 and Data4[7] is byte 0.
    for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[7 - i];
    return guid;
}

// ---- SeenDevices ---------------------------------------------------------------

void SeenDevices::unlink(Entry& entry) {
    (entry.older ? entry.older->newer : oldest_) = entry.newer;
    (entry.newer ? entry.newer->older : newest_) = entry.older;
    // The neighbours, or the list's ends where there is none, already bypass the entry; for a sole
    // entry both ends are now null.
    entry.older = entry.newer = nullptr;
}

// The entry must not be in the list. In an empty list it becomes the oldest as well. The raw
// pointers stay good while the map grows, since unordered_map does not move its elements on a
// rehash.
void SeenDevices::link_newest(Entry& entry) {
    entry.older = newest_;
    entry.newer = nullptr;
    (newest_ ? newest_->newer : oldest_) = &entry;
    newest_ = &entry;
}

void SeenDevices::make_newest(Entry& entry) {
    if (newest_ == &entry) return;
    unlink(entry);
    link_newest(entry);
}

} // namespace vora::detail
