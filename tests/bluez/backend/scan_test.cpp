// Scanning over bluetoothd's discovery: the filter it is asked for, what
// counts as a sighting, what a report carries, the library's own service
// filter and repeat limit, and discovery running exactly while needed.
#include "fixture.h"

namespace vora_test {
namespace {

using ScanTest = BluezTest;
using vora::bluez_mock::ManufacturerData;
using vora::bluez_mock::ServiceData;

const std::string kOther = "F1:F2:F3:F4:F5:F6";
const std::string kMarker = "0A:0B:0C:0D:0E:0F";

std::vector<Event> reports_in(const std::vector<Event>& all, const std::string& id) {
    std::vector<Event> out;
    for (const auto& e : all)
        if (e.kind == "device_found" && e.id == id) out.push_back(e);
    return out;
}

// Reports of one id so far.
std::vector<Event> reports(const RecordingEvents& sink, const std::string& id) { return reports_in(sink.events(), id); }

// Advertises the marker device and waits for its report: everything the
// mock sent before it has been handled by then.
void settle(MockBus& bus, const std::string& hci0, RecordingEvents& sink, int& markers) {
    const std::size_t before = reports(sink, kMarker).size();
    bus.advertise(hci0, kMarker, -90, {{"Name", "marker " + std::to_string(++markers)}});
    ASSERT_TRUE(sink.wait_for([&](const std::vector<Event>& all) { return reports_in(all, kMarker).size() > before; }));
}

TEST_F(ScanTest, AsksForEveryLeAdvertisementAndStopsWhenTheScriptDoes) {
    scan();
    const auto filters = bus->calls("SetDiscoveryFilter", hci0);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].args, R"({"Transport": <"le">, "DuplicateData": <true>})");
    EXPECT_EQ(filters[0].outcome, "ok");
    EXPECT_EQ(bus->calls("StartDiscovery", hci0).size(), 1u);
    backend->stop_scan();
    ASSERT_TRUE(bus->wait_for_calls("StopDiscovery"));
    EXPECT_EQ(bus->calls("StopDiscovery", hci0)[0].outcome, "ok");
    // Nothing advertised is let through any more.
    EXPECT_EQ(bus->advertise(hci0, kId, -50), "/");
}

TEST_F(ScanTest, ReportCarriesWhatTheDeviceAdvertisedInTheScriptsForms) {
    scan();
    bus->advertise(hci0, kId, -61,
                   {{"Name", "HRM"},
                    {"UUIDs", std::vector<std::string>{"0000180D-0000-1000-8000-00805F9B34FB"}},
                    {"ManufacturerData", ManufacturerData{{0x004C, Bytes{0x02, 0x15}}}},
                    {"ServiceData", ServiceData{{"0000feaa-0000-1000-8000-00805f9b34fb", Bytes{0x10, 0x20}}}}});
    ASSERT_TRUE(sink->wait_count("device_found", 1));
    const Event e = sink->of_kind("device_found")[0];
    EXPECT_EQ(e.id, kId);
    EXPECT_EQ(e.text, "HRM");
    EXPECT_EQ(e.number, -61);
    EXPECT_EQ(e.adv.service_uuids, (std::vector<std::string>{kHeartRate}));
    // The company id least significant byte first, then its data.
    EXPECT_EQ(e.adv.manufacturer_data, (Bytes{0x4C, 0x00, 0x02, 0x15}));
    ASSERT_EQ(e.adv.service_data.size(), 1u);
    EXPECT_EQ(e.adv.service_data[0].uuid, "0000feaa-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(e.adv.service_data[0].data, (Bytes{0x10, 0x20}));
    EXPECT_TRUE(e.adv.connectable);
}

TEST_F(ScanTest, ADeviceBluetoothdRemembersIsNoSightingUntilItIsHeard) {
    ready();
    bus->add_device(hci0, kOther, {{"Name", "cached"}});
    backend->start_scan({});
    ASSERT_TRUE(bus->wait_for_calls("StartDiscovery"));
    int markers = 0;
    settle(*bus, hci0, *sink, markers);
    EXPECT_TRUE(reports(*sink, kOther).empty());
    bus->advertise(hci0, kOther, -70);
    ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) { return reports_in(all, kOther).size() == 1; }));
    EXPECT_EQ(reports(*sink, kOther)[0].text, "cached");
    // An RSSI bluetoothd drops (the device out of range) makes changes of
    // the cached record no sightings again.
    bus->invalidate_properties(vora::bluez_mock::device_path(hci0, kOther), "org.bluez.Device1", {"RSSI"});
    bus->set_properties(vora::bluez_mock::device_path(hci0, kOther), "org.bluez.Device1", {{"Name", "renamed"}});
    settle(*bus, hci0, *sink, markers);
    EXPECT_EQ(reports(*sink, kOther).size(), 1u);
}

