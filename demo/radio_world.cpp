/*
 * Builds three simulated peripherals and moves them along with the time passed to tick, which
 * sends their advertisements and, once the strap is connected and subscribed, its heart-rate
 * measurements. The constructor resets the process-wide world, so a second RadioWorld would wipe
 * the first one's peripherals. The fault methods change that same world, or the strap's range flag
 * that tick reads. Measurements are encoded here and decoded by heart_rate_bpm, so the two must
 * agree on the byte layout.
 */
#include "radio_world.h"

#include <cmath>

namespace demo {

namespace {

using winrt_sim::Advertisement;
using winrt_sim::Bytes;
using winrt_sim::Props;
using winrt_sim::uuid16;

constexpr std::uint16_t test_company_id = 0xFFFF;  // reserved by the Bluetooth SIG for tests
constexpr std::uint8_t service_data_16 = 0x16;
constexpr std::uint8_t body_location_chest = 0x01;

// Each session starts from an empty world: the default adapter with its radio on.
winrt_sim::World& fresh_world() {
    auto& world = winrt_sim::world();
    world.reset();
    return world;
}

winrt::guid guid_of(const char* text) { return winrt::guid(std::string_view(text)); }

// A resting heart rate that drifts a little, so the readings look alive.
int rate_at(int beat) { return 72 + static_cast<int>(std::lround(9.0 * std::sin(beat * 0.45))); }

// Every third measurement uses the two-byte form, as straps do when the rate
// may leave the one-byte range; both forms must decode alike.
Bytes measurement(int beat) {
    // Beat 0 gives 72 bpm and the bytes 06 48. Beat 2 gives 72 + round(9 * sin 0.9) = 79 and,
    // being a two-byte turn, 07 4F 00. The rate stays within 63 to 81, so the high byte is zero
    // here.
    const int bpm = rate_at(beat);
    const std::uint8_t contact_detected = 0x06;
    if (beat % 3 == 2) {
        return {static_cast<std::uint8_t>(contact_detected | 0x01), static_cast<std::uint8_t>(bpm & 0xFF),
                static_cast<std::uint8_t>(bpm >> 8)};
    }
    return {contact_detected, static_cast<std::uint8_t>(bpm)};
}

winrt_sim::SecondInterface random_address(bool connectable) {
    winrt_sim::SecondInterface second;
    second.address_type = winrt_sim::BluetoothAddressType::Random;
    second.connectable = connectable;
    return second;
}

} // namespace

// Looks at bit 0 of the flags alone; the other flags and any bytes after the rate are ignored.
// Both 07 4F 00 and 06 4F give 79.
int heart_rate_bpm(const std::vector<std::uint8_t>& measurement) {
    if (measurement.size() < 2) {
        return -1;
    }
    // The two-byte form needs three bytes in total, so the size is checked again before the third
    // is read.
    if (measurement[0] & 0x01) {
        return measurement.size() < 3 ? -1 : measurement[1] | (measurement[2] << 8);
    }
    return measurement[1];
}

// Members are initialised in the order they are declared, and this depends on it: world_ resets
// the world before peripherals are added, and strap_ must exist before rate_ is created on it.
RadioWorld::RadioWorld()
    : world_(fresh_world()),
      strap_(world_.add_peripheral(heart_rate_address)),
      thermometer_(world_.add_peripheral(thermometer_address)),
      rate_(strap_.add_service(uuid16(0x180D)).add_characteristic(uuid16(0x2A37), Props::Notify)) {
    // The heart-rate service was already added while rate_ was initialised, so it is looked up
    // here rather than added a second time.
    strap_.service(uuid16(0x180D)).add_characteristic(uuid16(0x2A38), Props::Read, {body_location_chest});
    strap_.add_service(uuid16(0x180F)).add_characteristic(uuid16(0x2A19), Props::Read | Props::Notify, {87});

    auto sensing = thermometer_.add_service(guid_of(thermometer_service));
    sensing.add_characteristic(guid_of(temperature_characteristic), Props::Read | Props::Notify, {0x6C, 0x08});
    // Read is among the properties, yet a read is answered with ATT error 5, insufficient
    // authentication. That gives a game a refusal it cannot foresee from discovery.
    sensing.add_characteristic(guid_of(calibration_characteristic), Props::Read | Props::Write, {0x00})
        .read_answer(winrt_sim::Answer::att_error(0x05));
}

std::vector<PeripheralInfo> RadioWorld::peripherals() const {
    // These texts are written by hand; a change to the services above or to the names sent in tick
    // has to be repeated here.
    return {
        {heart_rate_address, "HR Strap 7", "heart-rate sensor: service 180D (2A37 notify, 2A38 read), battery 180F"},
        {thermometer_address, "Vora Thermo",
         "thermometer with a 128-bit service " + std::string(thermometer_service) + ", name in its scan response"},
        {beacon_address, "", "non-connectable beacon with manufacturer data and service data (181A)"},
    };
}

void RadioWorld::tick(double now) {
    // The next round is counted from now, not from the missed deadline, so a late frame sends one
    // round instead of a burst to catch up.
    if (now >= next_advertisement_) {
        next_advertisement_ = now + 0.1;
        // Runs through 0 to 4, so the signal strengths move a little: -58 to -62 for the strap,
        // -71 to -67 for the thermometer.
        const auto wobble = static_cast<std::int16_t>(adverts_++ % 5);

        if (strap_in_range_) {
            Advertisement strap(heart_rate_address);
            strap.second = random_address(true);
            world_.advertise(strap.with_rssi(static_cast<std::int16_t>(-58 - wobble))
                                 .with_name(u"HR Strap 7")
                                 .with_services({uuid16(0x180D), uuid16(0x180F)}));
        }

        // The thermometer has no room for its name in the advertisement; an
        // active scan gets it from the scan response.
        Advertisement thermometer(thermometer_address);
        thermometer.second = random_address(true);
        world_.advertise(thermometer.with_rssi(static_cast<std::int16_t>(-71 + wobble))
                             .with_services({guid_of(thermometer_service)})
                             .with_manufacturer(test_company_id, {0x01, 0x2A}));
        auto response = Advertisement::scan_response(thermometer_address);
        response.second = random_address(false);
        response.second.scan_response = true;
        world_.advertise(response.with_rssi(static_cast<std::int16_t>(-72 + wobble)).with_name(u"Vora Thermo"));

        // The service data section starts with its UUID, low byte first: 1A 18 is 181A, the
        // service also listed above it. The remaining bytes are its payload.
        Advertisement beacon(beacon_address);
        beacon.type = winrt_sim::AdvertisementType::NonConnectableUndirected;
        beacon.second = random_address(false);
        world_.advertise(beacon.with_rssi(static_cast<std::int16_t>(-80 - wobble))
                             .with_services({uuid16(0x181A)})
                             .with_manufacturer(test_company_id, {0xBE, 0xAC, 0x03})
                             .with_section(service_data_16, {0x1A, 0x18, 0x64, 0x09}));
    }

    // While the strap is unsubscribed or disconnected the deadline keeps moving ahead, so the
    // first measurement comes about half a second after both conditions hold, not at once.
    if (rate_.descriptor() != winrt_sim::DescriptorValue::Notify ||
        strap_.connection_status() != winrt_sim::BluetoothConnectionStatus::Connected) {
        next_beat_ = now + 0.5;
        return;
    }
    // beats_ is both the position in the rate curve and the count that measurements_sent reports,
    // so it advances once per notification.
    if (now >= next_beat_) {
        next_beat_ = now + 0.5;
        rate_.notify(measurement(beats_++));
    }
}

void RadioWorld::remove_adapter() { world_.no_adapter(); }

void RadioWorld::hold_completions() { world_.hold_completions(true); }

// Holding is switched off first, so that operations begun from here on are not held while the
// waiting ones are let go.
void RadioWorld::release_held() {
    world_.hold_completions(false);
    world_.release_all();
}

// Clears the flag that tick checks before it advertises the strap. Nothing sets it again, so the
// strap stays unheard for the life of this object, while the other two go on.
void RadioWorld::drop_heart_rate_link() {
    strap_in_range_ = false;
    strap_.link_down();
}

void RadioWorld::turn_off_app_access() { world_.stop_watchers(winrt_sim::BluetoothError::DisabledByUser); }

} // namespace demo
