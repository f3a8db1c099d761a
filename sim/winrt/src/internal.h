// What the stand-in's translation units share: the call sites, the world's
// state with its lock, the platform pool, event sources and the objects
// behind the projected handles.
//
// Locks. `State::mutex` guards the world and every object's mutable state.
// The pool's mutex, the handler counts' mutex, the change signal's mutex and
// each operation's own mutex are leaves: nothing else is taken while one of
// them is held. No application code runs under any of them: handlers are
// copied under the world lock and invoked after it is released, and anything
// that may hold application callables is destroyed after unlocking (see
// Deliveries).
#pragma once

#include <array>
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

#include <objbase.h>
#include <winrt/base.h>
#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.Foundation.Collections.h>
#include <winrt/Windows.Storage.Streams.h>
#include <winrt/Windows.Devices.Radios.h>
#include <winrt/Windows.Devices.Bluetooth.h>
#include <winrt/Windows.Devices.Bluetooth.Advertisement.h>
#include <winrt/Windows.Devices.Bluetooth.GenericAttributeProfile.h>
#include <winrt_sim/world.h>

namespace winrt_sim::detail {

namespace wf = winrt::Windows::Foundation;
namespace wfc = winrt::Windows::Foundation::Collections;
namespace bt = winrt::Windows::Devices::Bluetooth;
namespace adv = winrt::Windows::Devices::Bluetooth::Advertisement;
namespace gatt = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace radios = winrt::Windows::Devices::Radios;
namespace streams = winrt::Windows::Storage::Streams;

enum class Site : int {
#define WINRT_SIM_SITE(id, name, interface) id,
#include <winrt_sim/call_sites.def>
#undef WINRT_SIM_SITE
    count
};
char const* site_name(Site site) noexcept;

enum class Interface : int {
#define WINRT_SIM_INTERFACE(id, name, build, missing) id,
#include <winrt_sim/interfaces.def>
#undef WINRT_SIM_INTERFACE
    count
};
// Whether the Windows build the world imitates has the interface.
bool interface_present(Interface which) noexcept;
// What a call of `site` meets where its interface is missing: the process
// ends (an instance member called through its class), or the error a static
// member throws. Nothing where the interface is there.
std::optional<winrt::hresult_error> missing_interface_failure(Site site) noexcept;

inline constexpr std::int32_t ro_e_closed = static_cast<std::int32_t>(0x80000013u);

// Throws what the real projection throws for this error: std::bad_alloc for
// E_OUTOFMEMORY, the subclass of a known code, else hresult_error; the
// attached information goes along.
[[noreturn]] void throw_error(winrt::hresult_error const& error);

// What a call was given, as the call log shows it. Every platform call makes
// one, so the frequent shapes (nothing, a fixed text, "key=<number>") stay as
// they are and become text only when a test reads the log.
class CallArgs {
public:
    CallArgs() noexcept = default;
    // `fixed` is a string literal: the log keeps the pointer.
    CallArgs(char const* fixed) noexcept : kind_(Kind::fixed), fixed_(fixed) {}
    CallArgs(std::string text) : kind_(Kind::text), text_(std::make_shared<std::string const>(std::move(text))) {}
    // "<key>=<value>"; `key` is a string literal.
    static CallArgs number(char const* key, std::uint64_t value) noexcept {
        CallArgs args;
        args.kind_ = Kind::number;
        args.fixed_ = key;
        args.number_ = value;
        return args;
    }

private:
    friend class CallLog;
    enum class Kind : std::uint8_t { none, fixed, number, text };
    Kind kind_ = Kind::none;
    char const* fixed_ = nullptr;
    std::uint64_t number_ = 0;
    std::shared_ptr<std::string const> text_;
};

// Counts and logs a call, and throws the fault set for its site, if any.
void enter(Site site, CallArgs args = {});
// The same without throwing: the fault's error, if one hits.
std::optional<winrt::hresult_error> record_call(Site site, CallArgs&& args);

// An operation became Canceled: it leaves the held list, and a request of
// the application is recorded.
void note_cancelled(AsyncCore const& operation, bool by_application);
// Whether operations of this site ignore the application's Cancel().
bool cancel_ignored(int site);
// The application asked to cancel an operation that ignores it: the request
// is recorded, the operation goes on.
void note_ignored_cancel(AsyncCore const& operation);

// World::wait_until sleeps until the world changes. Nearly every platform
// call and event is a change and nearly always no one waits, so telling of a
// change costs one atomic instruction unless someone does.
extern std::atomic<int> change_waiters;
void wake_waiters() noexcept;
// Wakes World::wait_until.
inline void notify_change() noexcept {
    // A read-modify-write, not a load: it reads the latest count. If that
    // is from before a waiter registered, the waiter's own increment reads
    // this one's value and so sees the change; otherwise this wakes it.
    if (change_waiters.fetch_add(0) != 0) wake_waiters();
}

// A lock for a few instructions of work that is rarely contended, where a
// mutex would cost more than the work.
class SpinLock {
public:
    void lock() noexcept {
        while (locked_.exchange(true, std::memory_order_acquire)) {
            while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

// ---- the pool --------------------------------------------------------------

// Events of one source run through its strand: one at a time, in order.
struct Strand {
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;
};

class Pool {
public:
    ~Pool();
    void post(std::function<void()> task);
    void post(std::shared_ptr<Strand> const& strand, std::function<void()> task);
    bool drain(std::chrono::milliseconds limit);
    std::vector<std::thread::id> thread_ids();

private:
    static constexpr std::size_t size = 3;
    void start_locked();
    void loop();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ids_;
};

Pool& pool();

// ---- world state -----------------------------------------------------------

struct Fault {
    winrt::hresult_error error;
    FaultMode mode;
    std::uint32_t countdown = 1;
};

struct PeripheralModel;
class RadioObject;
class WatcherObject;

struct HeldEntry {
    std::shared_ptr<AsyncCore> op;
    std::optional<winrt::hresult_error> forced;  // a completion fault that hit at the start
};

// The world's lock. Releasing it wakes World::wait_until, so that a waiter
// re-checks its condition after every change made under the lock.
class WorldMutex {
public:
    void lock() { mutex_.lock(); }
    void unlock() {
        mutex_.unlock();
        notify_change();
    }

private:
    std::mutex mutex_;
};
using WorldLock = std::lock_guard<WorldMutex>;

// One entry of the call log; World::calls() turns it into a Call.
// Counts every call per site and logs the first `limit` since the last
// clear, so that a long benchmark does not grow without bound. It has its
// own lock, a leaf, so that platform calls do not queue on the world's lock.
class CallLog {
public:
    static constexpr std::size_t limit = 200000;

    void record(Site site, CallArgs&& args);
    std::size_t count(Site site) const;
    std::size_t total() const;
    std::vector<Call> calls() const;
    std::vector<std::string> args_of(Site site) const;
    void clear();

private:
    // One logged call, in 32 bytes: a text given as such is kept aside.
    struct Entry {
        char const* fixed = nullptr;  // the fixed text, or the key of the number
        std::uint64_t value = 0;      // the number, or the index of the text
        std::thread::id thread;
        Site site = Site::count;
        CallArgs::Kind kind = CallArgs::Kind::none;
    };
    // A copy of the log, whose texts are made after unlocking so that calls
    // meanwhile do not wait.
    struct Copy {
        std::vector<Entry> entries;
        std::vector<std::shared_ptr<std::string const>> texts;
        std::string text(Entry const& entry) const;
    };
    Copy copy() const;

    // Entries live in chunks that never move, so that logging a call seldom
    // allocates and never copies the log.
    static constexpr std::size_t chunk_size = 2048;
    using Chunk = std::unique_ptr<Entry[]>;

    mutable SpinLock lock_;
    std::vector<Chunk> chunks_;
    std::size_t size_ = 0;
    std::vector<std::shared_ptr<std::string const>> texts_;
    std::array<std::size_t, static_cast<std::size_t>(Site::count)> counts_{};
};

inline constexpr std::uint32_t default_windows_build = 19041;

struct State {
    WorldMutex mutex;

    bool adapter_present = true;
    bool low_energy = true;
    bool radio_present = true;
    radios::RadioState radio_state = radios::RadioState::On;
    // The Windows build imitated; read on every call, so not under the lock.
    std::atomic<std::uint32_t> windows_build{default_windows_build};
    bt::BluetoothError start_error = bt::BluetoothError::Success;
    bool concurrent = false;
    bool hold = false;

    std::map<std::uint64_t, std::shared_ptr<PeripheralModel>> peripherals;
    std::vector<std::weak_ptr<RadioObject>> radios;
    std::vector<std::weak_ptr<WatcherObject>> watchers;

    std::map<std::uint64_t, HeldEntry> held;
    std::uint64_t next_held = 0;
    std::vector<CancelledOp> cancelled;
    std::set<Site> ignore_cancel;

    std::map<Site, Fault> call_faults;
    std::map<Site, Fault> completion_faults;
    // Whether call_faults has any entry: calls look at the faults, under the
    // world lock, only when one is set. Written under the world lock.
    std::atomic<bool> call_faults_set{false};
    CallLog log;

    struct Apartment {
        DWORD model = 0;
        std::int64_t count = 0;
    };
    std::map<std::thread::id, Apartment> apartments;
    std::vector<ApartmentEvent> apartment_log;
};

State& state();

// One field of the world, written or read under its lock.
template <typename T, typename V>
void store(T& field, V&& value) {
    WorldLock lock(state().mutex);
    field = std::forward<V>(value);
}
template <typename T>
T load(T const& field) {
    WorldLock lock(state().mutex);
    return field;
}

// Collects event deliveries made under the world lock and posts them when it
// goes out of scope. Declare it before the lock guard, so that it posts after
// the lock is released.
class Deliveries {
public:
    Deliveries() = default;
    Deliveries(Deliveries const&) = delete;
    Deliveries& operator=(Deliveries const&) = delete;
    ~Deliveries();
    // Call with the world lock held.
    void add(std::shared_ptr<Strand> const& strand, std::function<void()> task);
    // Keeps a strong reference until after the lock is released, so that no
    // object (and none of the delegates it holds) is destroyed under it.
    void keep(std::shared_ptr<Object> object);

private:
    using Item = std::pair<std::shared_ptr<Strand>, std::function<void()>>;
    // Most changes raise one event on one object, and need no list for it.
    std::optional<Item> first_;
    std::vector<Item> more_;
    std::shared_ptr<Object> kept_first_;
    std::vector<std::shared_ptr<Object>> kept_more_;
};

// ---- events ----------------------------------------------------------------

void count_handlers(char const* kind, std::uint64_t address, std::int64_t delta) noexcept;
void count_orphans(std::int64_t delta) noexcept;
std::int64_t next_token() noexcept;

// The handlers of one event of one object. Guarded by the world lock,
// except in the destructor, which runs when no one else can reach the object.
template <typename Delegate>
class EventSource {
public:
    EventSource(char const* kind, std::uint64_t address) : kind_(kind), address_(address) {}
    EventSource(EventSource const&) = delete;
    EventSource& operator=(EventSource const&) = delete;
    ~EventSource() {
        if (handlers_.empty()) return;
        auto const n = static_cast<std::int64_t>(handlers_.size());
        count_handlers(kind_, address_, -n);
        count_orphans(n);
    }

    winrt::event_token add(Delegate const& handler) {
        winrt::event_token token{next_token()};
        handlers_.emplace(token.value, handler);
        count_handlers(kind_, address_, 1);
        return token;
    }
    // The removed delegate, for the caller to destroy after unlocking.
    Delegate remove(winrt::event_token token) noexcept {
        auto found = handlers_.find(token.value);
        if (found == handlers_.end()) return nullptr;
        Delegate removed = std::move(found->second);
        handlers_.erase(found);
        count_handlers(kind_, address_, -1);
        return removed;
    }
    std::vector<Delegate> snapshot() const {
        std::vector<Delegate> copy;
        for (auto const& entry : handlers_) copy.push_back(entry.second);
        return copy;
    }
    std::size_t size() const noexcept { return handlers_.size(); }
    // With at least one handler attached.
    Delegate const& first() const noexcept { return handlers_.begin()->second; }

private:
    char const* kind_;
    std::uint64_t address_;
    std::map<std::int64_t, Delegate> handlers_;
};

// A pool task that runs every handler with the same sender and arguments;
// what a handler throws stays here.
template <typename Handlers, typename Sender, typename Args>
std::function<void()> invoke_all(Handlers handlers, Sender sender, Args args) {
    return [handlers = std::move(handlers), sender = std::move(sender), args = std::move(args)]() {
        for (auto const& handler : handlers) {
            try {
                handler(sender, args);
            } catch (...) {
            }
        }
        notify_change();
    };
}

template <typename Delegate, typename Sender, typename Args>
void raise(Deliveries& out, std::shared_ptr<Strand> const& strand, EventSource<Delegate> const& source, Sender sender,
           Args args) {
    if (source.size() == 0) return;
    if (source.size() == 1) {
        out.add(strand, invoke_all(std::array<Delegate, 1>{source.first()}, std::move(sender), std::move(args)));
    } else {
        out.add(strand, invoke_all(source.snapshot(), std::move(sender), std::move(args)));
    }
}

template <typename Delegate>
winrt::event_token add_handler(EventSource<Delegate>& source, Delegate const& handler) {
    WorldLock lock(state().mutex);
    return source.add(handler);
}

template <typename Delegate>
void remove_handler(EventSource<Delegate>& source, winrt::event_token token) noexcept {
    Delegate removed = nullptr;
    WorldLock lock(state().mutex);
    removed = source.remove(token);
}

// ---- handle access ---------------------------------------------------------

// The object behind a handle; a null handle stops the process.
template <typename O>
O& object_of(wf::IInspectable const& handle, Site site) {
    if (!handle) null_call(site_name(site));
    return static_cast<O&>(*handle.sim_object());
}

template <typename O>
std::shared_ptr<O> shared_object_of(wf::IInspectable const& handle, Site site) {
    if (!handle) null_call(site_name(site));
    return std::static_pointer_cast<O>(handle.sim_object());
}

// Enters the site and gives the handle's object.
template <typename O>
O& call(wf::IInspectable const& handle, Site site, CallArgs args = {}) {
    O& object = object_of<O>(handle, site);
    enter(site, std::move(args));
    return object;
}

template <typename Handle, typename O, typename... A>
Handle make_handle(A&&... a) {
    return Handle(take, std::make_shared<O>(std::forward<A>(a)...));
}

// A handle to `part`, an object held inside the object behind `owner`: it
// keeps the owner alive, as the owner keeps the part.
template <typename Handle>
Handle part_handle(wf::IInspectable const& owner, Object& part) {
    return Handle(take, std::shared_ptr<Object>(owner.sim_object(), &part));
}

template <typename T, typename Producer>
wf::IAsyncOperation<T> start_operation(Site site, std::string args, Producer producer) {
    enter(site, args);
    return make_async<T>(static_cast<int>(site), std::move(args), std::function<T()>(std::move(producer)));
}

[[noreturn]] void throw_closed();

template <typename T>
wf::IReference<T> optional_reference(std::optional<T> const& value) {
    if (!value) return nullptr;
    return wf::IReference<T>(*value);
}

template <typename T>
wfc::IVectorView<T> vector_view(std::vector<T> items) {
    return wfc::IVectorView<T>(take, std::make_shared<VectorObject<T>>(std::move(items)));
}

template <typename T>
wfc::IVector<T> vector_of(std::vector<T> items) {
    return wfc::IVector<T>(take, std::make_shared<VectorObject<T>>(std::move(items)));
}

// ---- log texts -------------------------------------------------------------

std::string device_arg(std::uint64_t address);
std::string hex_bytes(Bytes const& bytes);
char const* cache_mode_text(bt::BluetoothCacheMode mode);
char const* descriptor_text(DescriptorValue value);
char const* write_option_text(gatt::GattWriteOption option);

// ---- the model the tests script --------------------------------------------

class DeviceObject;
class SessionObject;
class CharacteristicObject;

struct CharacteristicModel {
    std::uint64_t address = 0;
    winrt::guid uuid;
    Props properties = Props::None;
    Bytes value;
    Answer read;
    Answer write;
    Answer descriptor_answer;
    std::vector<Bytes> writes;
    std::vector<gatt::GattWriteOption> write_options;  // one per entry of `writes`
    std::vector<DescriptorValue> descriptor_writes;
    DescriptorValue descriptor = DescriptorValue::None;
    std::vector<std::weak_ptr<CharacteristicObject>> objects;
};

struct ServiceModel {
    std::uint64_t address = 0;
    winrt::guid uuid;
    std::vector<std::shared_ptr<CharacteristicModel>> characteristics;
    Answer answer;
    std::size_t closes = 0;
};

struct PeripheralModel {
    std::uint64_t address = 0;
    bool known = false;
    std::vector<std::shared_ptr<ServiceModel>> services;
    Answer services_answer;
    bool session_unavailable = false;
    LinkMode mode = LinkMode::on_maintain;
    bt::BluetoothConnectionStatus connection = bt::BluetoothConnectionStatus::Disconnected;
    bool session_active = false;
    std::vector<std::weak_ptr<DeviceObject>> devices;
    std::vector<std::weak_ptr<SessionObject>> sessions;
    std::vector<SessionRecord> records;
    std::size_t devices_created = 0;
    std::size_t device_closes = 0;
};

// With the world lock held: move the link and raise what changed.
void set_connection_locked(PeripheralModel& peripheral, bt::BluetoothConnectionStatus status, Deliveries& out);
void set_session_locked(PeripheralModel& peripheral, bool active, bt::BluetoothError error, Deliveries& out);
// Whether any open session of the peripheral has MaintainConnection set.
bool maintained_locked(PeripheralModel const& peripheral);

// Visits the live objects of a weak list (as std::shared_ptr<O> const&),
// pruning the dead ones. With the world lock held; `out` keeps each visited
// object alive until after unlocking.
template <typename O, typename Visit>
void each_live(std::vector<std::weak_ptr<O>>& list, Deliveries& out, Visit&& visit) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto strong = list[i].lock();
        if (!strong) continue;
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
        visit(std::as_const(strong));
        out.keep(std::move(strong));
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

// ---- objects behind the handles --------------------------------------------

using RadioHandler = wf::TypedEventHandler<radios::Radio, wf::IInspectable>;
using DeviceHandler = wf::TypedEventHandler<bt::BluetoothLEDevice, wf::IInspectable>;
using ReceivedHandler = wf::TypedEventHandler<adv::BluetoothLEAdvertisementWatcher,
                                              adv::BluetoothLEAdvertisementReceivedEventArgs>;
using StoppedHandler = wf::TypedEventHandler<adv::BluetoothLEAdvertisementWatcher,
                                             adv::BluetoothLEAdvertisementWatcherStoppedEventArgs>;
using SessionHandler = wf::TypedEventHandler<gatt::GattSession, gatt::GattSessionStatusChangedEventArgs>;
using ValueHandler = wf::TypedEventHandler<gatt::GattCharacteristic, gatt::GattValueChangedEventArgs>;

// Storage of `Capacity` bytes, of which the first `length` are the data.
class BufferObject final : public Object {
public:
    explicit BufferObject(Bytes bytes) : bytes(std::move(bytes)), length(static_cast<std::uint32_t>(this->bytes.size())) {}
    Bytes const bytes;
    std::uint32_t length;
};

streams::IBuffer buffer_of(Bytes const& bytes);

class AdapterObject final : public Object {};

class RadioObject final : public Object {
public:
    EventSource<RadioHandler> state_changed{"Radio.StateChanged", 0};
    std::shared_ptr<Strand> strand = std::make_shared<Strand>();
};

class DeviceIdObject final : public Object {
public:
    DeviceIdObject(winrt::hstring id, std::uint64_t address) : id(std::move(id)), address(address) {}
    winrt::hstring const id;
    std::uint64_t const address;
};

class DeviceObject final : public Object {
public:
    explicit DeviceObject(std::shared_ptr<PeripheralModel> model)
        : model(std::move(model)),
          status_changed("BluetoothLEDevice.ConnectionStatusChanged", this->model->address),
          services_changed("BluetoothLEDevice.GattServicesChanged", this->model->address) {}
    std::shared_ptr<PeripheralModel> const model;
    bool closed = false;
    EventSource<DeviceHandler> status_changed;
    EventSource<DeviceHandler> services_changed;
    std::shared_ptr<Strand> strand = std::make_shared<Strand>();
};

class SessionObject final : public Object {
public:
    SessionObject(std::shared_ptr<PeripheralModel> model, std::size_t record)
        : model(std::move(model)), record(record), status_changed("GattSession.SessionStatusChanged", this->model->address) {}
    std::shared_ptr<PeripheralModel> const model;
    std::size_t const record;  // index into model->records
    bool closed = false;
    EventSource<SessionHandler> status_changed;
    std::shared_ptr<Strand> strand = std::make_shared<Strand>();
};

class SessionArgsObject final : public Object {
public:
    SessionArgsObject(gatt::GattSessionStatus status, bt::BluetoothError error) : status(status), error(error) {}
    gatt::GattSessionStatus const status;
    bt::BluetoothError const error;
};

class ServiceObject final : public Object {
public:
    explicit ServiceObject(std::shared_ptr<ServiceModel> model) : model(std::move(model)) {}
    std::shared_ptr<ServiceModel> const model;
    bool closed = false;
};

class CharacteristicObject final : public Object {
public:
    CharacteristicObject(std::shared_ptr<CharacteristicModel> model, std::shared_ptr<ServiceObject> service)
        : model(std::move(model)), service(std::move(service)),
          value_changed("GattCharacteristic.ValueChanged", this->model->address) {}
    std::shared_ptr<CharacteristicModel> const model;
    std::shared_ptr<ServiceObject> const service;  // as the real object's Service property does
    EventSource<ValueHandler> value_changed;
    std::shared_ptr<Strand> strand = std::make_shared<Strand>();
};

} // namespace winrt_sim::detail
