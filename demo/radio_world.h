// The simulated surroundings of the demo: three peripherals that advertise
// and answer like real ones, and the few things that go wrong in the faults
// session. Everything here happens on the "radio" side; the game side only
// sees it through the script API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <winrt_sim/world.h>

namespace demo {

// Heart Rate Measurement as a strap sends it: flags (bit 0: the rate takes two
// bytes, low byte first), then the rate. Returns -1 for a value too short to
// hold a rate.
int heart_rate_bpm(const std::vector<std::uint8_t>& measurement);

struct PeripheralInfo {
    std::uint64_t address;
    std::string name;  // as it advertises it; empty for the beacon
    std::string what;  // one line for the introduction
};

class RadioWorld {
public:
    static constexpr std::uint64_t heart_rate_address = 0xC47F512A9E01;
    static constexpr std::uint64_t thermometer_address = 0xD2119C407B3E;
    static constexpr std::uint64_t beacon_address = 0xE85B00C13390;

    // 128-bit service and characteristics of the thermometer.
    static constexpr const char* thermometer_service = "7a1e0000-5c1d-4b9e-9c0f-3d2b8e6f1a00";
    static constexpr const char* temperature_characteristic = "7a1e0001-5c1d-4b9e-9c0f-3d2b8e6f1a00";
    // Readable in its properties, but the device wants a bonded link first.
    static constexpr const char* calibration_characteristic = "7a1e0002-5c1d-4b9e-9c0f-3d2b8e6f1a00";

    // Resets the process-wide simulated world and puts the peripherals in it.
    RadioWorld();

    std::vector<PeripheralInfo> peripherals() const;

    // Once per frame: everyone advertises ten times a second, and the strap
    // sends a measurement twice a second while notifications are enabled.
    void tick(double now);

    // What the strap has sent since it was subscribed (for the summary).
    int measurements_sent() const { return beats_; }

    // ---- what goes wrong ----
    // This PC has no Bluetooth adapter.
    void remove_adapter();
    // From now on, platform operations wait until release_held().
    void hold_completions();
    void release_held();
    // The strap goes out of range: its link drops and it is heard no more.
    void drop_heart_rate_link();
    // The user turns off Bluetooth access for apps: the system stops scans.
    void turn_off_app_access();

private:
    winrt_sim::World& world_;
    winrt_sim::Peripheral strap_;
    winrt_sim::Peripheral thermometer_;
    winrt_sim::Characteristic rate_;
    double next_advertisement_ = 0.0;
    double next_beat_ = 0.0;
    int adverts_ = 0;
    int beats_ = 0;
    bool strap_in_range_ = true;
};

} // namespace demo
