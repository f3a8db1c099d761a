// The Windows backend's Core: all Bluetooth state of one backend, its task
// queue and its worker thread. Private to the backend: each file of this
// folder defines the members of one concern (frame, adapter, scan, registry,
// connect, discovery, gatt_ops). Nothing outside src/windows includes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <winrt/base.h>
#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.Foundation.Collections.h>
#include <winrt/Windows.Devices.Bluetooth.h>
#include <winrt/Windows.Devices.Bluetooth.Advertisement.h>
#include <winrt/Windows.Devices.Bluetooth.GenericAttributeProfile.h>
#include <winrt/Windows.Devices.Radios.h>
#include <winrt/Windows.Storage.Streams.h>

#include "core/backend.h"
#include "core/events.h"
#include "core/adapter_state.h"
#include "core/ids.h"
#include "core/lifetimes.h"
#include "core/pending_ops.h"
#include "core/records.h"
#include "core/registry.h"
#include "windows/advertisement.h"
#include "windows/platform.h"

namespace vora::detail {

namespace wf = winrt::Windows::Foundation;
namespace bt = winrt::Windows::Devices::Bluetooth;
namespace btadv = winrt::Windows::Devices::Bluetooth::Advertisement;
namespace gatt = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace radios = winrt::Windows::Devices::Radios;

using Task = std::function<void()>;

// ---- device registry -------------------------------------------------------

// A characteristic the script subscribed to: the handler that delivers its
// values, the enables whose descriptor writes have not answered yet, and
// whether one of them succeeded. A failed enable ends the subscription only
// when none succeeded and none is still on its way.
struct Subscription {
    Registration registration;
    std::set<std::int32_t> unanswered;
    bool confirmed = false;
};

struct Device {
    std::int32_t stage = unseen;
    std::uint64_t generation = 0;
    std::uint64_t address = 0;
    bt::BluetoothLEDevice device{nullptr};
    gatt::GattSession session{nullptr};
    Registration status_reg;
    Registration services_changed_reg;
    Registration session_reg;
    std::vector<gatt::GattDeviceService> services;
    std::vector<std::pair<gatt::GattCharacteristic, std::size_t>> characteristics;
    std::vector<ServiceInfo> service_list;
    bool discovered = false;
    bool fetching = false;
    bool report_pending = false;
    PendingOps pending_ops;
    std::map<std::string, Subscription> subscriptions;  // by characteristic UUID text
    bool changed_while_fetching = false;  // the device changed its services during the running fetch
};

// The characteristic an operation found, with the properties read on it.
struct OpCharacteristic {
    gatt::GattCharacteristic object{nullptr};
    gatt::GattCharacteristicProperties properties{};
};

using AcceptedOp = Accepted<OpCharacteristic>;

// ---- handlers the platform holds --------------------------------------------

// Counts, process-wide, one handler of this library that the platform holds:
// while any lives, the platform may still run code of the library, and the
// library must not be unloaded (see stop_all_backends).
class HandlerTicket {
public:
    HandlerTicket() noexcept;
    HandlerTicket(const HandlerTicket&) noexcept;
    HandlerTicket& operator=(const HandlerTicket&) noexcept { return *this; }
    ~HandlerTicket();
};

// A handler with its ticket. The ticket is the first member, so it is the
// last one destroyed: the count drops only once the handler's own parts are
// gone.
template <class Handler>
struct Counted {
    HandlerTicket ticket;
    Handler handler;

    template <class... Args>
    void operator()(const Args&... args) const {
        handler(args...);
    }
};

template <class Handler>
Counted<Handler> counted(Handler handler) {
    return Counted<Handler>{HandlerTicket(), std::move(handler)};
}

// ---- the Core --------------------------------------------------------------

class Core final : public std::enable_shared_from_this<Core>, public Stoppable {
public:
    explicit Core(std::shared_ptr<Events> sink);
    ~Core();

    // frame (worker, queue, closer, stop and shutdown)
    void post(Task task);
    // Sets `stopping` and returns: the worker ends in the background.
    void stop() override;
    // stop(), then waits for the worker, and up to 3 s for the closes and the
    // operations in flight.
    void shutdown();

