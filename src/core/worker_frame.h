// The frame a backend's Core runs in: one worker thread, started by the first
// task posted, that alone runs the Core's tasks; stop() makes it end in the
// background and shutdown() waits for that end. The Core says how its worker
// waits for work (worker_loop) and how it is woken (wake); the thread's start,
// its hand-over to the lifetimes and the flags that stop it are here.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/events.h"
#include "core/lifetimes.h"

namespace vora::detail {

using Task = std::function<void()>;

class WorkerFrame : public Stoppable {
public:
    WorkerFrame(const WorkerFrame&) = delete;
    WorkerFrame& operator=(const WorkerFrame&) = delete;

    // Queues a task for the worker, which the first task starts. Once
    // stopping, a task is dropped unrun.
    void post(Task task);
    // Sets `stopping` and returns: the worker ends in the background.
    void stop() override;
    // stop(), then waits for the worker to have ended.
    void shutdown();

protected:
    WorkerFrame() = default;
    ~WorkerFrame() = default;

    // The Core itself, which its worker holds alive to its last step.
    virtual std::shared_ptr<WorkerFrame> frame_owner() = 0;
    // What the worker needs before it starts; under queue_mutex, once.
    virtual void before_worker() {}
    // The worker's life: run the tasks until `stopping`, then end what the
    // Core started. It returns once the Core has let everything go.
    virtual void worker_loop() = 0;
    // Wakes a worker waiting for work; called after a post and a stop,
    // outside queue_mutex.
    virtual void wake() noexcept = 0;

    // Runs one task; what it leaves unhandled is reported through `events`,
    // and a failing report is swallowed too, so that the worker carries on.
    static void run_guarded(const Task& task, Events& events) noexcept;

    std::mutex queue_mutex;
    std::deque<Task> tasks;  // under queue_mutex
    bool stopping = false;   // under queue_mutex

private:
    void start_worker();

    std::condition_variable done_cv;
    std::thread worker;
    bool worker_started = false;
    bool worker_done = false;
    bool shut_down = false;
};

} // namespace vora::detail
