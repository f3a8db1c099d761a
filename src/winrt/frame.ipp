// The frame of the Core: its task queue and worker thread, shutdown and
// teardown, the adapter that brings platform completions and events back onto
// the worker, and the WinrtBackend facade the script layer talks to.
#include <objbase.h>

namespace vora {
namespace {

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

// Each step is attempted even when an earlier one failed, so that a failure
// cannot leave handlers attached or operations uncancelled.
template <class Step>
void attempt(Step step) noexcept {
    try {
        step();
    } catch (...) {
    }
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

// The outcome of one asynchronous operation, fetched on the platform thread
// that completed it.
template <class T>
void fetch_outcome(const wf::IAsyncOperation<T>& operation, wf::AsyncStatus status, std::optional<T>& result,
                   std::string& failure) {
    try {
        if (status == wf::AsyncStatus::Completed) {
            result = operation.GetResults();
        } else if (status == wf::AsyncStatus::Canceled) {
            failure = "cancelled";
        } else {
            operation.GetResults();  // raises the operation's failure
            failure = "failed";
        }
    } catch (const winrt::hresult_error& error) {
        result.reset();
        failure = platform_error_text(error);
    } catch (...) {
        result.reset();
        failure = "failed";
    }
}

template <class T, class Continuation>
void Core::then(wf::IAsyncOperation<T> operation, Continuation continuation) {
    std::weak_ptr<Core> weak = weak_from_this();
    std::shared_ptr<InFlight> registry = in_flight;
    const std::uint64_t key = registry->add(operation.template as<wf::IAsyncInfo>());
    operation.Completed(wf::AsyncOperationCompletedHandler<T>(
        [weak, registry, key, continuation](const wf::IAsyncOperation<T>& done, wf::AsyncStatus status) {
            try {
                std::optional<T> result;
                std::string failure;
                fetch_outcome(done, status, result, failure);
                if (const auto core = weak.lock()) {
                    Core* self = core.get();
                    self->post([continuation, result, failure]() mutable { continuation(std::move(result), failure); });
                }
                // Only after the post: once the operation has left the
                // registry, its handler will post nothing more.
                registry->remove(key);
            } catch (...) {
                // The platform ignores a failing handler; the operation stays
                // registered until shutdown stops waiting for it.
            }
        }));
}

template <class Sender, class Args, class Read, class Act>
wf::TypedEventHandler<Sender, Args> Core::event_handler(Read read, Act act) {
    // Events can come by the hundred thousand a second: each task shares the
    // one copy of what identifies the subject (a device id, a UUID text) and
    // takes the values it was read into, rather than copying either.
    auto shared_act = std::make_shared<const Act>(std::move(act));
    return wf::TypedEventHandler<Sender, Args>(
        [weak = weak_from_this(), read, shared_act](const Sender& sender, const Args& args) {
            try {
                auto values = read(sender, args);
                if (const auto core = weak.lock()) {
                    Core* self = core.get();
                    self->post([shared_act, values = std::move(values)]() { (*shared_act)(values); });
                }
            } catch (...) {
                // Unreadable events are dropped; nothing reaches the platform.
            }
        });
}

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
