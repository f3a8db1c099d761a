// Scanning: the watcher's life, what an advertisement turns into, the
// service filter, the repeat limiter and the watcher's own stops.
#include <functional>
#include <set>

#include <gmock/gmock.h>

#include "fixture.h"
#include "windows/advertisement.h"

namespace vora_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using winrt_sim::Advertisement;
using winrt_sim::AdvertisementType;
using winrt_sim::BluetoothError;
using winrt_sim::uuid16;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t e_accessdenied = static_cast<std::int32_t>(0x80070005u);

const std::string heart_rate = "0000180d-0000-1000-8000-00805f9b34fb";
const std::string battery = "0000180f-0000-1000-8000-00805f9b34fb";
const std::string access_refused = "scan stopped: Bluetooth access is turned off for apps (Settings > Privacy)";

constexpr std::uint64_t address_a = 0xA1B2C3D4E5F6;
const std::string id_a = "A1:B2:C3:D4:E5:F6";

// The advertisement of a distinct device per table row.
std::uint64_t row_address(std::size_t row) { return 0x0C0000000000ull + row; }
std::string row_id(std::size_t row) {
    char text[18];
    std::snprintf(text, sizeof text, "0C:00:00:00:%02X:%02X", static_cast<unsigned>((row >> 8) & 0xFF),
                  static_cast<unsigned>(row & 0xFF));
    return text;
}

using ScanTest = BackendTest;

TEST_F(ScanTest, FilterKeepsWellFormedEntriesOnceAndReportsOnlyMatchingDevices) {
    scan({"180D", "bad", " 180d\t"});
    EXPECT_THAT(diagnostics(), ElementsAre("scan: ignoring malformed uuid 'bad'"));

    advertise(Advertisement{row_address(1)}.with_services({uuid16(0x180F)}));
    advertise(Advertisement{row_address(2)}.with_services({uuid16(0x180D)}));
    advertise(Advertisement{row_address(3)}.with_section(0x16, {0x0D, 0x18, 0x01}));  // service data counts
    sync();
    const auto reports = found();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].id, row_id(2));
    EXPECT_THAT(reports[0].adv.service_uuids, ElementsAre(heart_rate));
    EXPECT_EQ(reports[1].id, row_id(3));
}

TEST_F(ScanTest, UnfilteredScanRepeatsADeviceAtMostEveryQuarterSecondUnlessItsNameChanges) {
    scan();
    const auto beacon = Advertisement{address_a}.with_name(u"Beacon");
    // Advertises far faster than the limit until it has been reported a few times.
    ASSERT_TRUE(eventually(
        [&] {
            advertise(beacon);
            std::this_thread::sleep_for(10ms);
            return found().size() >= 3;
        },
        20s));
    const auto reports = found();
    double shortest = 1e9;
    for (std::size_t i = 1; i < reports.size(); ++i) {
        // The sink sees each report a moment after the backend stamped it; the
        // slack covers that moment, not a weaker limit.
        const double gap = std::chrono::duration<double>(reports[i].at - reports[i - 1].at).count();
        EXPECT_GE(gap, 0.25 - 0.02) << "report " << i << " came too soon";
        shortest = std::min(shortest, gap);
    }
    // Nor later: advertising every 10 ms, the device is due again within an
    // advertisement of the limit; the slack covers a busy machine.
    EXPECT_LT(shortest, 0.25 + 0.1) << "no report came as soon as the limit allowed";

    const auto before = found().size();
    advertise(Advertisement{address_a}.with_name(u"Beacon 2"));
    ASSERT_TRUE(eventually([&] { return found().size() > before; })) << "a new name waited for the limit";
    EXPECT_EQ(found().back().text, "Beacon 2");
}

TEST_F(ScanTest, FilteredScanReportsADeviceOncePerNameUntilTheNextStart) {
    scan({"180d"});
    const auto heart = Advertisement{address_a}.with_name(u"Heart").with_services({uuid16(0x180D)});
    for (int i = 0; i < 5; ++i) advertise(heart);
    sync();
    EXPECT_EQ(found().size(), 1u);

    advertise(Advertisement{address_a}.with_name(u"Heart 2"));  // the UUID seen before still counts
    sync();
    ASSERT_EQ(found().size(), 2u);
    EXPECT_EQ(found()[1].text, "Heart 2");
    EXPECT_THAT(found()[1].adv.service_uuids, ElementsAre(heart_rate));

    backend->start_scan({"180d"});
    advertise(heart);
    sync();
    EXPECT_EQ(found().size(), 3u);
    EXPECT_EQ(world().calls_of("BluetoothLEAdvertisementWatcher.ctor"), 1u) << "a running watcher was replaced";
}

