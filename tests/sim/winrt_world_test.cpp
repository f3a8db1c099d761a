// The simulated radio world: faults at named call sites, advertising to
// watchers, the link and GATT database of a peripheral, and what the world
// records of the calls made to it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <objbase.h>
#include <winrt/Windows.Devices.Bluetooth.Advertisement.h>
#include <winrt/Windows.Devices.Bluetooth.GenericAttributeProfile.h>
#include <winrt/Windows.Devices.Bluetooth.h>
#include <winrt/Windows.Devices.Radios.h>
#include <winrt/Windows.Foundation.Collections.h>
#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.Foundation.Metadata.h>
#include <winrt_sim/world.h>

namespace {

using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Devices::Bluetooth;
using namespace winrt::Windows::Devices::Bluetooth::Advertisement;
using namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile;
using winrt::Windows::Devices::Radios::Radio;
using winrt::Windows::Devices::Radios::RadioState;
using winrt_sim::Bytes;
using winrt_sim::uuid16;

// A 48-bit address; the call log prints it as A1:B2:C3:D4:E5:F6, which the argument checks below
// rely on.
constexpr uint64_t heart_address = 0xA1B2C3D4E5F6;
// The HRESULT has its top bit set, so it is written unsigned and cast to the signed type the fault
// calls take.
constexpr int32_t e_accessdenied = static_cast<int32_t>(0x80070005u);

// Each test works on the one shared world: it is reset before the test and drained after it, so
// that work left on the pool has ended before the next test resets the world.
class WinrtWorld : public ::testing::Test {
protected:
    void SetUp() override { w.reset(); }
    void TearDown() override { ASSERT_TRUE(w.drain()); }

    // The result of an operation once the pool has finished it.
    template <typename T>
    T await(IAsyncOperation<T> const& op) {
        // Waits on the status instead of blocking in the operation. GetResults then returns the
        // value or throws the error the operation failed with, which the fault test depends on.
        // The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(w.wait_until([&] { return op.Status() != AsyncStatus::Started; }));
        return op.GetResults();
    }

