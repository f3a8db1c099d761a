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

// The library's exit may let it be unloaded only once nothing of it can run
// any more: its threads ended and the platform holding no handler of it. The
// platform copies delegates (a notification on its way holds its own), and
// every copy runs library code when it is invoked.
TEST_F(LifetimeTest, ExitFindsTheLibraryQuietOnlyOnceThePlatformHoldsNoHandlerOfIt) {
    ready();
    add_peripheral();
    add_peripheral(kOtherAddress);
    connect_discovered();
    backend->subscribe(kId, "2A37", true, 1);
    ASSERT_TRUE(wait_line("op_completed(" + kId + ", 1, true, )"));
    auto late = characteristic(0x180D, 0x2A37).notify_later({0x01});
    world().hold_completions(true);
    world().ignore_cancel("BluetoothLEDevice.FromBluetoothAddressAsync", true);
    backend->connect(kOtherId);
    const auto lookup = held_op("BluetoothLEDevice.FromBluetoothAddressAsync");

    backend.reset();
    ASSERT_TRUE(vora::wait_for_closing(10s));
    ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().apartments_open() == 0; }))
        << "the backend's threads never ended";
    EXPECT_FALSE(vora::stop_all_backends(100ms)) << "quiet while the platform holds a completion handler";
    ASSERT_TRUE(world().release(lookup.id));
    ASSERT_TRUE(world().drain());
    EXPECT_FALSE(vora::stop_all_backends(100ms)) << "quiet while a notification on its way holds a handler";
    EXPECT_EQ(late.deliver(), 1u);
    ASSERT_TRUE(world().drain());
    EXPECT_TRUE(vora::stop_all_backends(10s)) << "never quiet once the platform let go";
    EXPECT_EQ(sink->of_kind("value_received").size(), 0u) << "the late handler delivered for a backend that is gone";
}

// Shutdown returns only once the closes handed to the closer have been made,
// or their bound passed: a hanging Close holds it up, the closes queued
// behind it are made before it returns.
TEST_F(LifetimeTest, ShutdownWaitsForTheClosesQueuedWithTheCloser) {
    ready();
    auto p = add_peripheral();
    connect_discovered();
    world().block_calls("GattDeviceService.Close");
    backend->disconnect(kId);
    ASSERT_TRUE(blocked_in("GattDeviceService.Close"));

    auto stopped = std::async(std::launch::async, [&] { backend->shutdown(); });
    const bool waited = stopped.wait_for(100ms) == std::future_status::timeout;
    world().unblock_calls("GattDeviceService.Close");
    EXPECT_TRUE(waited) << "shutdown returned while a close was still queued";
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    const auto session = p.sessions().at(0);
    EXPECT_TRUE(session.closed) << "the session's close, queued behind, was not made";
    EXPECT_EQ(p.device_closes(), 1u) << "the device's close, queued last, was not made";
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