TEST_F(ScanTest, FilteredScanKeepsToOneReportPerNameWhateverTimePasses) {
    scan({"180d"});
    const auto heart = Advertisement{address_a}.with_name(u"Heart").with_services({uuid16(0x180D)});
    advertise(heart);
    sync();
    ASSERT_EQ(found().size(), 1u);
    const auto first = found()[0].at;
    // Longer apart than an unfiltered scan's repeat limit.
    ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - first > 300ms; }));
    advertise(heart);
    sync();
    EXPECT_EQ(found().size(), 1u) << "a filtered scan repeated a device whose name had not changed";
}

TEST_F(ScanTest, UuidOnlyInTheScanResponseIsReportedWhenItArrives) {
    scan({"180D"});
    advertise(Advertisement{address_a}.with_name(u"Heart"));
    sync();
    EXPECT_THAT(found(), IsEmpty());
    advertise(Advertisement::scan_response(address_a).with_services({uuid16(0x180D)}));
    sync();
    ASSERT_EQ(found().size(), 1u);
    EXPECT_EQ(found()[0].text, "Heart");
    EXPECT_THAT(found()[0].adv.service_uuids, ElementsAre(heart_rate));
}

TEST_F(ScanTest, ConnectableComesFromTheAdvertisementAndNeverFromAScanResponse) {
    // An advertisement heard on a build: the flags come with the second
    // interface (19041), before it only the advertisement type tells.
    struct Heard {
        Advertisement advertisement;
        std::uint32_t build = 19041;
    };
    auto with_flags = [](bool connectable) {
        Advertisement a;
        a.second = winrt_sim::SecondInterface{winrt_sim::BluetoothAddressType::Public, connectable, false};
        return Heard{a};
    };
    auto of_type = [](AdvertisementType type) {
        Advertisement a;
        a.type = type;
        return Heard{a, 18363};
    };
    const Heard response{Advertisement::scan_response(0)};
    struct Row {
        std::string name;
        std::vector<Heard> sequence;
        bool connectable;
    };
    const std::vector<Row> rows = {
        {"flags say connectable", {with_flags(true)}, true},
        {"flags say not connectable", {with_flags(false)}, false},
        {"connectable directed", {of_type(AdvertisementType::ConnectableDirected)}, true},
        {"scannable undirected", {of_type(AdvertisementType::ScannableUndirected)}, false},
        {"non-connectable undirected", {of_type(AdvertisementType::NonConnectableUndirected)}, false},
        {"extended type tells nothing", {of_type(AdvertisementType::Extended)}, true},
        {"first seen by its scan response", {response}, true},
        {"scan response after a non-connectable one", {with_flags(false), response}, false},
        {"scan response after a connectable one", {with_flags(true), response}, true},
        {"scan response type without flags", {with_flags(false), of_type(AdvertisementType::ScanResponse)}, false},
    };
    scan();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (auto heard : rows[i].sequence) {
            heard.advertisement.address = row_address(i);
            world().windows_build(heard.build);
            advertise(heard.advertisement);
            sync();
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto reports = found(row_id(i));
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().adv.connectable, rows[i].connectable);
    }
}