    winrt_sim::World& w = winrt_sim::world();
};

// Collects what handlers saw, from whichever pool thread they ran on.
template <typename T>
struct Inbox {
    // Guards both containers while handlers run. Tests read items without it, but only after
    // size() has taken the lock and shown the expected count, by which time no further put is due.
    std::mutex mutex;
    std::vector<T> items;
    std::set<std::thread::id> threads;
    void put(T item) {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(std::move(item));
        // Lets a test check that its handler did not run on the test's own thread.
        threads.insert(std::this_thread::get_id());
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }
};

TEST_F(WinrtWorld, FaultsHitTheirSiteOnceAlwaysOrOnTheNthCall) {
    auto const sites = w.list_call_sites();
    // The set drops duplicates, so equal sizes mean that no name occurs twice.
    EXPECT_EQ(std::set<std::string>(sites.begin(), sites.end()).size(), sites.size()) << "site names are unique";
    for (auto const& site : {"BluetoothAdapter.GetDefaultAsync", "Radio.StateChanged.add", "IAsyncOperation.Completed",
                             "BluetoothLEAdvertisementReceivedEventArgs.BluetoothAddress", "DataReader.ReadBytes"}) {
        EXPECT_NE(std::find(sites.begin(), sites.end(), site), sites.end()) << site;
    }
    // A name that is not a site is refused at once; otherwise a misspelt fault would simply not
    // fire and the test using it would pass for nothing.
    EXPECT_THROW(w.fail_call("BluetoothAdapter.GetDefault", e_accessdenied), std::invalid_argument);

    // Turns a run of calls into a string with one character for each: '.' for success, 'x' for
    // access denied with the system's own message, '?' for access denied with another message. Any
    // other exception leaves the lambda and fails the test.
    auto const outcomes = [&](int calls) {
        std::string seen;
        for (int i = 0; i < calls; ++i) {
            try {
                // The operation is dropped unawaited: these faults strike the call itself, not its
                // completion.
                BluetoothAdapter::GetDefaultAsync();
                seen += '.';
            } catch (winrt::hresult_access_denied const& e) {
                seen += winrt::to_string(e.message()) == "Access is denied." ? 'x' : '?';
            }
        }
        return seen;
    };
    // Counts are taken as a difference from here. The four runs below make 3 + 4 + 2 + 1 = 10
    // calls, of which 1 + 1 + 2 fail.
    std::size_t const before = w.calls_of("BluetoothAdapter.GetDefaultAsync");
    // With no further arguments a fault fires on the next call and is then spent, hence one 'x'
    // and two dots.
    w.fail_call("BluetoothAdapter.GetDefaultAsync", e_accessdenied);
    EXPECT_EQ(outcomes(3), "x..");
    // The count starts when the fault is armed, not at the reset: three calls were made already,
    // yet it is the third of the new ones that fails. The fourth succeeds, so this fault is spent
    // after one hit too.
    w.fail_call("BluetoothAdapter.GetDefaultAsync", e_accessdenied, {}, winrt_sim::nth(3));
    EXPECT_EQ(outcomes(4), "..x.");
    // This one stays armed until clear_faults, which is why the clearing below has to come before
    // the next run expects a success.
    w.fail_call("BluetoothAdapter.GetDefaultAsync", e_accessdenied, {}, winrt_sim::always());
    EXPECT_EQ(outcomes(2), "xx");
    w.clear_faults();
    EXPECT_EQ(outcomes(1), ".");
    EXPECT_EQ(w.calls_of("BluetoothAdapter.GetDefaultAsync") - before, 10u) << "failing calls count too";

    // This code is E_OUTOFMEMORY, which C++/WinRT throws as std::bad_alloc and not as an
    // hresult_error, so a handler that catches only the latter misses it.
    w.fail_call("BluetoothAdapter.GetDefaultAsync", static_cast<int32_t>(0x8007000Eu));
    EXPECT_THROW(BluetoothAdapter::GetDefaultAsync(), std::bad_alloc);

    // Here the call returns an operation as usual and the error comes out of GetResults inside
    // await. The text given replaces the system message for the code.
    w.fail_completion("BluetoothAdapter.GetDefaultAsync", e_accessdenied, L"policy");
    auto op = BluetoothAdapter::GetDefaultAsync();
    try {
        await(op);
        ADD_FAILURE() << "the operation did not fail";
    } catch (winrt::hresult_error const& e) {
        EXPECT_EQ(e.code(), e_accessdenied);
        EXPECT_EQ(winrt::to_string(e.message()), "policy");
    }
}

TEST_F(WinrtWorld, AdapterAndRadioFollowTheWorld) {
    // A missing adapter is no error: the operation succeeds with a null result, so callers have to
    // test the object. The same holds for the radio below.
    w.no_adapter();
    EXPECT_FALSE(await(BluetoothAdapter::GetDefaultAsync()));
    // The argument says whether the adapter supports Low Energy; the adapter itself exists again.
    w.adapter(false);
    auto adapter = await(BluetoothAdapter::GetDefaultAsync());
    ASSERT_TRUE(adapter);
    EXPECT_FALSE(adapter.IsLowEnergySupported());

    w.no_radio();
    EXPECT_FALSE(await(adapter.GetRadioAsync()));
    w.radio(RadioState::Off);
    Radio radio = await(adapter.GetRadioAsync());
    ASSERT_TRUE(radio);
    EXPECT_EQ(radio.State(), RadioState::Off);

    Inbox<RadioState> changes;
    auto token = radio.StateChanged([&](Radio const& sender, IInspectable const& args) {
        // The event carries null arguments, so the new state has to be read from the sender.
        EXPECT_FALSE(args);
        changes.put(sender.State());
    });
    w.set_radio_state(RadioState::On);
    ASSERT_TRUE(w.wait_until([&] { return changes.size() == 1; }));
    EXPECT_EQ(changes.items[0], RadioState::On);
    // The handler ran on a pool thread, so whatever it touches needs a lock or an atomic, as Inbox
    // has.
    EXPECT_FALSE(changes.threads.count(std::this_thread::get_id()));
    radio.StateChanged(token);
    radio.StateChanged(token);  // a stale token is harmless
    EXPECT_EQ(w.attached_handlers(), 0);
}

TEST_F(WinrtWorld, AdvertisementsReachStartedWatchersWithEveryField) {
    auto heart = w.add_peripheral(heart_address);
    EXPECT_FALSE(await(BluetoothLEDevice::FromBluetoothAddressAsync(heart_address))) << "not known yet";

    BluetoothLEAdvertisementWatcher watcher;
    watcher.ScanningMode(BluetoothLEScanningMode::Active);
    watcher.AllowExtendedAdvertisements(true);
    // Plain copies of the fields, taken inside the handler, so that all the comparisons can be
    // made afterwards on the test's thread.
    struct Seen {
        uint64_t address;
        int16_t rssi;
        bool has_second;
        std::string name;
        std::vector<winrt::guid> uuids;
        uint16_t company;
        Bytes company_data;
        uint8_t section_type;
        Bytes section_data;
    };
    Inbox<Seen> inbox;
    auto received = watcher.Received([&](BluetoothLEAdvertisementWatcher const&,
                                         BluetoothLEAdvertisementReceivedEventArgs const& args) {
        auto ad = args.Advertisement();
        std::vector<winrt::guid> uuids;
        for (auto const& uuid : ad.ServiceUuids()) uuids.push_back(uuid);
        // GetAt throws on an empty list, so the handler needs a packet with at least one
        // manufacturer entry and one section, as the one below has.
        auto maker = ad.ManufacturerData().GetAt(0);
        auto section = ad.DataSections().GetAt(0);
        inbox.put({args.BluetoothAddress(), args.RawSignalStrengthInDBm(),
                   static_cast<bool>(args.try_as<IBluetoothLEAdvertisementReceivedEventArgs2>()),
                   winrt::to_string(ad.LocalName()), uuids, maker.CompanyId(), winrt_sim::bytes_of(maker.Data()),
                   section.DataType(), winrt_sim::bytes_of(section.Data())});
    });
    auto full = winrt_sim::Advertisement(heart_address)
                    .with_rssi(-42)
                    .with_name(u"Heart")
                    .with_services({uuid16(0x180D), uuid16(0x180F)})
                    .with_manufacturer(0x1234, {0xAA, 0xBB})
                    .with_section(0x16, {0x0D, 0x18, 0x01});
    // The result is the number of watchers the packet went to, known at once; the handlers
    // themselves run later, hence the waits below.
    EXPECT_EQ(w.advertise(full), 0u) << "a watcher that is not started hears nothing";
    watcher.Start();
    EXPECT_EQ(watcher.Status(), BluetoothLEAdvertisementWatcherStatus::Started);
    EXPECT_EQ(w.advertise(full), 1u);
    ASSERT_TRUE(w.wait_until([&] { return inbox.size() == 1; }));
    // The build is lowered only after the first packet has been handled: the handler asks for the
    // second interface while it runs, so an earlier change could take it away from the first
    // packet as well.
    w.windows_build(18363);
    EXPECT_EQ(w.advertise(full), 1u);
    ASSERT_TRUE(w.wait_until([&] { return inbox.size() == 2; }));

    auto const& first = inbox.items[0];
    EXPECT_EQ(first.address, heart_address);
    EXPECT_EQ(first.rssi, -42);
    EXPECT_TRUE(first.has_second);
    EXPECT_EQ(first.name, "Heart");
    EXPECT_EQ(first.uuids, (std::vector<winrt::guid>{uuid16(0x180D), uuid16(0x180F)}));
    EXPECT_EQ(first.company, 0x1234);
    EXPECT_EQ(first.company_data, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(first.section_type, 0x16);
    EXPECT_EQ(first.section_data, (Bytes{0x0D, 0x18, 0x01}));
    EXPECT_FALSE(inbox.items[1].has_second) << "no second interface before 19041";
    EXPECT_FALSE(inbox.threads.count(std::this_thread::get_id()));
    EXPECT_EQ(w.call_args("BluetoothLEAdvertisementWatcher.ScanningMode.set"), (std::vector<std::string>{"mode=Active"}));

    // The same lookup gave null at the top of the test; in between only the advertisements could
    // have made the address known.
    auto device = await(BluetoothLEDevice::FromBluetoothAddressAsync(heart_address, BluetoothAddressType::Random));
    EXPECT_TRUE(device) << "an address that advertised to a started watcher is known";
    EXPECT_EQ(w.call_args("BluetoothLEDevice.FromBluetoothAddressAsync").back(),
              "address=A1:B2:C3:D4:E5:F6 type=Random");
    // The inbox is declared after the watcher and so is destroyed before it; the handler must be
    // gone by then, since it refers to the inbox.
    watcher.Received(received);
}

// Every call site belongs to one interface of the table, each with the build
// that introduced it; the rows the library's fallbacks and its oldest
// supported build rest on are the ones Windows documents.
TEST_F(WinrtWorld, EveryCallSiteBelongsToAnInterfaceOfSomeBuild) {
    std::map<std::string, std::uint32_t> builds;
    // A multiset, so that a site listed in two rows shows up as a mismatch; a plain set would hide
    // it.
    std::multiset<std::string> placed;
    for (auto const& row : w.interfaces()) {
        builds[row.name] = row.build;
        placed.insert(row.sites.begin(), row.sites.end());
        // The three ways in which a member can be missing: the process dies, the class is not
        // registered, or the interface is refused. The tests of older builds below meet each of
        // them.
        EXPECT_TRUE(row.missing == "crash" || row.missing == "class_not_registered" || row.missing == "no_interface")
            << row.name;
    }
    auto const sites = w.list_call_sites();
    EXPECT_EQ(placed, std::multiset<std::string>(sites.begin(), sites.end())) << "each site in exactly one row";
    std::map<std::string, std::uint32_t> const documented = {
        {"IBluetoothAdapterStatics", 15063},
        {"IBluetoothAdapter", 15063},
        {"IBluetoothLEDeviceStatics2", 10586},
        {"IBluetoothLEDevice3", 15063},
        {"IGattDeviceService3", 15063},
        {"IGattCharacteristic3", 15063},
        {"IBluetoothLEDevice4", 16299},
        {"IBluetoothDeviceId", 15063},
        {"IGattSessionStatics", 15063},
        {"IGattSession", 15063},
        {"IGattSessionStatusChangedEventArgs", 15063},
        {"IBluetoothLEAdvertisementWatcher2", 19041},
        {"IBluetoothLEAdvertisementReceivedEventArgs2", 19041},
    };
    // A name with no row is created here with build 0, which matches no expected build, so a
    // missing row fails as a wrong one does.
    for (auto const& [name, build] : documented) EXPECT_EQ(builds[name], build) << name;
    EXPECT_THROW(w.windows_build(9600), std::invalid_argument) << "Windows 10 begins at 10240";
    // The refused value has left the setting alone: the build is still the 19041 that a reset
    // world starts with.
    EXPECT_EQ(w.windows_build(), 19041u);
}

// Windows dereferences a null interface pointer where a member's interface is
// missing: no exception, the process dies. The interface itself is only had
// through try_as, which gives null there; static members throw.
TEST_F(WinrtWorld, MembersOfInterfacesNewerThanTheBuildEndTheProcessOrThrow) {
    // In this style gtest starts the test program anew for each death check and runs this test
    // again up to that statement, so all the setup below has to work in the child process too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the pool's threads run
    auto heart = w.add_peripheral(heart_address);
    heart.known();
    heart.add_service(uuid16(0x180D)).add_characteristic(uuid16(0x2A37), winrt_sim::Props::Notify);
    // The objects are all made while the build is still the newest one. They are kept through the
    // loop below, where only the build changes under them.
    auto device = await(BluetoothLEDevice::FromBluetoothAddressAsync(heart_address));
    ASSERT_TRUE(device);
    auto service = await(device.as<IBluetoothLEDevice3>().GetGattServicesAsync()).Services().GetAt(0);
    auto characteristic = await(service.as<IGattDeviceService3>().GetCharacteristicsAsync()).Characteristics().GetAt(0);
    BluetoothLEAdvertisementWatcher watcher;
    // Holds the event arguments themselves, not copies of their fields, because their members are
    // called later under other builds.
    Inbox<BluetoothLEAdvertisementReceivedEventArgs> inbox;
    auto token = watcher.Received([&](auto const&, BluetoothLEAdvertisementReceivedEventArgs const& args) { inbox.put(args); });
    watcher.Start();
    w.advertise(winrt_sim::Advertisement::scan_response(heart_address));
    ASSERT_TRUE(w.wait_until([&] { return inbox.size() == 1; }));
    watcher.Received(token);
    auto const args = inbox.items[0];

    // One member that arrived after the first build: the build that has it, a regular expression
    // for the message printed as the process dies, and the call itself.
    struct Member {
        std::uint32_t since;
        std::string death;  // what the line on stderr says
        std::function<void()> call;
    };
    // Each call goes through the class, not through an interface asked for with try_as, because
    // only that way ends in the null pointer. On 14393 all seven die, on 15063 four, on 16299 and
    // 17763 the three that need 19041, and on 19041 none.
    std::vector<Member> const members = {
        {15063, "BluetoothLEDevice.GetGattServicesAsync called through the class, but Windows build [0-9]+ has no IBluetoothLEDevice3",
         [&] { (void)device.GetGattServicesAsync(); }},
        {16299, "BluetoothLEDevice.BluetoothDeviceId called through the class, but Windows build [0-9]+ has no IBluetoothLEDevice4 \\(build 16299\\)",
         [&] { (void)device.BluetoothDeviceId(); }},
        {15063, "GattCharacteristic.WriteValueWithResultAsync called through the class.*IGattCharacteristic3",
         [&] { (void)characteristic.WriteValueWithResultAsync(winrt_sim::make_buffer({1})); }},
        {15063, "WriteClientCharacteristicConfigurationDescriptorWithResultAsync called through the class.*IGattCharacteristic3",
         [&] {
             (void)characteristic.WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
                 GattClientCharacteristicConfigurationDescriptorValue::Notify);
         }},
        {19041, "AllowExtendedAdvertisements.set called through the class.*IBluetoothLEAdvertisementWatcher2",
         [&] { watcher.AllowExtendedAdvertisements(true); }},
        {19041, "ReceivedEventArgs.IsScanResponse called through the class.*ReceivedEventArgs2",
         [&] { (void)args.IsScanResponse(); }},
        {19041, "ReceivedEventArgs.BluetoothAddressType called through the class.*ReceivedEventArgs2",
         [&] { (void)args.BluetoothAddressType(); }},
    };
    for (std::uint32_t const build : {14393u, 15063u, 16299u, 17763u, 19041u}) {
        SCOPED_TRACE("build " + std::to_string(build));
        w.windows_build(build);
        for (auto const& member : members) {
            // EXPECT_DEATH makes the call in a child process, so this one lives on to the next
            // row. From the member's own build onwards the call is made here and simply has to
            // return.
            if (build < member.since) {
                EXPECT_DEATH(member.call(), member.death);
            } else {
                member.call();
            }
        }
        // Interfaces are looked up at the moment of asking: the same object gives null on one
        // build and the interface on the next.
        EXPECT_EQ(static_cast<bool>(device.try_as<IBluetoothLEDevice3>()), build >= 15063);
        EXPECT_EQ(static_cast<bool>(service.try_as<IGattDeviceService3>()), build >= 15063);
        EXPECT_EQ(static_cast<bool>(watcher.try_as<IBluetoothLEAdvertisementWatcher2>()), build >= 19041);
        EXPECT_EQ(static_cast<bool>(args.try_as<IBluetoothLEAdvertisementReceivedEventArgs2>()), build >= 19041);
        EXPECT_EQ(args.BluetoothAddress(), heart_address) << "the first interface serves on every build";
        // Contract 5 comes with build 16299, so the answer is false for the first two builds of
        // the loop and true for the other three.
        EXPECT_EQ(winrt::Windows::Foundation::Metadata::ApiInformation::IsApiContractPresent(
                      L"Windows.Foundation.UniversalApiContract", 5),
                  build >= 16299);
    }

    w.windows_build(14393);
    // The id can only be read where IBluetoothLEDevice4 exists, from 16299 on. The build is raised
    // just for that read and put back, so that the call below meets 14393 with a valid id in hand.
    auto const id = [&] {
        w.windows_build(19041);
        auto made = device.BluetoothDeviceId();
        w.windows_build(14393);
        return made;
    }();
    // As a static member it throws from the call itself; there is no operation to wait for.
    EXPECT_THROW(GattSession::FromDeviceIdAsync(id), winrt::hresult_class_not_registered)
        << "a class the build lacks is not registered";
    // This is older than the 10586 of IBluetoothLEDeviceStatics2 and the 15063 of the adapter's
    // statics. Only the lookup by address alone is left, which is why it still finds the device
    // below.
    w.windows_build(10240);
    EXPECT_THROW(BluetoothLEDevice::FromBluetoothAddressAsync(heart_address, BluetoothAddressType::Random),
                 winrt::hresult_no_interface)
        << "the overload with an address type is of the second statics interface";
    EXPECT_THROW(BluetoothAdapter::GetDefaultAsync(), winrt::hresult_class_not_registered);
    EXPECT_TRUE(await(BluetoothLEDevice::FromBluetoothAddressAsync(heart_address)));
    EXPECT_FALSE(winrt::Windows::Foundation::Metadata::ApiInformation::IsApiContractPresent(
        L"Windows.Foundation.UniversalApiContract", 2));
}

TEST_F(WinrtWorld, WatchersStopOnRequestOrWhenTheSystemStopsThem) {
    // Pairs the error from the event with the status the watcher shows while its handler runs,
    // since the two together tell a requested stop from a forced one.
    Inbox<std::pair<BluetoothError, BluetoothLEAdvertisementWatcherStatus>> stops;
    auto const listen = [&](BluetoothLEAdvertisementWatcher const& watcher) {
        return watcher.Stopped([&](BluetoothLEAdvertisementWatcher const& sender,
                                   BluetoothLEAdvertisementWatcherStoppedEventArgs const& args) {
            stops.put({args.Error(), sender.Status()});
        });
    };
    BluetoothLEAdvertisementWatcher asked;
    auto asked_token = listen(asked);
    asked.Start();
    asked.Stop();
    // A second Stop must raise no second event: it would take the place of the next watcher's
    // entry, which is read by index below.
    asked.Stop();
    ASSERT_TRUE(w.wait_until([&] { return stops.size() == 1; }));
    EXPECT_EQ(stops.items[0], std::make_pair(BluetoothError::Success, BluetoothLEAdvertisementWatcherStatus::Stopped));

    BluetoothLEAdvertisementWatcher refused;
    auto refused_token = listen(refused);
    refused.Start();
    // A stop by the system ends in Aborted, not Stopped, and brings the reason along. The first
    // watcher is stopped already and adds no entry.
    w.stop_watchers(BluetoothError::DisabledByUser);
    ASSERT_TRUE(w.wait_until([&] { return stops.size() == 2; }));
    EXPECT_EQ(stops.items[1],
              std::make_pair(BluetoothError::DisabledByUser, BluetoothLEAdvertisementWatcherStatus::Aborted));

    // A start that fails does not throw: the status is Aborted as soon as Start returns, and the
    // reason comes with the Stopped event. The same watcher is used again, so an aborted one can
    // be started anew.
    w.watcher_start_error(BluetoothError::RadioNotAvailable);
    refused.Start();
    EXPECT_EQ(refused.Status(), BluetoothLEAdvertisementWatcherStatus::Aborted);
    ASSERT_TRUE(w.wait_until([&] { return stops.size() == 3; }));
    EXPECT_EQ(stops.items[2].first, BluetoothError::RadioNotAvailable);
    EXPECT_EQ(w.started_watchers(), 0u);
    asked.Stopped(asked_token);
    refused.Stopped(refused_token);
}

// A connection the way the system makes one: device, session kept up by
// MaintainConnection, discovery, read, write, notifications, teardown.
TEST_F(WinrtWorld, PeripheralStory) {
    auto heart = w.add_peripheral(heart_address);
    heart.known();
    auto service = heart.add_service(uuid16(0x180D));
    auto rate = service.add_characteristic(uuid16(0x2A37), winrt_sim::Props::Read | winrt_sim::Props::Notify, {0x00, 0x48});
    auto control = service.add_characteristic(uuid16(0x2A39), winrt_sim::Props::Write);
    // Writes to this characteristic are answered with ATT error 0x03, which has to come back
    // unchanged as the protocol error below.
    control.write_answer(winrt_sim::Answer::att_error(0x03));

    auto device = await(BluetoothLEDevice::FromBluetoothAddressAsync(heart_address));
    ASSERT_TRUE(device);
    // Having the device object does not connect it; the link comes up only when the session is
    // told to maintain the connection.
    EXPECT_EQ(device.ConnectionStatus(), BluetoothConnectionStatus::Disconnected);
    Inbox<BluetoothConnectionStatus> links;
    auto link_token = device.ConnectionStatusChanged([&](BluetoothLEDevice const& sender, IInspectable const&) {
        links.put(sender.ConnectionStatus());
    });
    auto session = await(GattSession::FromDeviceIdAsync(device.BluetoothDeviceId()));
    ASSERT_TRUE(session);
    EXPECT_EQ(session.SessionStatus(), GattSessionStatus::Closed);
    Inbox<GattSessionStatus> statuses;
    // Both handlers are attached before MaintainConnection, so the change it causes cannot be
    // missed.
    auto session_token = session.SessionStatusChanged(
        [&](GattSession const&, GattSessionStatusChangedEventArgs const& args) { statuses.put(args.Status()); });
    session.MaintainConnection(true);
    // The link and the session report separately and in no order the test relies on, so it waits
    // until both have.
    ASSERT_TRUE(w.wait_until([&] { return links.size() == 1 && statuses.size() == 1; }));
    EXPECT_EQ(links.items[0], BluetoothConnectionStatus::Connected);
    EXPECT_EQ(statuses.items[0], GattSessionStatus::Active);

    auto services = await(device.as<IBluetoothLEDevice3>().GetGattServicesAsync(BluetoothCacheMode::Uncached));
    EXPECT_EQ(w.call_args("BluetoothLEDevice.GetGattServicesAsync"),
              (std::vector<std::string>{"device=A1:B2:C3:D4:E5:F6 mode=Uncached"}));
    ASSERT_EQ(services.Status(), GattCommunicationStatus::Success);
    // The protocol error is null unless the status is ProtocolError, so the status has to be
    // looked at first.
    EXPECT_FALSE(services.ProtocolError());
    ASSERT_EQ(services.Services().Size(), 1u);
    auto gatt_service = services.Services().GetAt(0);
    EXPECT_THROW(services.Services().GetAt(1), winrt::hresult_out_of_bounds);
    auto characteristics = await(gatt_service.GetCharacteristicsAsync(BluetoothCacheMode::Uncached)).Characteristics();
    ASSERT_EQ(characteristics.Size(), 2u);
    auto rate_object = characteristics.GetAt(0);
    auto control_object = characteristics.GetAt(1);
    EXPECT_EQ(rate_object.Uuid(), uuid16(0x2A37));
    // Read is 0x02 and Notify is 0x10, which together make 0x12.
    EXPECT_EQ(static_cast<uint32_t>(rate_object.CharacteristicProperties()), 0x12u);

    auto read = await(rate_object.ReadValueAsync(BluetoothCacheMode::Uncached));
    EXPECT_EQ(read.Status(), GattCommunicationStatus::Success);
    EXPECT_EQ(winrt_sim::bytes_of(read.Value()), (Bytes{0x00, 0x48}));
    // A refusal by the peripheral is a result, not an exception: the operation completes and
    // carries the status and the error byte. The bytes still reached the peripheral, so they
    // appear in writes().
    auto refused = await(control_object.WriteValueWithResultAsync(winrt_sim::make_buffer({0x01}),
                                                                  GattWriteOption::WriteWithResponse));
    EXPECT_EQ(refused.Status(), GattCommunicationStatus::ProtocolError);
    ASSERT_TRUE(refused.ProtocolError());
    EXPECT_EQ(refused.ProtocolError().Value(), 0x03);
    EXPECT_EQ(control.writes(), (std::vector<Bytes>{{0x01}}));

    Inbox<Bytes> values;
    // The handler goes on before the descriptor is written, so the first notification after
    // subscribing already finds it.
    auto value_token = rate_object.ValueChanged([&](GattCharacteristic const&, GattValueChangedEventArgs const& args) {
        values.put(winrt_sim::bytes_of(args.CharacteristicValue()));
    });
    auto subscribed = await(rate_object.WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
        GattClientCharacteristicConfigurationDescriptorValue::Notify));
    EXPECT_EQ(subscribed.Status(), GattCommunicationStatus::Success);
    EXPECT_EQ(rate.descriptor(), winrt_sim::DescriptorValue::Notify);
    // Twenty different values, sent without waiting in between, so that any two delivered out of
    // turn would show.
    for (uint8_t i = 0; i < 20; ++i) rate.notify({i});
    ASSERT_TRUE(w.wait_until([&] { return values.size() == 20; }));
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(values.items[i], Bytes{i}) << "notifications keep their order";
    EXPECT_EQ(w.attached_handlers("GattCharacteristic.ValueChanged", heart_address), 1);
    // One handler each for the value, the session status and the link; the count above covers just
    // one event of one address.
    EXPECT_EQ(w.attached_handlers(), 3);