    // adapter and radio state
    const AdapterStateCell& state() const { return adapter_state; }
    void request_permission();
    void ensure_adapter();
    void set_state(AdapterState next);

    // scanning
    void start_scan(const std::vector<std::string>& uuids);
    void stop_scan();
    void reconcile_watcher();
    void stop_watcher();

    // connections
    void cmd_connect(const std::string& id);
    void cmd_disconnect(const std::string& id);
    void drop_device(const std::string& id, const std::string& reason);

    // discovery
    void cmd_discover(const std::string& id);
    void fetch_services(const std::string& id);

    // characteristic operations
    void cmd_read(const std::string& id, const std::string& uuid, std::int32_t op_id);
    void cmd_write(const std::string& id, const std::string& uuid, const std::vector<std::uint8_t>& bytes,
                   bool with_response, std::int32_t op_id);
    void cmd_subscribe(const std::string& id, const std::string& uuid, bool enable, std::int32_t op_id);

private:
    // frame
    void worker_loop();
    void teardown();
    void closer_loop();
    // Starts a thread of this Core into `slot` (queue_mutex held). The thread
    // keeps the Core alive until `body` returns; then it hands its own handle
    // to the process-wide lifetimes, its very last step.
    void start_thread(std::thread Core::*slot, void (Core::*body)());
    // Platform calls that may block for long (Close, a watcher's Stop) are
    // not the worker's to wait on: the closer makes them, one after another
    // in the order handed over. `job` owns the objects it closes.
    void hand_over(Task job) noexcept;
    // Hands the services' Close calls over and empties the list.
    void close_services_later(std::vector<gatt::GattDeviceService>& services);
    // Hands one session's Close over; from any thread.
    void close_session_later(gatt::GattSession session) noexcept;
    // Held for a session on its way: while any is, the closer stays, so that
    // a session arriving after the worker has ended still gets closed.
    struct AwaitedSession {
        explicit AwaitedSession(const std::shared_ptr<Core>& core);
        AwaitedSession(const AwaitedSession&) = delete;
        AwaitedSession& operator=(const AwaitedSession&) = delete;
        ~AwaitedSession();
        std::weak_ptr<Core> owner;
    };

    // Attaches a completion handler to `operation` whose outcome reaches
    // `continuation(std::optional<T> result, const std::string& failure)` as a
    // task on the worker. Called on the worker right after starting the
    // operation; a failure to attach is raised to the caller.
    template <class T, class Continuation>
    void then(wf::IAsyncOperation<T> operation, Continuation continuation);
    // As above; a result that never reaches the continuation (the Core gone
    // or stopping, its task dropped unrun) goes to `unclaimed(T)` instead,
    // on whichever thread lets it go. `unclaimed` must not throw.
    template <class T, class Continuation, class Unclaimed>
    void then(wf::IAsyncOperation<T> operation, Continuation continuation, Unclaimed unclaimed);

    // Builds a platform event handler: on the platform thread `read(sender,
    // args)` turns the event into plain values (a throw drops the event); the
    // values then travel as a task to the worker, where `act(values)` runs.
    template <class Sender, class Args, class Read, class Act>
    wf::TypedEventHandler<Sender, Args> event_handler(Read read, Act act);

    // adapter and radio state
    void on_adapter_result(std::optional<bt::BluetoothAdapter> adapter, const std::string& failure);
    void on_radio_result(std::optional<radios::Radio> radio, const std::string& failure);
    void assume_radio_on(const std::string& detail);

    // scanning
    void start_watcher();
    void on_advertisement(std::uint64_t g, const AdvertisementRecord& record);
    bool in_use(std::uint64_t address) const;
    void report_device(const std::string& id, SeenDevice& device);
    void on_watcher_stopped(std::uint64_t g, bt::BluetoothError error);