TEST_F(ScanTest, ServiceDataSectionsAreDecodedLeastSignificantByteFirst) {
    struct Row {
        std::string name;
        std::vector<winrt_sim::DataSection> sections;
        std::vector<vora::ServiceData> expected;
    };
    Bytes uuid128;
    for (std::uint8_t b = 0; b < 16; ++b) uuid128.push_back(static_cast<std::uint8_t>(0xF0 | b));
    Bytes uuid128_with_value = uuid128;
    uuid128_with_value.insert(uuid128_with_value.end(), {0x01, 0x02});
    const std::vector<Row> rows = {
        {"16-bit, no value", {{0x16, {0x0D, 0x18}}}, {{heart_rate, {}}}},
        {"16-bit, one byte is no UUID", {{0x16, {0x0D}}}, {}},
        {"32-bit", {{0x20, {0x78, 0x56, 0x34, 0x12, 0xAA}}}, {{"12345678-0000-1000-8000-00805f9b34fb", {0xAA}}}},
        {"32-bit, truncated", {{0x20, {0x78, 0x56, 0x34}}}, {}},
        // d0..d15 = f0 f1 ... ff, written most significant first
        {"128-bit", {{0x21, uuid128_with_value}}, {{"fffefdfc-fbfa-f9f8-f7f6-f5f4f3f2f1f0", {0x01, 0x02}}}},
        {"128-bit, empty", {{0x21, {}}}, {}},
        {"same UUID twice", {{0x16, {0x0D, 0x18, 0x01}}, {0x16, {0x0D, 0x18, 0x02}}}, {{heart_rate, {0x02}}}},
        {"other types are skipped", {{0xFF, {0x0D, 0x18}}, {0x09, {0x41}}, {0x16, {0x0F, 0x18, 0x64}}},
         {{battery, {0x64}}}},
        {"oversized section",
         {{0x16, [] { Bytes b(1000, 0x55); b[0] = 0x0D; b[1] = 0x18; return b; }()}},
         {{heart_rate, Bytes(998, 0x55)}}},
    };
    scan();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Advertisement advertisement{row_address(i)};
        for (const auto& section : rows[i].sections) advertisement.with_section(section.type, section.data);
        advertise(advertisement);
    }
    sync();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto reports = found(row_id(i));
        ASSERT_EQ(reports.size(), 1u);
        const auto& data = reports[0].adv.service_data;
        ASSERT_EQ(data.size(), rows[i].expected.size());
        for (std::size_t k = 0; k < data.size(); ++k) {
            EXPECT_EQ(data[k].uuid, rows[i].expected[k].uuid);
            EXPECT_EQ(data[k].data, rows[i].expected[k].data);
        }
    }
}

TEST_F(ScanTest, ReportCarriesWhatTheDeviceAdvertisedSoFar) {
    scan();
    advertise(Advertisement{address_a}
                  .with_rssi(-70)
                  .with_name(u"Scale")
                  .with_services({uuid16(0x180F), uuid16(0x180D), uuid16(0x180F)})
                  .with_manufacturer(0x1234, {0xAA, 0xBB})
                  .with_manufacturer(0x5678, {0xCC})
                  .with_section(0x16, {0x0F, 0x18, 0x50}));
    advertise(Advertisement{row_address(1)});
    sync();
    ASSERT_EQ(found(id_a).size(), 1u);
    const auto scale = found(id_a)[0];
    EXPECT_EQ(scale.text, "Scale");
    EXPECT_EQ(scale.number, -70);
    EXPECT_THAT(scale.adv.service_uuids, ElementsAre(battery, heart_rate));
    EXPECT_EQ(scale.adv.manufacturer_data, (Bytes{0x34, 0x12, 0xAA, 0xBB}));
    ASSERT_EQ(scale.adv.service_data.size(), 1u);
    EXPECT_EQ(scale.adv.service_data[0].uuid, battery);
    EXPECT_TRUE(scale.adv.connectable);

    const auto plain = found(row_id(1));
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].text, "");
    EXPECT_THAT(plain[0].adv.manufacturer_data, IsEmpty());
    EXPECT_THAT(plain[0].adv.service_uuids, IsEmpty());
}

// What a device advertised is kept until it advertises something else: an
// advertisement or scan response without manufacturer data leaves the last
// one's in the report, a new one replaces it.
TEST_F(ScanTest, AdvertisementWithoutManufacturerDataKeepsWhatAnEarlierOneCarried) {
    scan();
    advertise(Advertisement{address_a}.with_name(u"A").with_manufacturer(0x1234, {0xAA}));
    // A new name is reported at once, whatever the limit.
    advertise(Advertisement{address_a}.with_name(u"B"));
    advertise(Advertisement::scan_response(address_a).with_name(u"C"));
    advertise(Advertisement{address_a}.with_name(u"D").with_manufacturer(0x5678, {0xBB}));
    ASSERT_TRUE(eventually([&] { return found(id_a).size() == 4; }));
    std::vector<Bytes> carried;
    for (const auto& report : found(id_a)) carried.push_back(report.adv.manufacturer_data);
    EXPECT_THAT(carried, ElementsAre(Bytes{0x34, 0x12, 0xAA}, Bytes{0x34, 0x12, 0xAA}, Bytes{0x34, 0x12, 0xAA},
                                     Bytes{0x78, 0x56, 0xBB}));
}