// bluetoothd sends only what changed: a device it knows already (paired,
// heard by another program or an earlier run) comes by RSSI alone. The
// filter and the report see everything known of it, but only once it is
// heard since the scan started.
TEST_F(ScanTest, AKnownDeviceMatchesAFilterByWhatBluetoothdKnowsOnceItIsHeard) {
    hci0 = bus->add_adapter("hci0", {{"Powered", true}});
    bus->add_device(hci0, kId,
                    {{"Name", "HRM"},
                     {"RSSI", -70},
                     {"UUIDs", std::vector<std::string>{kHeartRate}},
                     {"ManufacturerData", ManufacturerData{{0x0059, Bytes{0x07}}}}});
    backend->start_scan({"180d"});  // the tree is read for this very scan
    ASSERT_TRUE(bus->wait_for_calls("StartDiscovery"));
    bus->advertise(hci0, kMarker, -90, {{"UUIDs", std::vector<std::string>{kHeartRate}}});
    ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) { return !reports_in(all, kMarker).empty(); }));
    EXPECT_TRUE(reports(*sink, kId).empty()) << "known, with an RSSI, but not heard since the scan started";
    bus->advertise(hci0, kId, -50);
    ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) { return !reports_in(all, kId).empty(); }));
    const Event e = reports(*sink, kId)[0];
    EXPECT_EQ(e.text, "HRM");
    EXPECT_EQ(e.adv.service_uuids, (std::vector<std::string>{kHeartRate}));
    EXPECT_EQ(e.adv.manufacturer_data, (Bytes{0x59, 0x00, 0x07}));
}

TEST_F(ScanTest, AnAdvertisementWithoutManufacturerDataKeepsWhatAnEarlierOneCarried) {
    scan();
    bus->advertise(hci0, kId, -60, {{"Name", "a"}, {"ManufacturerData", ManufacturerData{{0x004C, Bytes{0x02}}}}});
    ASSERT_TRUE(sink->wait_count("device_found", 1));
    bus->advertise(hci0, kId, -61, {{"Name", "b"}});
    bus->advertise(hci0, kId, -62, {{"ServiceData", ServiceData{{"0000feaa-0000-1000-8000-00805f9b34fb", Bytes{0x01}}}},
                                    {"Name", "c"}});
    ASSERT_TRUE(sink->wait_count("device_found", 3));
    for (const auto& e : sink->of_kind("device_found")) {
        SCOPED_TRACE(e.text);
        EXPECT_EQ(e.adv.manufacturer_data, (Bytes{0x4C, 0x00, 0x02}));
    }
    EXPECT_EQ(sink->of_kind("device_found")[2].adv.service_data.size(), 1u);
}

TEST_F(ScanTest, FilterIsTheLibrarysOwnAndMatchesUuidsAndServiceData) {
    scan({"180d", "not a uuid", "FEAA"});
    EXPECT_TRUE(has_diagnostic("scan: ignoring malformed uuid 'not a uuid'"));
    // bluetoothd is asked for everything; the filter is applied here.
    EXPECT_EQ(bus->calls("SetDiscoveryFilter")[0].args, R"({"Transport": <"le">, "DuplicateData": <true>})");
    bus->advertise(hci0, kOther, -70, {{"Name", "other"}});
    bus->advertise(hci0, kId, -60, {{"UUIDs", std::vector<std::string>{kHeartRate}}});
    bus->advertise(hci0, "B1:B2:B3:B4:B5:B6", -60,
                   {{"ServiceData", ServiceData{{"0000feaa-0000-1000-8000-00805f9b34fb", Bytes{0x01}}}}});
    ASSERT_TRUE(sink->wait_count("device_found", 2));
    // A filtered scan reports a device once per name.
    bus->advertise(hci0, kId, -40);
    bus->advertise(hci0, kId, -41, {{"Name", "named now"}});
    ASSERT_TRUE(sink->wait_count("device_found", 3));
    sync();
    Lines found;
    for (const auto& e : sink->of_kind("device_found")) found.push_back(e.id + " " + e.text);
    EXPECT_EQ(found, (Lines{kId + " ", "B1:B2:B3:B4:B5:B6 ", kId + " named now"}));
}