    // connections
    // The fields the steps every backend shares work on (core/registry.h).
    Registry<Device> registry() { return {*events, adapter_state, devices, pending_connects, next_generation}; }
    void open_device(const std::string& id);
    void on_device_result(const std::string& id, std::uint64_t generation, bool known,
                          std::optional<bt::BluetoothLEDevice> device, const std::string& failure);
    void open_session(const std::string& id, std::uint64_t generation, const bt::BluetoothLEDevice& device);
    void on_session_result(const std::string& id, std::uint64_t generation,
                           std::optional<gatt::GattSession> session, const std::string& failure);
    void on_status_changed(const std::string& id, std::uint64_t generation, std::int32_t status);
    void mark_connected(const std::string& id);
    void close_device(Device& record);

    // discovery
    struct Walk {
        std::uint64_t remaining = 0;
        std::vector<gatt::GattDeviceService> services;
        std::vector<std::vector<gatt::GattCharacteristic>> characteristics;
        std::string failure;  // set when a service cannot even be named; the walk then fails
    };
    void on_services_result(const std::string& id, std::uint64_t generation,
                            std::optional<gatt::GattDeviceServicesResult> result, const std::string& failure);
    void fetch_characteristics(const std::string& id, std::uint64_t generation,
                               const std::vector<gatt::GattDeviceService>& services);
    void on_characteristics_result(const std::string& id, std::uint64_t generation, const std::shared_ptr<Walk>& walk,
                                   std::size_t index, std::optional<gatt::GattCharacteristicsResult> result,
                                   const std::string& failure);
    void service_failed(const std::string& id, Walk& walk, std::size_t index, const std::string& failure);
    void finish_discovery(const std::string& id, const std::shared_ptr<Walk>& walk);
    void fail_discovery(const std::string& id, const std::string& failure);
    void on_services_changed(const std::string& id, std::uint64_t generation);
    bool restart_if_changed(const std::string& id, std::vector<gatt::GattDeviceService>& services);

    // characteristic operations
    std::optional<AcceptedOp> accept_op(const std::string& id, const std::string& uuid, std::int32_t op_id,
                                        gatt::GattCharacteristicProperties needed);
    // The attachment of the handler that delivers a characteristic's values.
    Registration value_registration(const std::string& id, std::uint64_t generation,
                                    const gatt::GattCharacteristic& characteristic, const std::string& char_uuid);
    void carry_subscriptions(const std::string& id, Device& record,
                             const std::vector<std::pair<gatt::GattCharacteristic, std::size_t>>& characteristics,
                             const std::vector<std::string>& uuids);
    void on_read_result(const std::string& id, std::uint64_t generation, std::int32_t op_id, const std::string& uuid,
                        std::optional<gatt::GattReadResult> result, const std::string& failure);
    void on_write_result(const std::string& id, std::uint64_t generation, std::int32_t op_id,
                         std::optional<gatt::GattWriteResult> result, const std::string& failure);
    void on_descriptor_result(const std::string& id, std::uint64_t generation, std::int32_t op_id,
                              const std::string& uuid, bool enable, std::optional<gatt::GattWriteResult> result,
                              const std::string& failure);
    void on_value_changed(const std::string& id, std::uint64_t generation, const std::string& uuid,
                          const std::vector<std::uint8_t>& bytes);

    // ---- frame fields ----
    // The weak self-reference handlers hold is enable_shared_from_this's:
    // weak_from_this(), valid because make_backend creates the Core shared.
    AdapterStateCell adapter_state;
    std::shared_ptr<Events> events;
    std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<Task> tasks;
    std::thread worker;
    bool stopping = false;
    // The rest of the frame is guarded by queue_mutex as well.
    std::condition_variable closing_cv;  // wakes the closer and shutdown
    std::deque<Task> closing;            // calls handed to the closer
    std::thread closer;
    bool worker_started = false;
    bool worker_done = false;  // the worker has torn down and left
    bool closer_started = false;
    bool closer_done = false;
    std::int64_t sessions_awaited = 0;  // AwaitedSession objects alive
    bool shut_down = false;    // a shutdown has waited once
    int threads_running = 0;

    // ---- adapter and radio (worker only) ----
    bool windows_too_old = false;  // below the oldest supported build: nothing is asked for
    bool adapter_pending = false;
    bt::BluetoothAdapter adapter{nullptr};
    radios::Radio radio{nullptr};
    Registration radio_reg;

