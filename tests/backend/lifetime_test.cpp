// Lifetimes: a platform Close() or Stop() that hangs, a connect that cannot
// be cancelled, and dropping the backend while either is under way.
#include <cstdlib>
#include <filesystem>
#include <future>

#include <gmock/gmock.h>

#include "gatt_fixture.h"

namespace vora_test {
namespace {

using LifetimeTest = GattTest;

constexpr std::uint64_t kOtherAddress = 0x112233445566ull;
const std::string kOtherId = "11:22:33:44:55:66";

// Waits for `call` to block: a call the stand-in holds on its thread.
bool blocked_in(const std::string& site) {
    auto& w = winrt_sim::world();
    return w.wait_until([&] { return w.calls_of(site) > 0 && w.blocked_calls() == 1; });
}

TEST_F(LifetimeTest, DroppingReturnsWhileACloseOrStopHangsAndTheTeardownEndsOnceItReturns) {
    for (const char* site : {"GattSession.Close", "BluetoothLEDevice.Close", "GattDeviceService.Close",
                             "BluetoothLEAdvertisementWatcher.Stop"}) {
        SCOPED_TRACE(site);
        restart();
        scan();
        auto p = add_peripheral();
        connect_discovered();
        world().block_calls(site);

        auto dropped = std::async(std::launch::async, [&] { backend.reset(); });
        const bool blocked = blocked_in(site);
        const bool returned = dropped.wait_for(10s) == std::future_status::ready;
        world().unblock_calls(site);  // before any assertion, so that a failure cannot hang the test
        ASSERT_TRUE(blocked) << "teardown never made the call";
        EXPECT_TRUE(returned) << "dropping the backend waited for the platform";
        dropped.wait();

        // Once the call returns, the rest of the teardown follows as usual.
        ASSERT_TRUE(vora::wait_for_closing(10s)) << "the teardown never ended";
        const auto session = p.sessions().at(0);
        EXPECT_TRUE(session.closed && !session.maintain) << "session left open or maintained";
        EXPECT_EQ(p.device_closes() + p.service(winrt_sim::uuid16(0x180D)).closes() +
                      p.service(winrt_sim::uuid16(0x180F)).closes(),
                  3u) << "device or services left open";
        EXPECT_EQ(world().started_watchers(), 0u);
        EXPECT_TRUE(sink->events().empty());
    }
}

TEST_F(LifetimeTest, OtherDevicesScansAndConnectsGoOnWhileOneCloseHangs) {
    ready();
    auto first = add_peripheral();
    auto second = add_peripheral(kOtherAddress);
    connect_discovered();
    connect_discovered(kOtherId);
    backend->subscribe(kOtherId, "2A37", true, 1);
    ASSERT_TRUE(wait_line("op_completed(" + kOtherId + ", 1, true, )"));

    world().block_calls("GattSession.Close");
    backend->disconnect(kId);
    const bool blocked = blocked_in("GattSession.Close");

    characteristic(0x180D, 0x2A37, kOtherAddress).notify({0x00, 0x51});
    const bool notified = wait_for_event([](const Event& e) { return e.kind == "value_received"; });
    backend->start_scan({});
    const bool scanning = world().wait_until([] { return winrt_sim::world().started_watchers() == 1; });
    add_peripheral(0x0A0B0C0D0E0Full);
    backend->connect("0A:0B:0C:0D:0E:0F");
    const bool connected = wait_line(up("0A:0B:0C:0D:0E:0F"));
    const bool closed_meanwhile = first.sessions().at(0).closed;
    world().unblock_calls("GattSession.Close");

    ASSERT_TRUE(blocked) << "the disconnect never closed the session";
    EXPECT_TRUE(notified) << "the other device's notification stalled behind the close";
    EXPECT_TRUE(scanning) << "scanning stalled behind the close";
    EXPECT_TRUE(connected) << "a new connect stalled behind the close";
    EXPECT_FALSE(closed_meanwhile) << "the stand-in did not hold the close";
    settle();
    EXPECT_TRUE(first.sessions().at(0).closed);
    EXPECT_EQ(first.device_closes(), 1u) << "the device is closed after its session";
    EXPECT_EQ(second.device_closes(), 0u);
}

TEST_F(LifetimeTest, ConnectThatIgnoresCancelCompletesAfterTheDropAndReachesNothing) {
    ready();
    add_peripheral();
    world().hold_completions(true);
    world().ignore_cancel("BluetoothLEDevice.FromBluetoothAddressAsync", true);
    backend->connect(kId);
    const auto lookup = held_op("BluetoothLEDevice.FromBluetoothAddressAsync");

    auto dropped = std::async(std::launch::async, [&] { backend.reset(); });
    // Well short of the 3 s that a wait for the operation would take.
    EXPECT_EQ(dropped.wait_for(2s), std::future_status::ready) << "dropping waited for the connect";
    dropped.wait();
    ASSERT_TRUE(world().wait_until([] { return !winrt_sim::world().cancelled().empty(); }));
    ASSERT_EQ(world().held().size(), 1u) << "the connect gave in to the cancel";

    ASSERT_TRUE(world().release(lookup.id));
    ASSERT_TRUE(world().drain());
    EXPECT_TRUE(sink->events().empty());
    EXPECT_EQ(world().calls_of("GattSession.FromDeviceIdAsync"), 0u) << "the late answer was followed up";
}

TEST_F(LifetimeTest, ShutdownWaitsForACancelledOperationUntilThePlatformReportsIt) {
    world().hold_completions(true);
    world().ignore_cancel("BluetoothAdapter.GetDefaultAsync", true);
    backend->request_permission();
    const auto lookup = held_op("BluetoothAdapter.GetDefaultAsync");

    auto stopped = std::async(std::launch::async, [&] { backend->shutdown(); });
    ASSERT_TRUE(world().wait_until([] {
        return winrt_sim::world().cancelled().size() == 1 && winrt_sim::world().apartments_open() == 0;
    })) << "teardown never cancelled the lookup";
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "shutdown did not wait for the lookup";
    ASSERT_TRUE(world().release(lookup.id));
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(sink->events().empty());
}

std::size_t threads_of_this_process() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return n;
}

// A host that uses a backend, drops it and exits without ever waiting for
// it: no wait_for_closing, no stop_all_backends. Exits 0 unless something
// the library left behind is reported at the exit.
[[noreturn]] void use_drop_and_exit() {
    winrt_sim::world().reset();
    auto sink = std::make_shared<RecordingEvents>();
    auto backend = vora::make_backend(sink);
    backend->request_permission();
    if (!sink->wait_for([](const std::vector<Event>& all) { return !all.empty(); })) std::exit(2);
    const std::size_t running = threads_of_this_process();
    backend.reset();
    // The worker ends by itself; only once its thread is gone can a handle
    // of it be left unjoined.
    if (!eventually([&] { return threads_of_this_process() < running; })) std::exit(3);
    std::exit(0);
}

// ThreadSanitizer, which this suite also runs under, ends a process that
// leaves a finished thread unjoined with its leak report and exit code 66.
TEST(HostThatNeverWaits, ExitsWithEveryThreadOfTheLibraryJoined) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(use_drop_and_exit(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vora_test
