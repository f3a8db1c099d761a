// The frame of the Core: its task queue and worker thread, the closer that
// makes the platform calls which may block, stop, shutdown and teardown, and
// the backend the script layer talks to.
#include <new>

#include <objbase.h>

#include "core/lifetimes.h"
#include "core/queued_backend.h"
#include "windows/core.h"

namespace vora::detail {

namespace {

// Runs one task with the boundary that reports whatever the task's own code
// left unhandled. What the task changed before failing stays changed.
void run_task(const Task& task, Events& events) {
    try {
        try {
            task();
        } catch (const winrt::hresult_error& error) {
            events.diagnostic("Bluetooth: " + platform_error_text(error));
        } catch (...) {
            events.diagnostic("Bluetooth: unexpected error");
        }
    } catch (...) {
        // Reporting failed too (a throwing sink, memory gone): the worker
        // must still carry on with the next task.
    }
}

// Each step is attempted even when an earlier one failed, so that a failure
// cannot leave handlers attached or operations uncancelled.
template <class Step>
void attempt(Step step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

// Closes every service and empties the list; one service that fails to
// close must not keep the others open.
void close_services(std::vector<gatt::GattDeviceService>& services) {
    for (auto& service : services) {
        try {
            service.Close();
        } catch (...) {
        }
    }
    services.clear();
}

} // namespace

HandlerTicket::HandlerTicket() noexcept { lifetimes().handler_made(); }
HandlerTicket::HandlerTicket(const HandlerTicket&) noexcept { lifetimes().handler_made(); }
HandlerTicket::~HandlerTicket() { lifetimes().handler_gone(); }

Core::Core(std::shared_ptr<Events> sink) : events(std::move(sink)) {}

// The Core's threads hold it alive, so both have ended by now; queued tasks
// still held are destroyed without running.
Core::~Core() = default;

void Core::post(Task task) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // A dropped task dies with the parameter, after the lock is released.
        if (stopping) return;
        if (!worker_started) {
            start_thread(&Core::worker, &Core::worker_loop);
            worker_started = true;
        }
        tasks.push_back(std::move(task));
    }
    queue_cv.notify_one();
}

void Core::start_thread(std::thread Core::*slot, void (Core::*body)()) {
    lifetimes().thread_started();
    try {
        this->*slot = std::thread([self = shared_from_this(), slot, body]() mutable {
            ((*self).*body)();
            std::thread own;
            bool teardown_over = false;
            {
                std::lock_guard<std::mutex> lock(self->queue_mutex);
                own = std::move((*self).*slot);
                teardown_over = --self->threads_running == 0;
            }
            self.reset();  // may destroy the Core, here on its own thread
            lifetimes().retire(std::move(own), teardown_over);
        });
    } catch (...) {
        lifetimes().thread_not_started();
        throw;
    }
    ++threads_running;
}

void Core::worker_loop() {
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            queue_cv.wait(lock, [this] { return stopping || !tasks.empty(); });
            if (stopping) break;  // stopping wins over waiting tasks
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        run_task(task, *events);
    }
    // Posts are dropped once stopping is set, so nothing joins the queue any
    // more. Its tasks die here, unrun and unlocked. (An empty deque still
    // allocates, which is why this one is not made for every task.)
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        dropped.swap(tasks);
    }
    dropped.clear();
    teardown();
    // Only a successful entry (S_FALSE included) is ours to leave; after
    // RPC_E_CHANGED_MODE the thread stays in the apartment someone else chose.
    if (SUCCEEDED(apartment)) CoUninitialize();
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        worker_done = true;  // nothing is handed to the closer any more
    }
    closing_cv.notify_all();
}

void Core::closer_loop() {
    // Its own apartment: the worker's may be gone before the last close.
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
        Task job;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            closing_cv.wait(lock, [this] { return (worker_done && sessions_awaited == 0) || !closing.empty(); });
            if (closing.empty()) break;
            job = std::move(closing.front());
            closing.pop_front();
        }
        attempt([&job] { job(); });
        job = nullptr;  // the objects it closed go now, not with the next one
        lifetimes().close_made();
    }
    if (SUCCEEDED(apartment)) CoUninitialize();
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        closer_done = true;
    }
    closing_cv.notify_all();
}

void Core::hand_over(Task job) noexcept {
    // Counted before it is queued: once the lock is released the closer may
    // make the call and count it made, and a count that went below zero and
    // back would let a wait for the closes end while this one still runs.
    lifetimes().close_handed_over();
    try {
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (!closer_started) {
                start_thread(&Core::closer, &Core::closer_loop);
                closer_started = true;
            }
            closing.push_back(std::move(job));
        }
        closing_cv.notify_all();
    } catch (...) {
        // No thread to make the calls: the objects are only released, which
        // closes them too, once the platform lets go of them.
        lifetimes().close_made();
    }
}

void Core::close_services_later(std::vector<gatt::GattDeviceService>& services) {
    if (services.empty()) return;
    hand_over([closed = std::move(services)]() mutable { close_services(closed); });
    services.clear();
}

void Core::close_session_later(gatt::GattSession session) noexcept {
    if (!session) return;
    try {
        hand_over([session = std::move(session)]() mutable {
            attempt([&session] { session.Close(); });
            session = nullptr;
        });
    } catch (...) {
        // No memory for the job: the session is only released.
    }
}

Core::AwaitedSession::AwaitedSession(const std::shared_ptr<Core>& core) : owner(core) {
    std::lock_guard<std::mutex> lock(core->queue_mutex);
    ++core->sessions_awaited;
}

Core::AwaitedSession::~AwaitedSession() {
    const auto core = owner.lock();
    if (!core) return;
    {
        std::lock_guard<std::mutex> lock(core->queue_mutex);
        --core->sessions_awaited;
    }
    core->closing_cv.notify_all();
}

void Core::stop() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (stopping) return;
        // Set also when no worker ever ran, so that none starts afterwards.
        stopping = true;
        if (worker_started) lifetimes().teardown_started();
    }
    queue_cv.notify_one();
}

void Core::shutdown() {
    stop();
    std::unique_lock<std::mutex> lock(queue_mutex);
    if (shut_down) return;
    shut_down = true;
    // The worker makes no call that can block, so it ends without a limit
    // being needed: after its task, the queue dropped, and teardown.
    closing_cv.wait(lock, [this] { return !worker_started || worker_done; });
    // What teardown closed and cancelled ends as the platform gets to it; a
    // platform that never does costs at most this long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    closing_cv.wait_until(lock, deadline, [this] { return !closer_started || closer_done; });
    lock.unlock();
    in_flight->wait_idle(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
}

void Core::teardown() {
    attempt([this] { stop_watcher(); });
    attempt([this] {
        for (const auto& id : record_ids(devices)) close_device(devices.at(id));
    });
    attempt([this] { devices.clear(); });
    attempt([this] {
        radio_reg.revoke();
        radio = nullptr;
        adapter = nullptr;
    });
    attempt([this] { in_flight->cancel_all(); });
}

} // namespace vora::detail

namespace vora {

std::unique_ptr<Backend> make_backend(std::shared_ptr<Events> events) {
    return make_queued_backend<detail::Core>(std::move(events));
}

} // namespace vora