    // Teardown in the order the system uses, after which the link drops.
    rate_object.ValueChanged(value_token);
    // Handlers are revoked while their objects are still open, which is also what keeps the orphan
    // count at 0 at the end.
    session.SessionStatusChanged(session_token);
    device.ConnectionStatusChanged(link_token);
    EXPECT_EQ(w.attached_handlers(), 0);
    gatt_service.Close();
    // It throws from the call itself, so the result needs no await.
    EXPECT_THROW(rate_object.ReadValueAsync(BluetoothCacheMode::Uncached), winrt::hresult_error)
        << "a closed service's characteristics refuse operations";
    // Gives up the hold on the link before closing; the history checked below shows both this and
    // the first call.
    session.MaintainConnection(false);
    session.Close();
    device.Close();
    EXPECT_THROW(device.ConnectionStatus(), winrt::hresult_error);
    // The closed device object no longer answers, so the state of the link is read from the
    // peripheral's side.
    EXPECT_EQ(heart.connection_status(), BluetoothConnectionStatus::Disconnected);
    EXPECT_EQ(service.closes(), 1u);
    EXPECT_EQ(heart.device_closes(), 1u);
    ASSERT_EQ(heart.sessions().size(), 1u);
    EXPECT_EQ(heart.sessions()[0].maintain_history, (std::vector<bool>{true, false}));
    EXPECT_TRUE(heart.sessions()[0].closed);
    EXPECT_EQ(w.orphaned_handlers(), 0);
}