TEST_F(ScanTest, HostileAdvertisementsNeverBreakARecord) {
    scan();
    // A lone surrogate, then a name with a valid pair in it.
    advertise(Advertisement{address_a}.with_name(std::u16string{u'A', char16_t(0xD800), u'B'}));
    advertise(Advertisement{row_address(2)}.with_name(u"Smile \U0001F600"));
    sync();
    ASSERT_EQ(found(id_a).size(), 1u);
    EXPECT_EQ(found(id_a)[0].text, "A\xEF\xBF\xBD" "B");
    ASSERT_EQ(found(row_id(2)).size(), 1u);
    EXPECT_EQ(found(row_id(2))[0].text, "Smile \xF0\x9F\x98\x80");

    Advertisement crowded{row_address(1)};
    for (int i = 0; i < 200; ++i) crowded.with_section(static_cast<std::uint8_t>(i % 3 == 0 ? 0x16 : 0x21), Bytes(i % 20));
    for (int i = 0; i < 50; ++i) crowded.with_manufacturer(static_cast<std::uint16_t>(i), Bytes(300, 0x11));
    advertise(crowded);
    for (std::uint64_t i = 0; i < 3000; ++i) world().advertise(Advertisement{0x0D0000000000ull + i});
    sync();
    EXPECT_EQ(found().size(), 3003u);
    ASSERT_EQ(found(row_id(1)).size(), 1u);
    EXPECT_EQ(found(row_id(1))[0].adv.manufacturer_data.size(), 2u + 300u);
}

TEST_F(ScanTest, AdvertisementWhoseReadsFailIsDroppedWholly) {
    const std::vector<std::string> required = {
        "BluetoothLEAdvertisementReceivedEventArgs.BluetoothAddress",
        "BluetoothLEAdvertisementReceivedEventArgs.RawSignalStrengthInDBm",
        "BluetoothLEAdvertisementReceivedEventArgs.Advertisement",
        "BluetoothLEAdvertisement.LocalName",
        "BluetoothLEAdvertisement.ServiceUuids",
        "BluetoothLEAdvertisement.ManufacturerData",
        "BluetoothLEAdvertisement.DataSections",
        "BluetoothLEManufacturerData.CompanyId",
        "BluetoothLEManufacturerData.Data",
        "BluetoothLEAdvertisementDataSection.DataType",
        "BluetoothLEAdvertisementDataSection.Data",
        "IBuffer.Length",
        "IBuffer.data",
    };
    scan();
    for (std::size_t i = 0; i < required.size(); ++i) {
        SCOPED_TRACE(required[i]);
        const auto full = Advertisement{row_address(i)}
                              .with_name(u"first")
                              .with_services({uuid16(0x180D)})
                              .with_manufacturer(0x1234, {0x01})
                              .with_section(0x16, {0x0F, 0x18, 0x02});
        world().fail_call(required[i], e_accessdenied);
        advertise(full);
        sync();
        EXPECT_THAT(found(row_id(i)), IsEmpty());
        advertise(Advertisement{row_address(i)});  // nothing of the dropped one may show
        sync();
        const auto reports = found(row_id(i));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].text, "");
        EXPECT_THAT(reports[0].adv.service_uuids, IsEmpty());
        EXPECT_THAT(reports[0].adv.manufacturer_data, IsEmpty());
        EXPECT_THAT(reports[0].adv.service_data, IsEmpty());
    }
    EXPECT_THAT(diagnostics(), IsEmpty());

    // The type is needed only without the second interface's flags.
    world().fail_call("BluetoothLEAdvertisementReceivedEventArgs.AdvertisementType", e_accessdenied);
    world().windows_build(18363);
    advertise(Advertisement{row_address(100)});
    sync();
    EXPECT_THAT(found(row_id(100)), IsEmpty());
}

