// What every backend answers alike, written once (behaviour_table.cpp) and
// run against each backend a build has: the Windows build's over the WinRT
// stand-in (behaviour_test.cpp), the BlueZ build's over the scripted
// bluetoothd (bluez/behaviour_test.cpp), and the virtual radio's in both.
//
// A flavour is a backend on a world the rows can drive: an adapter that is
// on, advertisements heard by the scan, and a sensor to connect to that
// notifies. Each flavour says this in its platform's own terms; the rows
// say only what every backend then answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/backend.h"
#include "recording_events.h"

namespace vora_shared {

using Bytes = std::vector<std::uint8_t>;

// One connectable advertisement as the air carries it (bluetoothd tells no
// connectable advertisement from another, so reports on Linux always say
// connectable). UUIDs in the normal 36-character form; how they travel
// (16-bit or 128-bit) is the flavour's choice.
struct Advert {
    std::uint64_t address = 0;
    std::string name;  // empty: none
    std::int16_t rssi = -60;
    std::vector<std::string> service_uuids;
    std::optional<std::uint16_t> company;  // the manufacturer entry, if any: its company id and data
    Bytes manufacturer;
    std::vector<std::pair<std::string, Bytes>> service_data;
};

// The sensor every flavour offers: heart rate with its measurement (notify)
// and the body sensor location (read, 01).
inline const std::string kHeartRate = "0000180d-0000-1000-8000-00805f9b34fb";
inline const std::string kMeasurement = "00002a37-0000-1000-8000-00805f9b34fb";
inline const std::string kLocation = "00002a38-0000-1000-8000-00805f9b34fb";

class World {
public:
    virtual ~World() = default;
    // The backend under test; the world's adapter is present and on.
    virtual std::unique_ptr<vora::Backend> make_backend(std::shared_ptr<vora::Events> events) = 0;
    // Returns once a scan the backend was asked for listens on the platform.
    virtual void wait_scanning() = 0;
    // One advertisement, heard by the backend's scan.
    virtual void advertise(const Advert& advert) = 0;
    // The sensor at `address`, known to the system: connectable without
    // being heard.
    virtual void add_sensor(std::uint64_t address) = 0;
    // The sensor's measurement notifies `value`.
    virtual void notify(const Bytes& value) = 0;
};

struct Flavour {
    std::string name;
    std::function<std::unique_ptr<World>()> make;
};

// A failure names the flavour it came from.
void PrintTo(const Flavour& flavour, std::ostream* out);

// The table's tests, instantiated by each build with its flavours.
class SharedBehaviour : public ::testing::TestWithParam<Flavour> {
protected:
    void SetUp() override;
    void TearDown() override;

    // The backend on the flavour's world, its events recorded in `sink`
    // after `observe` has seen each on the delivering thread.
    void start(std::function<void(const vora_test::Event&)> observe = nullptr);
    void ready();
    // Returns once the backend has answered everything asked before.
    void sync();

    std::unique_ptr<World> world;
    std::shared_ptr<vora_test::RecordingEvents> sink = std::make_shared<vora_test::RecordingEvents>();
    std::unique_ptr<vora::Backend> backend;
    // What the backend's events may reach, let go only once the backend has
    // gone: the engine a test delivers them to.
    std::shared_ptr<void> outlives_backend;

private:
    int marks = 0;
};

std::string flavour_name(const ::testing::TestParamInfo<Flavour>& info);

// The virtual radio's flavour, the same in every build.
Flavour virtual_flavour();

} // namespace vora_shared