TEST_F(WinrtWorld, LinkModesAndScriptedLinkChanges) {
    // The setters return the peripheral, so they can be chained. In this mode the link does not
    // wait for MaintainConnection, unlike in the story above.
    auto heart = w.add_peripheral(heart_address).known().link_mode(winrt_sim::LinkMode::immediate);
    // The operation then succeeds with a null session, so a caller has to test the result even
    // when nothing was thrown.
    heart.session_unavailable();
    auto device = await(BluetoothLEDevice::FromBluetoothAddressAsync(heart_address));
    EXPECT_FALSE(await(GattSession::FromDeviceIdAsync(device.BluetoothDeviceId())));
    heart.session_unavailable(false);
    auto session = await(GattSession::FromDeviceIdAsync(device.BluetoothDeviceId()));
    EXPECT_EQ(session.SessionStatus(), GattSessionStatus::Active) << "immediate: up as soon as the session exists";
    EXPECT_EQ(device.ConnectionStatus(), BluetoothConnectionStatus::Connected);

    Inbox<std::pair<GattSessionStatus, BluetoothError>> statuses;
    auto token = session.SessionStatusChanged([&](GattSession const&, GattSessionStatusChangedEventArgs const& args) {
        statuses.put({args.Status(), args.Error()});
    });
    Inbox<int> changed;
    auto services_token = device.GattServicesChanged([&](BluetoothLEDevice const&, IInspectable const& args) {
        EXPECT_FALSE(args);
        changed.put(1);
    });
    // Three scripted events in a row, one of them while the link is down. The status handler hears
    // only the two link changes, each with its own error, and the services handler only the middle
    // one.
    heart.link_down(BluetoothError::DeviceNotConnected);
    heart.services_changed();
    heart.link_up();
    ASSERT_TRUE(w.wait_until([&] { return statuses.size() == 2 && changed.size() == 1; }));
    EXPECT_EQ(statuses.items[0], std::make_pair(GattSessionStatus::Closed, BluetoothError::DeviceNotConnected));
    EXPECT_EQ(statuses.items[1], std::make_pair(GattSessionStatus::Active, BluetoothError::Success));
    // The tokens are given back before the inboxes the handlers refer to go out of scope.
    session.SessionStatusChanged(token);
    device.GattServicesChanged(services_token);
}

