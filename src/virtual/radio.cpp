// The virtual adapter and scanning: the adapter is the world's radio, on or
// off, and every advertisement the world makes reaches every backend, which
// merges and reports it as a platform's.
#include <chrono>

#include "virtual/core.h"

namespace vora::virtual_radio::detail {

namespace {

// A service data section as the air carries it: the UUID in its 16-bit
// form when it has one, else all 16 bytes, least significant first.
std::vector<std::uint8_t> section_of(const Guid& uuid, const Bytes& data, std::size_t& uuid_length) {
    static const std::string base_tail = "-0000-1000-8000-00805f9b34fb";
    const std::string text = guid_text(uuid);
    std::vector<std::uint8_t> section;
    if (text.compare(0, 4, "0000") == 0 && text.compare(8, std::string::npos, base_tail) == 0) {
        uuid_length = 2;
        section = {static_cast<std::uint8_t>(uuid.Data1 & 0xFF), static_cast<std::uint8_t>(uuid.Data1 >> 8)};
    } else {
        uuid_length = 16;
        std::uint8_t wire[16] = {};
        for (int i = 0; i < 8; ++i) wire[i] = uuid.Data4[7 - i];
        wire[8] = static_cast<std::uint8_t>(uuid.Data3);
        wire[9] = static_cast<std::uint8_t>(uuid.Data3 >> 8);
        wire[10] = static_cast<std::uint8_t>(uuid.Data2);
        wire[11] = static_cast<std::uint8_t>(uuid.Data2 >> 8);
        for (int i = 0; i < 4; ++i) wire[12 + i] = static_cast<std::uint8_t>(uuid.Data1 >> (8 * i));
        section.assign(wire, wire + 16);
    }
    section.insert(section.end(), data.begin(), data.end());
    return section;
}

} // namespace

AdvertisementRecord advertisement_of(std::uint64_t address, const Peripheral& peripheral) {
    AdvertisementRecord record;
    record.address = address;
    record.address_type = peripheral.random_address ? 1 : 0;
    record.rssi = peripheral.rssi;
    record.connectable = peripheral.connectable ? 1 : 0;
    record.set_name(peripheral.name);
    for (const auto& uuid : peripheral.advertised) record.add_service_uuid(guid_of_text(uuid));
    if (!peripheral.manufacturer.empty())
        record.set_manufacturer(peripheral.company,
                                ByteView{peripheral.manufacturer.data(), peripheral.manufacturer.size()});
    for (const auto& entry : peripheral.service_data) {
        std::size_t uuid_length = 0;
        const auto section = section_of(guid_of_text(entry.first), entry.second, uuid_length);
        record.add_section(uuid_length, ByteView{section.data(), section.size()});
    }
    return record;
}

void Core::request_permission() {
    if (!ensure_adapter()) adapter_state.announce(*events);
}

// The first request joins the world and reads its radio, which announces
// the state: true then, so that the request does not announce it again.
bool Core::ensure_adapter() {
    if (listening) return false;
    listening = true;
    world->add_listener(shared_from_this());
    set_state(world->radio_on() ? AdapterState::powered_on : AdapterState::powered_off);
    return true;
}

void Core::set_state(AdapterState next) {
    std::int32_t value = 0;
    if (!adapter_state.store(next, value)) return;
    publish_state(
        registry(), next, [] {}, [] {}, [this](const std::string& id) { cmd_connect(id); },
        [this](const std::string& id, const std::string& reason) { drop_device(id, reason); });
}

void Core::radio_changed() {
    post([this] { set_state(world->radio_on() ? AdapterState::powered_on : AdapterState::powered_off); });
}

void Core::start_scan(const std::vector<std::string>& uuids) {
    const bool announced = ensure_adapter();
    scan.start(uuids, *events);
    world->scan_changed(this, true);
    if (!announced) adapter_state.announce(*events);
}

void Core::stop_scan() {
    scan.stop();
    world->scan_changed(this, false);
}

void Core::heard(std::uint64_t address, const Peripheral& peripheral) {
    post([this, record = advertisement_of(address, peripheral)] { on_heard(record); });
}

void Core::on_heard(const AdvertisementRecord& record) {
    if (adapter_state.load() != AdapterState::powered_on) return;
    SeenDevice& seen = seen_devices.hear(record.address, [this](std::uint64_t address) { return in_use(address); });
    const ReportRule rule = scan.rule();
    if (merge_advertisement(seen, record, rule)) {
        if (seen.id.empty()) seen.id = format_device_id(record.address);
        events->device_found(seen.id, seen.name, seen.rssi, advert_data(seen));
    }
    // A connect waiting to hear the device.
    if (!devices.empty()) {
        const std::string id = format_device_id(record.address);
        if (is_unseen(devices, id)) open_device(id);
    }
}

bool Core::in_use(std::uint64_t address) const {
    if (devices.empty() && pending_connects.empty()) return false;
    const std::string id = format_device_id(address);
    return devices.count(id) != 0 || pending_connects.count(id) != 0;
}

} // namespace vora::virtual_radio::detail