    // ---- scanning (worker only) ----
    btadv::BluetoothLEAdvertisementWatcher watcher{nullptr};
    Registration received_reg;
    Registration stopped_reg;
    std::uint64_t scan_generation = 0;
    ScanRequest scan;  // a start_scan opens a new round: every report mark before it is void
    // Why the last watcher could not be made, as diagnosed; cleared when one
    // starts or the adapter state changes.
    std::string watcher_failure;
    // Bounded: an address heard least recently is forgotten, report mark and
    // all, unless a connection attempt or record of the registry needs it.
    SeenDevices seen_devices;

    // ---- device registry (worker only) ----
    Records<Device> devices;
    std::set<std::string> pending_connects;
    std::uint64_t next_generation = 0;
};

// ---- shared by the files of the backend ----------------------------------

AdapterState radio_to_state(radios::RadioState state);

// The lower-case 36-character text of a platform GUID.
std::string uuid_text(const winrt::guid& value);

// What a completed query, read or write tells: empty on success, else the
// failure of the operation or the status the device answered. A result the
// platform left empty counts as a failed operation rather than a crash.
// Reading the result may raise a platform error; callers turn it into text.
template <class Result>
std::string outcome_text(const std::optional<Result>& result, const std::string& failure) {
    if (!failure.empty()) return failure;
    if (!result || !*result) return "failed";
    std::optional<std::uint8_t> att_code;
    if (auto code = result->ProtocolError()) att_code = code.Value();
    return gatt_status_text(static_cast<std::int32_t>(result->Status()), att_code);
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

// A result on its way to its continuation; what is still in it when it is
// destroyed was never taken and goes to `unclaimed`.
template <class T, class Unclaimed>
class Delivery {
public:
    Delivery(std::optional<T> result, Unclaimed unclaimed) : result(std::move(result)), unclaimed(std::move(unclaimed)) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() {
        if (result && *result) unclaimed(std::move(*result));
    }
    std::optional<T> take() {
        std::optional<T> out = std::move(result);
        result.reset();
        return out;
    }

private:
    std::optional<T> result;
    Unclaimed unclaimed;
};

template <class T, class Continuation>
void Core::then(wf::IAsyncOperation<T> operation, Continuation continuation) {
    then(std::move(operation), std::move(continuation), [](T) noexcept {});
}

template <class T, class Continuation, class Unclaimed>
void Core::then(wf::IAsyncOperation<T> operation, Continuation continuation, Unclaimed unclaimed) {
    std::weak_ptr<Core> weak = weak_from_this();
    std::shared_ptr<InFlight> registry = in_flight;
    const std::uint64_t key = registry->add(operation.template as<wf::IAsyncInfo>());
    operation.Completed(wf::AsyncOperationCompletedHandler<T>(counted(
        [weak, registry, key, continuation, unclaimed](const wf::IAsyncOperation<T>& done, wf::AsyncStatus status) {
            try {
                std::optional<T> result;
                std::string failure;
                fetch_outcome(done, status, result, failure);
                auto delivery = std::make_shared<Delivery<T, Unclaimed>>(std::move(result), unclaimed);
                if (const auto core = weak.lock()) {
                    Core* self = core.get();
                    self->post([continuation, delivery, failure]() mutable { continuation(delivery->take(), failure); });
                }
                // A refused post has dropped its copy; this one hands an
                // untaken result over now.
                delivery.reset();
                // Only after the post: once the operation has left the
                // registry, its handler will post nothing more.
                registry->remove(key);
            } catch (...) {
                // The platform ignores a failing handler; the operation stays
                // registered until shutdown stops waiting for it.
            }
        })));
}

template <class Sender, class Args, class Read, class Act>
wf::TypedEventHandler<Sender, Args> Core::event_handler(Read read, Act act) {
    // Events can come by the hundred thousand a second: each task shares the
    // one copy of what identifies the subject (a device id, a UUID text) and
    // takes the values it was read into, rather than copying either.
    auto shared_act = std::make_shared<const Act>(std::move(act));
    return wf::TypedEventHandler<Sender, Args>(counted(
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
        }));
}

} // namespace vora::detail