TEST_F(ScanTest, OptionalFieldsThatCannotBeReadFallBack) {
    scan();
    Advertisement advertisement{address_a};
    advertisement.type = AdvertisementType::NonConnectableUndirected;
    world().fail_call("BluetoothLEAdvertisementReceivedEventArgs.IsConnectable", e_accessdenied);
    world().fail_call("BluetoothLEAdvertisementReceivedEventArgs.BluetoothAddressType", e_accessdenied);
    advertise(advertisement);
    sync();
    ASSERT_EQ(found(id_a).size(), 1u);
    EXPECT_FALSE(found(id_a)[0].adv.connectable) << "not derived from the advertisement type";
}

TEST_F(ScanTest, ScanStartedBeforeTheAdapterIsKnownStartsItsWatcherOnceReady) {
    std::vector<std::size_t> watchers_at_ready;
    sink->observer = [&](const Event& e) {
        if (e.kind == "adapter_state_changed") watchers_at_ready.push_back(winrt_sim::world().started_watchers());
    };
    world().hold_completions(true);
    backend->start_scan({});
    ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().held().size() == 1; }));
    EXPECT_EQ(world().started_watchers(), 0u);
    world().hold_completions(false);
    world().release_all();
    ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().started_watchers() == 1; }));
    EXPECT_THAT(watchers_at_ready, ElementsAre(0u)) << "the state must be announced before the watcher starts";
    EXPECT_THAT(world().call_args("BluetoothLEAdvertisementWatcher.ScanningMode.set"), ElementsAre("mode=Active"));
    EXPECT_THAT(world().call_args("BluetoothLEAdvertisementWatcher.AllowExtendedAdvertisements.set"),
                ElementsAre("value=true"));
}

TEST_F(ScanTest, ScanStartedWhenReadyAnnouncesTheStateFirst) {
    std::vector<std::size_t> watchers_at_state;
    sink->observer = [&](const Event& e) {
        if (e.kind == "adapter_state_changed") watchers_at_state.push_back(winrt_sim::world().started_watchers());
    };
    scan();
    EXPECT_THAT(watchers_at_state, ElementsAre(0u, 0u));
    EXPECT_THAT(states(), ElementsAre(2, 2));
}

TEST_F(ScanTest, StopScanStopsTheWatcherAndTheReports) {
    scan();
    backend->stop_scan();
    ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().started_watchers() == 0; }));
    EXPECT_EQ(world().attached_handlers("BluetoothLEAdvertisementWatcher.Received"), 0);
    EXPECT_EQ(world().advertise(Advertisement{address_a}), 0u);
    sync();
    EXPECT_THAT(found(), IsEmpty());
}

TEST_F(ScanTest, AdvertisementsOfAStoppedWatcherStillQueuedAreDropped) {
    scan();
    hold_worker();
    backend->stop_scan();
    backend->start_scan({});
    advertise(Advertisement{address_a});  // the first watcher is still running
    ASSERT_TRUE(world().drain());
    release_worker();
    sync();
    EXPECT_THAT(found(), IsEmpty()) << "an advertisement of the stopped watcher was reported";
    EXPECT_EQ(world().calls_of("BluetoothLEAdvertisementWatcher.ctor"), 2u);
    advertise(Advertisement{address_a});
    sync();
    EXPECT_EQ(found().size(), 1u);
}

TEST_F(ScanTest, AdvertisementsOfTheWatcherTheRadioStoppedAreDropped) {
    scan();
    hold_worker();
    world().set_radio_state(winrt_sim::RadioState::Off);
    ASSERT_TRUE(world().drain());  // the radio's report is queued for the worker first
    advertise(Advertisement{address_a});  // the watcher still runs: the worker has not seen the change yet
    ASSERT_TRUE(world().drain());
    release_worker();
    sync();
    ASSERT_EQ(states().back(), 0) << "the radio change was not seen";
    EXPECT_THAT(found(), IsEmpty()) << "an advertisement of the stopped watcher was reported";

    world().set_radio_state(winrt_sim::RadioState::On);
    ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().started_watchers() == 1; }));
    advertise(Advertisement{address_a});
    sync();
    EXPECT_EQ(found().size(), 1u);
}

