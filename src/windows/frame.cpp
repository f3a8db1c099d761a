// The frame of the Core: its task queue and worker thread, shutdown and
// teardown, the adapter that brings platform completions and events back onto
// the worker, and the WinrtBackend facade the script layer talks to.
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

} // namespace

Core::Core(std::shared_ptr<Events> sink) : events(std::move(sink)) {}

// shutdown has joined the worker by now (the WinrtBackend destructor sees to
// it); queued tasks still held are destroyed without running.
Core::~Core() = default;

void Core::post(Task task) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // A dropped task dies with the parameter, after the lock is released.
        if (stopping) return;
        if (!worker.joinable()) worker = std::thread([this] { worker_loop(); });
        tasks.push_back(std::move(task));
    }
    queue_cv.notify_one();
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
}

void Core::shutdown() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // No worker: either none was ever needed, or an earlier call ended it.
        if (!worker.joinable()) return;
        stopping = true;
        ending = std::move(worker);
    }
    queue_cv.notify_one();
    ending.join();
    // What teardown cancelled leaves the registry as the platform reports
    // the cancellations; a platform that never does costs at most this long.
    in_flight->wait_idle(std::chrono::seconds(3));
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
    ~WinrtBackend() override { core->shutdown(); }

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
    return std::make_unique<WinrtBackend>(std::make_shared<Core>(std::move(events)));
}

} // namespace vora
