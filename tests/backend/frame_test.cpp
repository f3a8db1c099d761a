// The worker, its task boundary, shutdown, and the pieces beside the Core:
// the in-flight registry, the failure text and the buffer conversions.
#include <future>
#include <set>

#include <gmock/gmock.h>

#include "fixture.h"
#include "windows/platform.h"

namespace vora_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using winrt::Windows::Devices::Bluetooth::BluetoothAdapter;
using winrt::Windows::Foundation::IAsyncInfo;

constexpr std::int32_t e_accessdenied = static_cast<std::int32_t>(0x80070005u);
constexpr std::int32_t e_fail = static_cast<std::int32_t>(0x80004005u);
constexpr std::int32_t e_outofmemory = static_cast<std::int32_t>(0x8007000Eu);

using FrameTest = BackendTest;

TEST_F(FrameTest, BackendThatOnlyAnswersItsStateNeedsNoThread) {
    EXPECT_EQ(backend->state(), -1);
    EXPECT_EQ(backend->state_name(), "not_started");
    EXPECT_EQ(backend->authorization(), "allowed");
    backend->shutdown();
    backend.reset();
    EXPECT_THAT(world().apartment_log(), IsEmpty()) << "a worker was started";
    EXPECT_THAT(world().calls(), IsEmpty()) << "the platform was called";
    EXPECT_THAT(sink->events(), IsEmpty());
}

TEST_F(FrameTest, TasksRunInPostingOrderOnOneWorkerInTheMultithreadedApartment) {
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        const std::string entry = "not a uuid " + std::to_string(i);
        backend->start_scan({entry});
        expected.push_back("scan: ignoring malformed uuid '" + entry + "'");
    }
    ASSERT_TRUE(sink->wait_count("diagnostic", expected.size())) << ::testing::PrintToString(sink->lines());
    EXPECT_EQ(diagnostics(), expected);

    std::set<std::thread::id> threads;
    for (const auto& e : sink->events()) threads.insert(e.thread);
    ASSERT_EQ(threads.size(), 1u) << "events came from more than one thread";
    const auto worker = *threads.begin();
    EXPECT_NE(worker, std::this_thread::get_id());

    backend.reset();
    ASSERT_TRUE(vora::wait_for_closing(10s)) << "the teardown never ended";
    std::vector<winrt_sim::ApartmentEvent> log;
    for (const auto& entry : world().apartment_log())
        if (entry.thread == worker) log.push_back(entry);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].enter);
    EXPECT_EQ(log[0].model, static_cast<DWORD>(COINIT_MULTITHREADED));
    EXPECT_FALSE(log[1].enter);
}

TEST_F(FrameTest, WorkerIgnoresAnApartmentItCannotEnter) {
    world().fail_call("CoInitializeEx", static_cast<std::int32_t>(0x80010106u));  // RPC_E_CHANGED_MODE
    make_ready();
    backend.reset();
    ASSERT_TRUE(vora::wait_for_closing(10s)) << "the teardown never ended";
    for (const auto& entry : world().apartment_log())
        EXPECT_TRUE(entry.enter) << "left an apartment it never entered";
}

