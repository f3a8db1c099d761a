// The shared fixture of the backend suite: a fresh simulated world, a
// recording sink and one backend per test, plus the few moves most tests
// make (bring the adapter up, scan, advertise, wait for the worker).
//
// Every test ends with the backend destroyed, waits for its teardown in the
// background, and checks that nothing it attached to the platform was left
// behind and that its threads left their apartments.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <winrt_sim/world.h>

#include "core/backend.h"
#include "recording_events.h"

namespace vora_test {

using namespace std::chrono_literals;

// Polls `condition` every millisecond until it holds or `bound` has passed.
// For state nothing signals, such as the backend's getters.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Holds whichever thread calls hold() until the test opens it; used from a
// sink observer to keep the worker inside one task.
class Gate {
public:
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    bool wait_entered(std::chrono::milliseconds bound = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [this] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

class BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        world().reset();
        sink = std::make_shared<RecordingEvents>();
        gate = std::make_shared<Gate>();
        sink->observer = [gate = gate](const Event& e) {
            if (e.kind == "diagnostic" && e.text == hold_text) gate->hold();
        };
        backend = vora::make_backend(sink);
    }

    void TearDown() override {
        gate->open();  // a failed test may have left the worker held
        backend.reset();
        EXPECT_TRUE(vora::wait_for_closing(10s)) << "the teardown never ended";
        EXPECT_EQ(world().attached_handlers(), 0) << "a handler outlived the backend";
        EXPECT_EQ(world().orphaned_handlers(), 0) << "a handler was never revoked";
        EXPECT_EQ(world().apartments_open(), 0) << "the worker did not leave its apartment";
    }

    // A new world, sink and backend in the middle of a test, for tables
    // whose rows each need a fresh start.
    void restart() {
        TearDown();
        SetUp();
    }

    static winrt_sim::World& world() { return winrt_sim::world(); }

    // The default world has an adapter with its radio on: ask for it and wait
    // until the backend announces it ready.
    void make_ready() {
        const auto ready = [](const std::vector<Event>& all) {
            std::size_t n = 0;
            for (const auto& e : all) n += e.kind == "adapter_state_changed" && e.number == 2;
            return n;
        };
        const auto before = ready(sink->events());
        backend->request_permission();
        ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) { return ready(all) > before; }))
            << "the adapter never became ready";
    }

    // Ready, scanning with `filter`, and the watcher running.
    void scan(const std::vector<std::string>& filter = {}) {
        make_ready();
        backend->start_scan(filter);
        ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().started_watchers() == 1; }))
            << "the watcher never started";
    }

    // One advertisement, received by the running watcher.
    static void advertise(const winrt_sim::Advertisement& advertisement) {
        ASSERT_EQ(world().advertise(advertisement), 1u) << "no watcher was running";
    }

    // Keeps the worker inside a task (a scan start whose one entry is
    // malformed, so that it changes nothing) until release_worker(). Tests
    // that set their own sink observer lose this.
    void hold_worker() {
        backend->start_scan({"hold"});
        ASSERT_TRUE(gate->wait_entered()) << "the worker never got to the held task";
    }
    void release_worker() { gate->open(); }

    // Returns once the worker has handled everything the world delivered so
    // far: the pool is drained, then a connect with an id that is no device
    // id is queued behind the posted tasks, and its answer awaited. That
    // answer comes at once and changes nothing else.
    void sync() {
        ASSERT_TRUE(world().drain());
        const std::string marker = "sync " + std::to_string(++syncs);
        backend->connect(marker);
        ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) {
            for (const auto& e : all)
                if (e.kind == "connection_changed" && e.id == marker) return true;
            return false;
        })) << "the worker is stuck";
        ASSERT_TRUE(vora::wait_for_closing(10s)) << "a close or stop never returned";
    }

    // The device_found events so far, all of them or those of one id.
    std::vector<Event> found(const std::string& id = "") const {
        std::vector<Event> out;
        for (auto& e : sink->of_kind("device_found"))
            if (id.empty() || e.id == id) out.push_back(e);
        return out;
    }

    // The diagnostic texts so far, in order.
    std::vector<std::string> diagnostics() const {
        std::vector<std::string> out;
        for (auto& e : sink->of_kind("diagnostic")) out.push_back(e.text);
        return out;
    }

    // The adapter_state_changed values so far, in order.
    std::vector<std::int32_t> states() const {
        std::vector<std::int32_t> out;
        for (auto& e : sink->of_kind("adapter_state_changed")) out.push_back(e.number);
        return out;
    }

    std::shared_ptr<RecordingEvents> sink;
    std::unique_ptr<vora::Backend> backend;
    int syncs = 0;

private:
    static constexpr const char* hold_text = "scan: ignoring malformed uuid 'hold'";
    std::shared_ptr<Gate> gate;
};

} // namespace vora_test