TEST_F(ScanTest, WatcherThatCannotStartIsReportedAndTriedAgainLater) {
    struct Row {
        std::string site;
        bool starts;
    };
    const Row rows[] = {
        {"BluetoothLEAdvertisementWatcher.ctor", false},
        {"BluetoothLEAdvertisementWatcher.ScanningMode.set", false},
        {"BluetoothLEAdvertisementWatcher.Received.add", false},
        {"BluetoothLEAdvertisementWatcher.Stopped.add", false},
        {"BluetoothLEAdvertisementWatcher.Start", false},
        {"BluetoothLEAdvertisementWatcher.AllowExtendedAdvertisements.set", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.site);
        restart();
        make_ready();
        world().fail_call(row.site, e_accessdenied);
        backend->start_scan({});
        sync();
        if (row.starts) {
            EXPECT_THAT(diagnostics(), IsEmpty());
            EXPECT_EQ(world().started_watchers(), 1u);
            continue;
        }
        EXPECT_THAT(diagnostics(),
                    ElementsAre("scan: can't start the advertisement watcher: platform 0x80070005: Access is denied."));
        EXPECT_EQ(world().started_watchers(), 0u);
        EXPECT_EQ(world().attached_handlers(), 1) << "only the radio's handler may stay";
        backend->start_scan({});
        ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().started_watchers() == 1; }));
    }
}

// Every reconcile tries again, but a cause is diagnosed once: until another
// cause, a watcher that started, or a change of the adapter state.
TEST_F(ScanTest, WatcherThatCannotBeMadeIsDiagnosedOncePerCause) {
    const std::string cant = "scan: can't start the advertisement watcher: ";
    const std::string denied = cant + "platform 0x80070005: Access is denied.";
    make_ready();
    world().fail_call("BluetoothLEAdvertisementWatcher.ctor", e_accessdenied, {}, winrt_sim::always());
    backend->start_scan({});
    backend->start_scan({"180d"});
    backend->connect("11:22:33:44:55:66");  // an unseen device wants the watcher too
    sync();
    EXPECT_GE(world().calls_of("BluetoothLEAdvertisementWatcher.ctor"), 3u) << "each reconcile tries again";
    EXPECT_THAT(diagnostics(), ElementsAre(denied));

    world().fail_call("BluetoothLEAdvertisementWatcher.ctor", winrt::hresult(E_FAIL), L"busy", winrt_sim::always());
    backend->start_scan({});
    backend->start_scan({});
    sync();
    EXPECT_THAT(diagnostics(), ElementsAre(denied, cant + "platform 0x80004005: busy"));

    world().set_radio_state(winrt_sim::RadioState::Off);
    sync();
    world().set_radio_state(winrt_sim::RadioState::On);
    sync();
    EXPECT_THAT(diagnostics(), ElementsAre(denied, cant + "platform 0x80004005: busy", cant + "platform 0x80004005: busy"))
        << "the radio went off and on: the same cause is news again";

    world().clear_faults();
    backend->start_scan({});
    ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().started_watchers() == 1; }));
    backend->disconnect("11:22:33:44:55:66");
    backend->stop_scan();
    sync();
    world().fail_call("BluetoothLEAdvertisementWatcher.ctor", e_accessdenied, {}, winrt_sim::always());
    backend->start_scan({});
    sync();
    EXPECT_EQ(diagnostics().back(), denied) << "a watcher ran in between";
    EXPECT_EQ(diagnostics().size(), 4u);
}

// The bound the README gives for the cache of addresses heard.
constexpr std::size_t cache_bound = 10000;

// Distinct addresses that say nothing, `count` of them from `first` on.
void advertise_others(std::uint64_t first, std::size_t count) {
    for (std::uint64_t i = 0; i < count; ++i)
        ASSERT_EQ(winrt_sim::world().advertise(Advertisement{first + i}), 1u) << "no watcher was running";
}