TEST_F(WinrtWorld, HandlersThatThrowOrAreLeftAttachedAreContained) {
    auto heart = w.add_peripheral(heart_address).known();
    // Atomic because the handlers add to it from pool threads while the test reads it.
    std::atomic<int> runs{0};
    {
        auto device = await(BluetoothLEDevice::FromBluetoothAddressAsync(heart_address));
        // The tokens of this handler and the next are dropped on purpose, so both stay attached
        // until the device dies. One throws a WinRT error and the other a standard exception, so
        // that both kinds are tried.
        device.ConnectionStatusChanged([&](auto const&, auto const&) {
            ++runs;
            throw winrt::hresult_error();
        });
        device.ConnectionStatusChanged([&](auto const&, auto const&) {
            ++runs;
            throw std::runtime_error("handler bug");
        });
        EXPECT_EQ(w.attached_handlers("BluetoothLEDevice.ConnectionStatusChanged"), 2);
        heart.link_up();
        heart.link_down();
        // Two link changes times two handlers make 4 runs. Fewer would mean that a throw had kept
        // the other handler, or the second change, from running.
        ASSERT_TRUE(w.wait_until([&] { return runs == 4; })) << "a throwing handler stops no one";
        // The pool must be idle before the block ends, so that no pending work still holds the
        // device and delays its end past the counts below.
        ASSERT_TRUE(w.drain());
    }
    EXPECT_EQ(w.attached_handlers(), 0);
    EXPECT_EQ(w.orphaned_handlers(), 2) << "handlers never revoked are counted when their object dies";
}

