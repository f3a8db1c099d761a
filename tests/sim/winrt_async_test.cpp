// Asynchronous operations as the operating system runs them: where and when
// Completed handlers run, what GetResults throws in each state, held
// completions released, failed and cancelled in any order.
#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <winrt/Windows.Devices.Bluetooth.h>
#include <winrt/Windows.Foundation.h>
#include <winrt_sim/world.h>

namespace {

using namespace winrt::Windows::Foundation;
using winrt::Windows::Devices::Bluetooth::BluetoothAdapter;
using Operation = IAsyncOperation<BluetoothAdapter>;

// The cast is needed because an HRESULT is signed and this value does not fit a positive int32_t.
constexpr int32_t e_accessdenied = static_cast<int32_t>(0x80070005u);

class WinrtAsync : public ::testing::Test {
protected:
    // The world is shared by all tests in the process, so a hold or a pending operation left by an
    // earlier one has to go first.
    void SetUp() override { w.reset(); }
    void TearDown() override { ASSERT_TRUE(w.drain()); }

    // Records where and with which status the handler ran.
    struct Seen {
        // Handlers write from a pool thread while the test polls count(), so both take the lock.
        // The tests read runs directly only once the expected count is there.
        std::mutex mutex;
        std::vector<std::pair<std::thread::id, AsyncStatus>> runs;
        std::size_t count() {
            std::lock_guard<std::mutex> lock(mutex);
            return runs.size();
        }
    };
    // The handler keeps a reference to seen, so the Seen object must live until the operation has
    // finished.
    AsyncOperationCompletedHandler<BluetoothAdapter> recorder(Seen& seen) {
        return [&seen](Operation const&, AsyncStatus status) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.runs.emplace_back(std::this_thread::get_id(), status);
        };
    }
    // Leaves holding switched on. A test that later wants an operation to finish by itself has to
    // switch it off, and one that calls this again must first have finished the earlier operation,
    // since exactly one may be held.
    Operation held_operation() {
        w.hold_completions(true);
        auto op = BluetoothAdapter::GetDefaultAsync();
        EXPECT_EQ(w.held().size(), 1u);
        return op;
    }

    winrt_sim::World& w = winrt_sim::world();
};

TEST_F(WinrtAsync, HandlerRunsOnceOnThePoolOrInlineWhenAlreadyFinished) {
    Seen before;
    auto op = held_operation();
    op.Completed(recorder(before));
    // Switching the hold off does not finish what is already held; release_all still finds that
    // one operation.
    w.hold_completions(false);
    ASSERT_EQ(w.release_all(), 1u);
    ASSERT_TRUE(w.wait_until([&] { return before.count() == 1; }));
    // Once the pool is idle, a second run of the handler would have shown up in the count.
    ASSERT_TRUE(w.drain());
    EXPECT_EQ(before.count(), 1u);
    EXPECT_NE(before.runs[0].first, std::this_thread::get_id());
    EXPECT_TRUE(w.is_pool_thread(before.runs[0].first));
    EXPECT_EQ(before.runs[0].second, AsyncStatus::Completed);
    EXPECT_TRUE(op.GetResults());

    Seen after;
    auto finished = BluetoothAdapter::GetDefaultAsync();
    // Waiting for the status first makes sure the handler is set on a finished operation, which is
    // the inline case.
    ASSERT_TRUE(w.wait_until([&] { return finished.Status() == AsyncStatus::Completed; }));
    finished.Completed(recorder(after));
    ASSERT_EQ(after.count(), 1u) << "set after completion, the handler runs inside the setter";
    EXPECT_EQ(after.runs[0].first, std::this_thread::get_id());
}

TEST_F(WinrtAsync, CompletedMayBeSetOnlyOnce) {
    Seen seen;
    auto op = held_operation();
    op.Completed(recorder(seen));
    // The refused second handler must leave the first in place, and that one then runs exactly
    // once.
    EXPECT_THROW(op.Completed(recorder(seen)), winrt::hresult_illegal_delegate_assignment);
    ASSERT_EQ(w.release_all(), 1u);
    ASSERT_TRUE(w.wait_until([&] { return seen.count() == 1; }));
    ASSERT_TRUE(w.drain());
    EXPECT_EQ(seen.count(), 1u);
}