TEST_F(ScanTest, CacheForgetsTheAddressHeardLeastRecentlyAndItStartsAfresh) {
    scan();
    const std::uint64_t x = row_address(1), y = row_address(2);
    advertise(Advertisement{x}.with_name(u"X").with_services({uuid16(0x180D)}));
    advertise(Advertisement{y}.with_name(u"Y").with_services({uuid16(0x180F)}).with_manufacturer(0x1234, {0x01}));
    advertise_others(0x0D0000000000ull, cache_bound - 2);  // full
    advertise(Advertisement{x});                            // heard again: Y is the least recent now
    advertise_others(0x0E0000000000ull, 1);                 // one more: Y goes
    sync();
    sink->clear();

    // Forgotten with its report mark: reported at once, knowing nothing of before.
    advertise(Advertisement{y});
    sync();
    ASSERT_EQ(found(row_id(2)).size(), 1u) << "the forgotten device's old report still held it back";
    EXPECT_EQ(found(row_id(2))[0].text, "");
    EXPECT_THAT(found(row_id(2))[0].adv.service_uuids, IsEmpty());
    EXPECT_THAT(found(row_id(2))[0].adv.manufacturer_data, IsEmpty());

    backend->start_scan({});  // reports everything afresh
    advertise(Advertisement{x});
    sync();
    ASSERT_EQ(found(row_id(1)).size(), 1u);
    EXPECT_EQ(found(row_id(1))[0].text, "X") << "the device heard recently was forgotten";
    EXPECT_THAT(found(row_id(1))[0].adv.service_uuids, ElementsAre(heart_rate));
}

TEST_F(ScanTest, CacheKeepsDevicesTheRegistryHoldsWhateverFloodsIt) {
    scan();
    const std::uint64_t waiting = row_address(3);
    world().add_peripheral(address_a).known();
    world().add_peripheral(waiting).known();
    advertise(Advertisement{address_a}.with_name(u"Linked").with_services({uuid16(0x180D)}));
    advertise(Advertisement{waiting}.with_name(u"Waiting").with_services({uuid16(0x180F)}));
    backend->connect(id_a);
    ASSERT_TRUE(sink->wait_for([](const std::vector<Event>& all) {
        for (const auto& e : all)
            if (e.kind == "connection_changed" && e.id == id_a && e.flag) return true;
        return false;
    })) << "never connected";
    world().hold_completions(true);  // the second attempt waits for its device lookup
    backend->connect(row_id(3));
    ASSERT_TRUE(world().wait_until([] { return !winrt_sim::world().held().empty(); }));

    advertise_others(0x0D0000000000ull, cache_bound + 10);
    sync();
    sink->clear();
    backend->start_scan({});
    advertise(Advertisement{address_a});
    advertise(Advertisement{waiting});
    sync();
    for (const auto& [id, name] : {std::pair<std::string, std::string>{id_a, "Linked"}, {row_id(3), "Waiting"}}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(found(id).size(), 1u);
        EXPECT_EQ(found(id).back().text, name) << "a device the registry holds was forgotten";
    }
    world().hold_completions(false);
    world().release_all();
}

// A connect that waits for the adapter to be known holds on to the address
// type its device advertised: the flood meanwhile must not make the cache
// forget it, or the lookup would go without the type and miss a random
// address.
TEST_F(ScanTest, CacheKeepsTheDeviceOfAConnectWaitingForTheAdapter) {
    scan();
    world().add_peripheral(address_a).known();
    Advertisement linked{address_a};
    linked.second.address_type = winrt_sim::BluetoothAddressType::Random;
    advertise(linked);
    sync();
    world().set_radio_state(winrt_sim::RadioState::Unknown);  // the scan carries on meanwhile
    sync();
    backend->connect(id_a);
    sync();
    ASSERT_EQ(world().calls_of("BluetoothLEDevice.FromBluetoothAddressAsync"), 0u) << "the connect did not wait";
    advertise_others(0x0D0000000000ull, cache_bound + 10);
    sync();
    world().set_radio_state(winrt_sim::RadioState::On);
    ASSERT_TRUE(world().wait_until(
        [] { return winrt_sim::world().calls_of("BluetoothLEDevice.FromBluetoothAddressAsync") == 1; }));
    EXPECT_THAT(world().call_args("BluetoothLEDevice.FromBluetoothAddressAsync"),
                ElementsAre("address=" + id_a + " type=Random"));
}