TEST_F(FrameTest, WhatATaskLeavesUnhandledIsReportedOnceAndTheNextTaskRuns) {
    struct Row {
        std::int32_t code;
        const wchar_t* message;
        std::string expected;
    };
    const Row rows[] = {
        {e_accessdenied, L"", "Bluetooth: platform 0x80070005: Access is denied."},
        {e_accessdenied, L"Bluetooth is blocked by policy", "Bluetooth: platform 0x80070005: Bluetooth is blocked by policy"},
        {e_outofmemory, L"", "Bluetooth: unexpected error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        restart();
        // The adapter's Low Energy check is left to the task boundary.
        world().fail_call("BluetoothAdapter.IsLowEnergySupported", row.code, row.message);
        backend->request_permission();
        ASSERT_TRUE(sink->wait_count("diagnostic", 1));
        make_ready();  // the next task runs, and asks again
        EXPECT_THAT(diagnostics(), ElementsAre(row.expected));
        EXPECT_THAT(states(), ElementsAre(2));
    }
}

TEST_F(FrameTest, ShutdownDuringATaskWaitsForItThenTearsDownAndDropsTheRest) {
    scan();
    hold_worker();
    backend->start_scan({"queued"});

    auto stopped = std::async(std::launch::async, [&] { backend->shutdown(); });
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "shutdown did not wait for the running task";
    release_worker();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);

    EXPECT_THAT(diagnostics(), ElementsAre("scan: ignoring malformed uuid 'hold'"));
    EXPECT_EQ(world().started_watchers(), 0u) << "teardown did not stop the watcher";
    EXPECT_EQ(world().attached_handlers(), 0);

    const auto events = sink->events().size();
    const auto calls = world().calls().size();
    const auto apartments = world().apartment_log().size();
    backend->start_scan({"late"});
    backend->request_permission();
    backend->connect("A1:B2:C3:D4:E5:F6");
    backend->shutdown();  // returns at once; it would also end a worker the late calls started
    EXPECT_EQ(sink->events().size(), events);
    EXPECT_EQ(world().calls().size(), calls);
    EXPECT_EQ(world().apartment_log().size(), apartments) << "a second worker ran";
}

TEST_F(FrameTest, ShutdownCancelsOperationsInFlightAndTheirContinuationsNeverRun) {
    world().hold_completions(true);
    backend->request_permission();
    ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().held().size() == 1; }));

    auto stopped = std::async(std::launch::async, [&] { backend->shutdown(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    const auto cancelled = world().cancelled();
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].site, "BluetoothAdapter.GetDefaultAsync");
    EXPECT_THAT(sink->events(), IsEmpty()) << "a continuation ran after teardown";
}

TEST_F(FrameTest, ShutdownGivesUpOnAnOperationThatNeverReportsBack) {
    // Without its completion handler the lookup can never leave the registry.
    world().fail_call("IAsyncOperation.Completed", e_fail);
    backend->request_permission();
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 1));
    EXPECT_THAT(diagnostics(), ElementsAre("Bluetooth unsupported: platform 0x80004005: Unspecified error"));
    EXPECT_EQ(backend->state_name(), "unsupported");

    auto stopped = std::async(std::launch::async, [&] { backend->shutdown(); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << "shutdown waited without limit";
}

TEST_F(FrameTest, CompletionThatArrivesAfterTheBackendIsGonePostsNothing) {
    world().hold_completions(true);
    backend->request_permission();
    ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().held().size() == 1; }));

    // Every platform thread is kept busy, so the cancellation that teardown
    // asks for can only be delivered once the backend has been destroyed.
    Gate gate;
    // Opened however the test ends: a platform thread left waiting on a gate
    // that goes out of scope would hang the whole suite.
    struct Opener {
        Gate& gate;
        ~Opener() { gate.open(); }
    } opener{gate};
    std::atomic<std::size_t> busy{0};
    std::vector<winrt::Windows::Foundation::IAsyncOperation<BluetoothAdapter>> blockers;
    do {
        std::set<std::uint64_t> before;
        for (const auto& op : world().held()) before.insert(op.id);
        blockers.push_back(BluetoothAdapter::GetDefaultAsync());
        blockers.back().Completed([&](const auto&, auto) {
            ++busy;
            gate.hold();
        });
        for (const auto& op : world().held()) {
            if (!before.count(op.id)) {
                ASSERT_TRUE(world().release(op.id));
            }
        }
        ASSERT_TRUE(eventually([&] { return busy == blockers.size(); }));
    } while (busy < world().pool_threads().size());

    auto stopped = std::async(std::launch::async, [&] { backend.reset(); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << "dropping the backend waited";
    // The teardown runs on the worker after the drop has returned.
    ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().cancelled().size() == 1; }))
        << "the teardown never cancelled the adapter lookup";
    gate.open();
    ASSERT_TRUE(world().drain());
    EXPECT_THAT(sink->events(), IsEmpty());
}

