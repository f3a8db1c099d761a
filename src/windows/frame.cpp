// The frame of the Core: its task queue and worker thread, the closer that
// makes the platform calls which may block, stop, shutdown and teardown, the
// process-wide lifetimes of backends, and the WinrtBackend facade the script
// layer talks to.
#include <new>

#include <objbase.h>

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

// Everything of the backends that may still run: the backends alive, their
// threads, and the handlers the platform holds. The library's exit stops and
// waits on it; a thread's last step is to hand its own handle here, and the
// handles are joined later by whoever comes next (another thread's end, a
// wait, the exit), which takes no longer than the few instructions that
// thread still had to run.
class Lifetimes {
public:
    void add(const std::shared_ptr<Core>& core) {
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
        std::vector<std::weak_ptr<Core>> all;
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
            std::vector<std::weak_ptr<Core>>().swap(cores);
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
    std::vector<std::weak_ptr<Core>> cores;
    std::vector<std::thread> retired;
    std::int64_t threads = 0;
    std::int64_t handlers = 0;
    std::int64_t closes = 0;
    std::int64_t teardowns = 0;
};

// The thread that ends last leaves its handle for whoever comes next, and a
// host that drops its backends and never waits has nobody come: the end of
// the process (or of the library, when it is unloaded) joins what is left. A
// thread that has retired has only a few instructions still to run.
struct JoinAtExit {
    explicit JoinAtExit(Lifetimes& all) : all(all) {}
    JoinAtExit(const JoinAtExit&) = delete;
    JoinAtExit& operator=(const JoinAtExit&) = delete;
    ~JoinAtExit() { all.join_retired(); }
    Lifetimes& all;
};

// Never destroyed: handlers the platform releases during the process's exit
// still count themselves out, and a thread of a library kept loaded may still
// run then. It lives in static storage, not on the heap, so that an unloaded
// library leaves nothing allocated.
Lifetimes& lifetimes() {
    alignas(Lifetimes) static unsigned char storage[sizeof(Lifetimes)];
    static Lifetimes* const instance = new (storage) Lifetimes();
    // Made with the first backend, before any thread: statics made earlier,
    // the platform's among them, are destroyed after the join, so nothing a
    // thread used goes while it still runs.
    static const JoinAtExit join_at_exit(*instance);
    return *instance;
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
    try {
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (!closer_started) {
                start_thread(&Core::closer, &Core::closer_loop);
                closer_started = true;
            }
            closing.push_back(std::move(job));
        }
        lifetimes().close_handed_over();
        closing_cv.notify_all();
    } catch (...) {
        // No thread to make the calls: the objects are only released, which
        // closes them too, once the platform lets go of them.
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
        for (const auto& id : device_ids()) close_device(devices.at(id));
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
namespace {

using detail::Core;

// ---- the facade ----------------------------------------------------------------

class WinrtBackend final : public Backend {
public:
    explicit WinrtBackend(std::shared_ptr<Core> core) : core(std::move(core)) {}
    ~WinrtBackend() override { core->stop(); }

    std::int32_t state() const override { return core->script_state(); }
    std::string state_name() const override { return core->state_name(); }
    std::string authorization() const override { return core->authorization(); }

    void request_permission() override {
        Core* c = core.get();
        c->post([c] { c->request_permission(); });
    }
    void start_scan(const std::vector<std::string>& service_uuids) override {
        Core* c = core.get();
        c->post([c, service_uuids] { c->start_scan(service_uuids); });
    }
    void stop_scan() override {
        Core* c = core.get();
        c->post([c] { c->stop_scan(); });
    }
    void connect(const std::string& id) override {
        Core* c = core.get();
        c->post([c, id] { c->cmd_connect(id); });
    }
    void disconnect(const std::string& id) override {
        Core* c = core.get();
        c->post([c, id] { c->cmd_disconnect(id); });
    }
    void discover(const std::string& id) override {
        Core* c = core.get();
        c->post([c, id] { c->cmd_discover(id); });
    }
    void read(const std::string& id, const std::string& char_uuid, std::int32_t op_id) override {
        Core* c = core.get();
        c->post([c, id, char_uuid, op_id] { c->cmd_read(id, char_uuid, op_id); });
    }
    void write(const std::string& id, const std::string& char_uuid, const std::vector<std::uint8_t>& value,
               bool with_response, std::int32_t op_id) override {
        Core* c = core.get();
        c->post([c, id, char_uuid, value, with_response, op_id] {
            c->cmd_write(id, char_uuid, value, with_response, op_id);
        });
    }
    void subscribe(const std::string& id, const std::string& char_uuid, bool enable, std::int32_t op_id) override {
        Core* c = core.get();
        c->post([c, id, char_uuid, enable, op_id] { c->cmd_subscribe(id, char_uuid, enable, op_id); });
    }

    void shutdown() override { core->shutdown(); }

private:
    std::shared_ptr<Core> core;
};

} // namespace

std::unique_ptr<Backend> make_backend(std::shared_ptr<Events> events) {
    auto core = std::make_shared<Core>(std::move(events));
    detail::lifetimes().add(core);
    return std::make_unique<WinrtBackend>(std::move(core));
}

bool stop_all_backends(std::chrono::milliseconds limit) { return detail::lifetimes().stop_all(limit); }

bool wait_for_closing(std::chrono::milliseconds limit) { return detail::lifetimes().wait_for_closing(limit); }

} // namespace vora
