#include "core/worker_frame.h"

#include <utility>

namespace vora::detail {

void WorkerFrame::post(Task task) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // A dropped task dies with the parameter, after the lock is released.
        if (stopping) return;
        if (!worker_started) {
            before_worker();
            start_worker();
            worker_started = true;
        }
        tasks.push_back(std::move(task));
    }
    wake();
}

void WorkerFrame::start_worker() {
    lifetimes().thread_started();
    try {
        worker = std::thread([self = frame_owner()]() mutable {
            self->worker_loop();
            std::thread own;
            {
                std::lock_guard<std::mutex> lock(self->queue_mutex);
                own = std::move(self->worker);
                self->worker_done = true;
            }
            self->done_cv.notify_all();
            self.reset();  // may destroy the Core, here on its own thread
            lifetimes().retire(std::move(own), true);
        });
    } catch (...) {
        lifetimes().thread_not_started();
        throw;
    }
}

void WorkerFrame::stop() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (stopping) return;
        // Set also when no worker ever ran, so that none starts afterwards.
        stopping = true;
        if (worker_started) lifetimes().teardown_started();
    }
    wake();
}

void WorkerFrame::shutdown() {
    stop();
    std::unique_lock<std::mutex> lock(queue_mutex);
    if (shut_down) return;
    shut_down = true;
    // A worker makes no call that blocks beyond the bounded end of its
    // teardown.
    done_cv.wait(lock, [this] { return !worker_started || worker_done; });
}

void WorkerFrame::run_guarded(const Task& task, Events& events) noexcept {
    try {
        try {
            task();
        } catch (...) {
            events.diagnostic("Bluetooth: unexpected error");
        }
    } catch (...) {
    }
}

} // namespace vora::detail