TEST_F(WinrtAsync, GetResultsAndErrorCodeInEveryState) {
    auto started = held_operation();
    EXPECT_EQ(started.Status(), AsyncStatus::Started);
    EXPECT_THROW(started.GetResults(), winrt::hresult_illegal_method_call);
    EXPECT_THROW(started.Close(), winrt::hresult_illegal_state_change);
    // Clears away the pending operation, because held_operation in the loop below expects to find
    // only its own.
    ASSERT_TRUE(w.cancel(w.held().at(0).id));

    struct Case {
        char const* what;
        std::function<void(winrt_sim::World&, std::uint64_t id)> finish;
        AsyncStatus status;
        int32_t error_code;
    };
    Case const cases[] = {
        {"released", [](auto& world, auto id) { world.release(id); }, AsyncStatus::Completed, 0},
        {"failed", [](auto& world, auto id) { world.fail(id, e_accessdenied, L"nope"); }, AsyncStatus::Error,
         e_accessdenied},
        {"cancelled by the system", [](auto& world, auto id) { world.cancel(id); }, AsyncStatus::Canceled, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        auto op = held_operation();
        op.Completed(recorder(seen));
        c.finish(w, w.held().at(0).id);
        ASSERT_TRUE(w.wait_until([&] { return seen.count() == 1; }));
        EXPECT_EQ(seen.runs[0].second, c.status);
        EXPECT_TRUE(w.is_pool_thread(seen.runs[0].first));
        EXPECT_EQ(op.Status(), c.status);
        EXPECT_EQ(op.ErrorCode(), c.error_code);
        if (c.status == AsyncStatus::Completed) {
            EXPECT_TRUE(op.GetResults());
        }
        if (c.status == AsyncStatus::Canceled) {
            EXPECT_THROW(op.GetResults(), winrt::hresult_illegal_method_call);
        }
        if (c.status == AsyncStatus::Error) {
            // The failure code comes back as the matching C++/WinRT exception type, and the text
            // given to fail arrives as its message. EXPECT_THROW could not look at the message, so
            // the try block does, and ADD_FAILURE covers a call that returns.
            try {
                op.GetResults();
                ADD_FAILURE() << "GetResults of a failed operation returned";
            } catch (winrt::hresult_access_denied const& e) {
                EXPECT_EQ(winrt::to_string(e.message()), "nope");
            }
        }
        // Close is allowed now that the operation has finished, while it threw in the started
        // state above. After it even Status throws.
        op.Close();
        EXPECT_THROW(op.Status(), winrt::hresult_illegal_method_call);
        EXPECT_TRUE(w.held().empty());
    }
    EXPECT_TRUE(w.cancelled().empty()) << "only the application's own Cancel calls are recorded";

    auto out_of_memory = held_operation();
    // C++/WinRT turns this code into std::bad_alloc, which does not derive from hresult_error, so
    // a handler for hresult_error alone would miss it.
    w.fail(w.held().at(0).id, static_cast<int32_t>(0x8007000Eu));
    ASSERT_TRUE(w.wait_until([&] { return out_of_memory.Status() == AsyncStatus::Error; }));
    EXPECT_THROW(out_of_memory.GetResults(), std::bad_alloc);
}

TEST_F(WinrtAsync, CancelOnlyAffectsAStartedOperationAndNeverThrows) {
    Seen seen;
    auto op = held_operation();
    op.Completed(recorder(seen));
    IAsyncInfo info = op.as<IAsyncInfo>();
    info.Cancel();
    // The second Cancel meets an operation that is no longer started and has no effect: the
    // handler runs once, and one cancellation is recorded.
    info.Cancel();
    ASSERT_TRUE(w.wait_until([&] { return seen.count() == 1; }));
    ASSERT_TRUE(w.drain());
    ASSERT_EQ(seen.count(), 1u);
    EXPECT_EQ(seen.runs[0].second, AsyncStatus::Canceled);
    EXPECT_NE(seen.runs[0].first, std::this_thread::get_id());
    EXPECT_TRUE(w.held().empty()) << "a cancelled operation is no longer held";
    ASSERT_EQ(w.cancelled().size(), 1u);
    EXPECT_EQ(w.cancelled()[0].site, "BluetoothAdapter.GetDefaultAsync");
    EXPECT_FALSE(w.release(1));

    // held_operation left the hold on, and the next operation has to finish by itself.
    w.hold_completions(false);
    auto done = BluetoothAdapter::GetDefaultAsync();
    ASSERT_TRUE(w.wait_until([&] { return done.Status() == AsyncStatus::Completed; }));
    // Cancelling too late changes nothing: the status stays Completed, and the list of
    // cancellations still has its one entry.
    done.Cancel();
    EXPECT_EQ(done.Status(), AsyncStatus::Completed);
    EXPECT_EQ(w.cancelled().size(), 1u);
}

TEST_F(WinrtAsync, HeldOperationsFinishInTheOrderTheTestChooses) {
    w.hold_completions(true);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<Operation> ops;
    for (int i = 0; i < 3; ++i) {
        ops.push_back(BluetoothAdapter::GetDefaultAsync());
        ops.back().Completed([&, i](Operation const&, AsyncStatus) {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
        });
    }
    // A copy taken before the first release, so the indexes below still name the same operations
    // while the world's own list shrinks.
    auto held = w.held();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].site, "BluetoothAdapter.GetDefaultAsync");
    for (int i : {2, 0, 1}) {
        ASSERT_TRUE(w.release(held[i].id));
        // Waits until this handler has run before the next operation is released. Otherwise two
        // pool threads could run handlers at once, and the order would be left to chance.
        ASSERT_TRUE(w.drain());
    }
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
}

TEST_F(WinrtAsync, ResetDropsHeldOperationsWithoutRunningTheirHandlers) {
    std::atomic<int> runs{0};
    auto op = held_operation();
    // The handler takes a copy of this pointer, and the weak one tells when that copy is
    // destroyed.
    auto keep = std::make_shared<int>(0);
    std::weak_ptr<int> captured = keep;
    op.Completed([&runs, keep](Operation const&, AsyncStatus) { ++runs; });
    keep.reset();
    // The test gives up its own references, first to the pointer and now to the operation. From
    // here only the world can keep the handler alive, so the expired pointer proves that reset let
    // go of it.
    op = nullptr;
    w.reset();
    ASSERT_TRUE(w.drain());
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(captured.expired()) << "the handler, and what it holds, is released";
}

} // namespace
