// The process-wide lifetimes of backends: the backends alive, their
// threads, the handlers of theirs a platform holds, the closes handed to a
// background thread and the teardowns under way. The library's exit stops
// every backend and waits on them; a thread's last step is to hand its own
// handle here, and the handles are joined later by whoever comes next (another
// thread's end, a wait, the exit).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vora::detail {

// What the lifetimes ask of a backend's Core: to stop, at once, leaving its
// threads to end in the background.
class Stoppable {
public:
    virtual void stop() = 0;

protected:
    ~Stoppable() = default;
};

// Everything of the backends that may still run: the backends alive, their
// threads, and the handlers the platform holds. The library's exit stops and
// waits on it; a thread's last step is to hand its own handle here, and the
// handles are joined later by whoever comes next (another thread's end, a
// wait, the exit), which takes no longer than the few instructions that
// thread still had to run.
class Lifetimes {
public:
    void add(const std::shared_ptr<Stoppable>& core) {
        std::lock_guard<std::mutex> lock(mutex);
        cores.erase(std::remove_if(cores.begin(), cores.end(), [](const auto& c) { return c.expired(); }),
                    cores.end());
        cores.push_back(core);
    }

    void thread_started() {
        std::lock_guard<std::mutex> lock(mutex);
        ++threads;
    }
    // For a thread that could not be started after all.
    void thread_not_started() { end([this] { --threads; }); }
    void retire(std::thread own, bool teardown_over) {
        std::vector<std::thread> earlier;
        {
            std::lock_guard<std::mutex> lock(mutex);
            earlier.swap(retired);
            retired.push_back(std::move(own));
            --threads;
            if (teardown_over) --teardowns;
        }
        cv.notify_all();
        for (auto& thread : earlier) thread.join();
    }

    void teardown_started() {
        std::lock_guard<std::mutex> lock(mutex);
        ++teardowns;
    }
    void close_handed_over() {
        std::lock_guard<std::mutex> lock(mutex);
        ++closes;
    }
    void close_made() { end([this] { --closes; }); }

    void handler_made() noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        ++handlers;
    }
    void handler_gone() noexcept { end([this] { --handlers; }); }

    bool stop_all(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<std::weak_ptr<Stoppable>> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all = cores;
        }
        for (const auto& weak : all)
            if (const auto core = weak.lock()) core->stop();
        const bool quiet = wait_until(deadline, [this] { return threads == 0 && handlers == 0; });
        if (quiet) {
            // Nothing runs any more; the bookkeeping goes too, so that a
            // library unloaded now leaves no memory behind.
            std::lock_guard<std::mutex> lock(mutex);
            std::vector<std::weak_ptr<Stoppable>>().swap(cores);
        }
        return quiet;
    }

    bool wait_for_closing(std::chrono::milliseconds limit) {
        return wait_until(std::chrono::steady_clock::now() + limit,
                          [this] { return closes == 0 && teardowns == 0; });
    }

    // The threads that have ended and wait for someone to join them.
    void join_retired() {
        std::vector<std::thread> ended;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended.swap(retired);
        }
        for (auto& thread : ended) thread.join();
    }

private:
    template <class Change>
    void end(Change change) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change();
        }
        cv.notify_all();
    }

    // Waits for `quiet`, then joins the threads that have ended.
    template <class Quiet>
    bool wait_until(std::chrono::steady_clock::time_point deadline, Quiet quiet) {
        std::vector<std::thread> ended;
        bool reached;
        {
            std::unique_lock<std::mutex> lock(mutex);
            reached = cv.wait_until(lock, deadline, quiet);
            ended.swap(retired);
        }
        for (auto& thread : ended) thread.join();
        return reached;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::weak_ptr<Stoppable>> cores;
    std::vector<std::thread> retired;
    std::int64_t threads = 0;
    std::int64_t handlers = 0;
    std::int64_t closes = 0;
    std::int64_t teardowns = 0;
};

Lifetimes& lifetimes();

} // namespace vora::detail