// A wait that never comes true ends at its limit and sleeps meanwhile, both
// when its condition reads the world (whose lock counts as a change when it
// is released) and when another thread keeps changing the world. Both stop
// stirring the world after 10 s, so that a wait that misses its limit shows
// as a failure rather than a hang.
TEST_F(WinrtWorld, WaitsKeepTheirLimitWhateverTheirConditionDoes) {
    // The quiet row checks that the wait sleeps, the busy one that constant wake-ups do not push
    // its limit back.
    struct Row {
        char const* name;
        bool busy_world;
    };
    for (auto const& row : {Row{"the condition reads the world", false}, Row{"the world keeps changing", true}}) {
        SCOPED_TRACE(row.name);
        auto const start = std::chrono::steady_clock::now();
        auto const cutoff = start + std::chrono::seconds(10);
        std::atomic<bool> stop{false};
        // Stays empty in the quiet row, which is why it is tested for joinable before the join.
        std::thread changer;
        if (row.busy_world) {
            changer = std::thread([&] {
                while (!stop && std::chrono::steady_clock::now() < cutoff) w.hold_completions(false);
            });
        }
        std::int64_t runs = 0;
        bool const held = w.wait_until(
            [&] {
                ++runs;
                // Reading the world takes and releases its lock, which is the very thing that
                // could wake the wait again. Past the cutoff the condition stops doing so.
                if (std::chrono::steady_clock::now() < cutoff) {
                    (void)w.held();
                    (void)w.calls_of("BluetoothAdapter.GetDefaultAsync");
                }
                return false;
            },
            std::chrono::milliseconds(200));
        auto const took_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        stop = true;
        // Has to be joined before the end of the loop body: destroying a thread that is still
        // joinable ends the process, and this one refers to locals of the body.
        if (changer.joinable()) changer.join();
        EXPECT_FALSE(held);
        // The bound is far above the 200 ms asked for, so a slow machine does not fail it, while a
        // wait that ran on to the cutoff does.
        EXPECT_LT(took_ms, 10000) << "the wait overran its 200 ms limit";
        if (!row.busy_world) {
            // Checked in the quiet row only: with a busy world each change is a good reason to run
            // the condition again.
            EXPECT_LT(runs, 100) << "the wait re-ran its condition with nothing changed";
        }
    }
}