// The cache on its own, three entries big. Eviction walks past entries to be
// kept and forgets the next; only when every entry is kept does it grow.
TEST(SeenDevicesCache, EvictionSkipsKeptEntriesAndStillForgetsAnother) {
    vora::detail::SeenDevices cache(3);
    std::set<std::uint64_t> kept = {1};
    const auto keep = [&](std::uint64_t address) { return kept.count(address) != 0; };
    for (std::uint64_t address : {1, 2, 3, 4}) cache.hear(address, keep);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.find(1) != cache.end()) << "the oldest is kept";
    EXPECT_TRUE(cache.find(2) == cache.end()) << "the next oldest goes in its place";
    cache.hear(5, keep);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.find(3) == cache.end()) << "the kept entry counts as heard when it was passed over";
    EXPECT_TRUE(cache.find(1) != cache.end());

    kept = {1, 4, 5};
    cache.hear(6, keep);
    EXPECT_EQ(cache.size(), 4u) << "everything is kept: nothing is forgotten";
    for (std::uint64_t address : {1, 4, 5, 6}) EXPECT_TRUE(cache.find(address) != cache.end()) << address;
}

// Before 19041 neither the watcher nor the arguments have their second
// interface, and calling its members through the class crashes the process.
TEST_F(ScanTest, SystemWithoutTheSecondInterfacesScansWithTheFallbacks) {
    world().windows_build(18363);
    scan();
    EXPECT_EQ(world().calls_of("BluetoothLEAdvertisementWatcher.AllowExtendedAdvertisements.set"), 0u);
    Advertisement beacon{address_a};
    beacon.type = AdvertisementType::NonConnectableUndirected;
    beacon.second = winrt_sim::SecondInterface{winrt_sim::BluetoothAddressType::Random, true, false};
    advertise(beacon);
    sync();
    ASSERT_EQ(found().size(), 1u);
    EXPECT_FALSE(found()[0].adv.connectable) << "not taken from the advertisement type";
    EXPECT_THAT(diagnostics(), IsEmpty());

    // The address type is unknown, so the device is looked up without one.
    backend->stop_scan();
    backend->connect(id_a);
    ASSERT_TRUE(world().wait_until(
        [] { return winrt_sim::world().calls_of("BluetoothLEDevice.FromBluetoothAddressAsync") == 1; }));
    EXPECT_THAT(world().call_args("BluetoothLEDevice.FromBluetoothAddressAsync"), ElementsAre("address=" + id_a));
}

TEST_F(ScanTest, WatcherStoppingByItselfIsReportedByItsError) {
    struct Row {
        BluetoothError error;
        bool unreadable;
        std::vector<std::string> diagnostics;
        std::vector<std::int32_t> states;
        std::string authorization;
    };
    const Row rows[] = {
        {BluetoothError::Success, false, {}, {}, "allowed"},
        {BluetoothError::RadioNotAvailable, false, {"scan stopped: the radio isn't available"}, {}, "allowed"},
        {BluetoothError::ResourceInUse, false, {"scan stopped: Bluetooth error 2"}, {}, "allowed"},
        {BluetoothError::DisabledByUser, false, {access_refused}, {1}, "denied"},
        {BluetoothError::DisabledByPolicy, false, {access_refused}, {1}, "denied"},
        {BluetoothError::ConsentRequired, false, {access_refused}, {1}, "denied"},
        {BluetoothError::DisabledByUser, true, {"scan stopped: Bluetooth error 4"}, {}, "allowed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.error));
        restart();
        scan();
        sink->clear();
        if (row.unreadable)
            world().fail_call("BluetoothLEAdvertisementWatcherStoppedEventArgs.Error", e_accessdenied);
        world().stop_watchers(row.error);
        ASSERT_TRUE(eventually(
            [] { return winrt_sim::world().attached_handlers("BluetoothLEAdvertisementWatcher.Received") == 0; }))
            << "the stopped watcher was kept";
        sync();
        EXPECT_EQ(diagnostics(), row.diagnostics);
        EXPECT_EQ(states(), row.states);
        EXPECT_EQ(backend->authorization(), row.authorization);
        EXPECT_EQ(world().started_watchers(), 0u) << "restarted by itself";
    }
}

} // namespace
} // namespace vora_test