// ---- beside the Core -----------------------------------------------------------

TEST(PlatformErrorText, NamesTheCodeAndTheBestMessageAvailable) {
    struct Row {
        winrt::hresult_error error;
        std::string expected;
    };
    const Row rows[] = {
        {winrt::hresult_error(e_accessdenied, L"Radio is off"), "platform 0x80070005: Radio is off"},
        {winrt_sim::make_error(e_accessdenied, e_fail, L"stale information"), "platform 0x80070005: Access is denied."},
        {winrt::hresult_error(winrt::hresult(e_accessdenied)), "platform 0x80070005: Access is denied."},
        {winrt::hresult_error(e_fail, L"Broken \r\n"), "platform 0x80004005: Broken"},
        {winrt::hresult_error(e_fail, L"Ger\u00e4t"), "platform 0x80004005: Ger\xc3\xa4t"},
        {winrt::hresult_error(winrt::hresult(0x00000abc)), "platform 0x00000abc: "},
        {winrt::hresult_error(static_cast<std::int32_t>(0x8000000Bu), L"Out of bounds"),
         "platform 0x8000000b: Out of bounds"},
    };
    for (const auto& row : rows) EXPECT_EQ(vora::platform_error_text(row.error), row.expected);
}

TEST(Buffers, BytesSurviveTheRoundTripAndNoBufferGivesNoBytes) {
    winrt_sim::world().reset();
    const std::vector<std::uint8_t> bytes{0x00, 0x01, 0x7f, 0x80, 0xff};
    EXPECT_EQ(vora::bytes_from_buffer(vora::buffer_from_bytes(bytes)), bytes);
    EXPECT_EQ(winrt_sim::bytes_of(vora::buffer_from_bytes({})), std::vector<std::uint8_t>{});
    EXPECT_THAT(vora::bytes_from_buffer(nullptr), IsEmpty());
    EXPECT_THAT(vora::bytes_from_buffer(winrt_sim::make_buffer({})), IsEmpty());
}

class InFlightTest : public ::testing::Test {
protected:
    void SetUp() override {
        winrt_sim::world().reset();
        winrt_sim::world().hold_completions(true);
    }
    void TearDown() override { winrt_sim::world().reset(); }

    static IAsyncInfo started() { return BluetoothAdapter::GetDefaultAsync().as<IAsyncInfo>(); }
};

TEST_F(InFlightTest, KeysCountUpAndAreNeverReused) {
    vora::InFlight registry;
    EXPECT_EQ(registry.add(started()), 1u);
    EXPECT_EQ(registry.add(started()), 2u);
    registry.remove(2);
    registry.remove(7);  // unknown keys are ignored
    EXPECT_EQ(registry.add(started()), 3u);
    EXPECT_FALSE(registry.empty());
    registry.remove(1);
    registry.remove(3);
    EXPECT_TRUE(registry.empty());
}

TEST_F(InFlightTest, CancelAllAsksEveryOperationAndLeavesThemRegistered) {
    vora::InFlight registry;
    registry.add(started());
    registry.add(started());
    registry.cancel_all();
    EXPECT_EQ(winrt_sim::world().cancelled().size(), 2u);
    EXPECT_FALSE(registry.empty()) << "entries leave only when their handlers run";
}

TEST_F(InFlightTest, WaitIdleEndsAtTheLimitOrWhenTheLastOperationLeaves) {
    vora::InFlight registry;
    registry.wait_idle(std::chrono::nanoseconds::max());  // empty: returns at once

    const auto key = registry.add(started());
    registry.wait_idle(20ms);
    EXPECT_FALSE(registry.empty());

    auto idle = std::async(std::launch::async, [&] { registry.wait_idle(std::chrono::nanoseconds::max()); });
    EXPECT_EQ(idle.wait_for(50ms), std::future_status::timeout);
    registry.remove(key);
    EXPECT_EQ(idle.wait_for(10s), std::future_status::ready);
}

} // namespace
} // namespace vora_test