TEST_F(WinrtWorld, ApartmentsAreTrackedPerThread) {
    // A thread of its own starts with no apartment, whatever the test's thread has done, so the
    // first call can be expected to return S_OK.
    std::thread([&] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // S_FALSE is a success too: it counts as an entry and needs its own CoUninitialize. The
        // refused third call opens nothing, hence 2 open and two calls to close them.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(w.apartments_open(), 2);
        CoUninitialize();
        CoUninitialize();
    }).join();
    EXPECT_EQ(w.apartments_open(), 0);
    auto const log = w.apartment_log();
    // Three attempts to enter and two exits: the refused attempt is logged as well. The last entry
    // is therefore an exit.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_TRUE(log[0].enter);
    EXPECT_NE(log[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(log[4].enter);

    // The injected failure opens no apartment, so no CoUninitialize is owed for it on this thread.
    w.fail_call("CoInitializeEx", static_cast<int32_t>(0x8000FFFFu));
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), static_cast<HRESULT>(0x8000FFFF));
    EXPECT_EQ(w.apartments_open(), 0);
}

TEST_F(WinrtWorld, TheCallLogStartsEmptyAfterEachResetAndCountsPastOneBlock) {
    // More calls than the log's first block of entries holds, then a reset
    // and one more call: the log shows that call alone.
    auto const calls_on_a_thread = [](int n, DWORD model) {
        // A new thread for each batch, so that the second can ask for another apartment model.
        // Every entry is left again at once, and the join makes the log complete when the lambda
        // returns.
        std::thread([=] {
            for (int i = 0; i < n; ++i) {
                CoInitializeEx(nullptr, model);
                CoUninitialize();
            }
        }).join();
    };
    calls_on_a_thread(3000, COINIT_MULTITHREADED);
    // Only CoInitializeEx counts as a call here; with CoUninitialize the figure would be 6000.
    EXPECT_EQ(w.call_count(), 3000u);
    EXPECT_EQ(w.calls().size(), 3000u);
    w.reset();
    EXPECT_EQ(w.call_count(), 0u);
    EXPECT_TRUE(w.calls().empty());
    calls_on_a_thread(1, COINIT_APARTMENTTHREADED);
    EXPECT_EQ(w.call_count(), 1u);
    auto const calls = w.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The model tells the batches apart: an entry left over from before the reset would say
    // multithreaded.
    EXPECT_EQ(calls[0].args, "model=apartmentthreaded");
}

} // namespace