TEST_F(ScanTest, UnfilteredRepeatsWaitAQuarterSecondUnlessTheNameChanges) {
    scan();
    bus->advertise(hci0, kId, -60, {{"Name", "a"}});
    ASSERT_TRUE(sink->wait_count("device_found", 1));
    bus->advertise(hci0, kId, -61);
    bus->advertise(hci0, kId, -62, {{"Name", "b"}});
    ASSERT_TRUE(sink->wait_count("device_found", 2));
    EXPECT_EQ(sink->of_kind("device_found")[1].text, "b");
    // Advertised until a repeat goes out (bluetoothd signals a changed RSSI
    // only): none before the quarter second.
    int rssi = -70;
    ASSERT_TRUE(vora::bluez_mock::wait_until([&] {
        rssi = rssi == -70 ? -71 : -70;
        bus->advertise(hci0, kId, rssi);
        return sink->count("device_found") >= 3;
    }));
    const auto all = sink->of_kind("device_found");
    EXPECT_GE(all[2].at - all[1].at, 240ms);
    EXPECT_LE(all[2].number, -70);
}

TEST_F(ScanTest, ASecondScanReplacesTheFilter) {
    scan({"180d"});
    bus->advertise(hci0, kOther, -70, {{"Name", "other"}});
    bus->advertise(hci0, kMarker, -90, {{"UUIDs", std::vector<std::string>{kHeartRate}}});
    ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) { return !reports_in(all, kMarker).empty(); }));
    EXPECT_TRUE(reports(*sink, kOther).empty());
    backend->start_scan({});  // no filter now
    bus->advertise(hci0, kOther, -60, {{"Name", "other again"}});
    ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) { return !reports_in(all, kOther).empty(); }));
    backend->start_scan({"feaa"});  // another filter
    sink->clear();
    bus->advertise(hci0, kOther, -61, {{"Name", "other once more"}});
    bus->advertise(hci0, kMarker, -91, {{"ServiceData", ServiceData{{"0000feaa-0000-1000-8000-00805f9b34fb", Bytes{1}}}}});
    ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) { return !reports_in(all, kMarker).empty(); }));
    EXPECT_TRUE(reports(*sink, kOther).empty());
}

TEST_F(ScanTest, WithoutAScanNothingIsReportedEvenWhileAConnectListens) {
    ready();
    backend->connect(kOther);  // unseen: the discovery runs for it
    ASSERT_TRUE(bus->wait_for_calls("StartDiscovery"));
    bus->advertise(hci0, kId, -50, {{"Name", "HRM"}});
    EXPECT_NE(bus->advertise(hci0, kOther, -50, {{"Name", "wanted"}}), "/");
    ASSERT_TRUE(wait_line(up(kOther)));
    sync();
    EXPECT_EQ(sink->count("device_found"), 0u);
}

TEST_F(ScanTest, ScanBeforeTheAdapterIsOnStartsDiscoveryOnceItIs) {
    hci0 = bus->add_adapter("hci0", {{"Powered", false}});
    backend->start_scan({});
    ASSERT_TRUE(wait_state(0));
    sync();
    EXPECT_TRUE(bus->calls("StartDiscovery").empty());
    bus->set_adapter(hci0, {{"Powered", true}});
    ASSERT_TRUE(bus->wait_for_calls("StartDiscovery"));
    // Power going off ends bluetoothd's discovery; power back starts a new one.
    bus->set_adapter(hci0, {{"Powered", false}});
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 3));
    bus->set_adapter(hci0, {{"Powered", true}});
    ASSERT_TRUE(bus->wait_for_calls("StartDiscovery", 2));
    EXPECT_EQ(bus->calls("StartDiscovery").back().outcome, "ok");
}

TEST_F(ScanTest, DiscoveryThatCannotStartIsReportedAndTriedAgainByTheNextScan) {
    ready();
    bus->fail_next("StartDiscovery", "", "org.bluez.Error.NotReady", "Resource Not Ready");
    backend->start_scan({});
    ASSERT_TRUE(sink->wait_for([](const std::vector<Event>& all) {
        for (const auto& e : all)
            if (e.kind == "diagnostic" && e.text == "scan: can't start discovery: unreachable") return true;
        return false;
    }));
    backend->start_scan({});
    ASSERT_TRUE(bus->wait_for_calls("StartDiscovery", 2));
    EXPECT_EQ(bus->calls("StartDiscovery")[1].outcome, "ok");
}

} // namespace
} // namespace vora_test
