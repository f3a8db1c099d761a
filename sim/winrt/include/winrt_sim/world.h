// The simulated radio world behind the Windows Runtime stand-in. For tests,
// benchmarks and the demo only: product code includes nothing from here.
//
// A test reads as a story of what the radio world does:
//
//     auto& w = winrt_sim::world();
//     w.reset();                                    // fixture SetUp
//     auto heart = w.add_peripheral(0xA1B2C3D4E5F6);
//     auto hr = heart.add_service(winrt_sim::uuid16(0x180D));
//     auto rate = hr.add_characteristic(winrt_sim::uuid16(0x2A37), Props::Read | Props::Notify, {0x00, 0x48});
//     w.advertise(winrt_sim::Advertisement{heart.address()}.with_services({winrt_sim::uuid16(0x180D)}));
//     ... the system connects ...
//     rate.notify({0x00, 0x50});
//     heart.link_down();
//
// Threads. The test thread drives the world while the system calls the
// platform from its own threads. Completions and events are delivered on a
// small pool of platform threads, never on the thread that made the call.
// Events of one source (one watcher, device, session, radio or
// characteristic object) arrive in the order they were raised, one at a
// time; different sources run concurrently (and with concurrent_events(true)
// so do events of one source). Handlers are chosen when an event is raised,
// so a handler revoked after that may still run once, as on Windows. A
// handler's exception never reaches the world.
//
// Completions are prompt by default: an operation finishes on the pool soon
// after the call. hold_completions(true) keeps every new operation until the
// test releases, fails or cancels it. An operation computes its result when
// it finishes, from the world as it is then.
//
// Faults. Every call site has a stable name (the list is in
// <winrt_sim/call_sites.def> and list_call_sites()); fail_call() makes a
// site throw winrt::hresult_error (E_OUTOFMEMORY: std::bad_alloc), and
// fail_completion() makes the operations a site starts end in Error.
//
// Lifetimes. A platform object lives as long as a strong handle to it, and
// while an event it raised is still on its way (the pool holds the sender),
// so make_weak(object).get() may stay non-null until drain() returns. The
// world itself only ever holds platform objects weakly.
//
// Every member of World and of the handles below is thread-safe; drain()
// and wait_until() must not be called from a handler (a pool thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <objbase.h>
#include <winrt/base.h>
// Tests drive operations and collections the world hands out: the headers
// whose members they call come along.
#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.Foundation.Collections.h>
#include <winrt/Windows.Devices.Bluetooth.Advertisement.h>
#include <winrt/Windows.Devices.Bluetooth.GenericAttributeProfile.h>
#include <winrt/Windows.Devices.Bluetooth.h>
#include <winrt/Windows.Devices.Radios.h>
#include <winrt/Windows.Storage.Streams.h>

namespace winrt_sim {

namespace detail {
struct PeripheralModel;
struct ServiceModel;
struct CharacteristicModel;
struct Strand;
} // namespace detail

using Bytes = std::vector<std::uint8_t>;
using RadioState = winrt::Windows::Devices::Radios::RadioState;
using BluetoothError = winrt::Windows::Devices::Bluetooth::BluetoothError;
using BluetoothAddressType = winrt::Windows::Devices::Bluetooth::BluetoothAddressType;
using BluetoothConnectionStatus = winrt::Windows::Devices::Bluetooth::BluetoothConnectionStatus;
using AdvertisementType = winrt::Windows::Devices::Bluetooth::Advertisement::BluetoothLEAdvertisementType;
using GattCommunicationStatus = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattCommunicationStatus;
using GattSessionStatus = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattSessionStatus;
using Props = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattCharacteristicProperties;
using DescriptorValue =
    winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattClientCharacteristicConfigurationDescriptorValue;
using GattWriteOption = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattWriteOption;

// ---- small helpers ---------------------------------------------------------

// The 128-bit form of a 16- or 32-bit UUID (Bluetooth base UUID).
winrt::guid uuid16(std::uint32_t short_uuid);
// "AA:BB:CC:DD:EE:FF" of the low 48 bits; the form the call log uses.
std::string address_text(std::uint64_t address);
// Lower-case 36-character text without braces; the form the call log uses.
std::string guid_text(winrt::guid const& value);
// The raw UTF-16 code units of a platform string.
std::u16string utf16(winrt::hstring const& value);
winrt::Windows::Storage::Streams::IBuffer make_buffer(Bytes const& bytes);
// The bytes of a buffer; no bytes for a null buffer.
Bytes bytes_of(winrt::Windows::Storage::Streams::IBuffer const& buffer);
// An error whose attached information carries `attached_code`: message()
// gives `attached_message` when the codes are equal, the system text otherwise.
winrt::hresult_error make_error(winrt::hresult code, winrt::hresult attached_code, winrt::hstring const& attached_message);

// ---- scripted answers ------------------------------------------------------

// What the device answers to a GATT request: a communication status and,
// with ProtocolError, the ATT error code that ProtocolError() reports.
struct Answer {
    GattCommunicationStatus status = GattCommunicationStatus::Success;
    std::optional<std::uint8_t> protocol_error;

    static Answer success() { return {}; }
    static Answer att_error(std::uint8_t code) { return {GattCommunicationStatus::ProtocolError, code}; }
    static Answer unreachable() { return {GattCommunicationStatus::Unreachable, std::nullopt}; }
    static Answer access_denied() { return {GattCommunicationStatus::AccessDenied, std::nullopt}; }
};

// When a fault hits: the next call only, every call, or only the n-th call
// counted from when the fault was set (nth(1) is once()).
struct FaultMode {
    enum class Kind { once, always, nth } kind = Kind::once;
    std::uint32_t n = 1;
};
inline FaultMode once() { return {FaultMode::Kind::once, 1}; }
inline FaultMode always() { return {FaultMode::Kind::always, 0}; }
inline FaultMode nth(std::uint32_t n) { return {FaultMode::Kind::nth, n}; }

// ---- advertising -----------------------------------------------------------

struct ManufacturerEntry {
    std::uint16_t company_id = 0;
    Bytes data;
};

struct DataSection {
    std::uint8_t type = 0;
    Bytes data;
};

// What the second interface of the received arguments (19041) reports.
// Where the world's Windows build lacks the interface, try_as gives null and
// its members called through the class end the process (one line on stderr
// naming the member, then abort), as Windows does.
struct SecondInterface {
    BluetoothAddressType address_type = BluetoothAddressType::Public;
    bool connectable = true;
    bool scan_response = false;
};

// One advertising packet, or one scan response, as a watcher receives it.
struct Advertisement {
    Advertisement() = default;
    explicit Advertisement(std::uint64_t from) : address(from) {}

    std::uint64_t address = 0;
    std::int16_t rssi = -60;
    AdvertisementType type = AdvertisementType::ConnectableUndirected;
    SecondInterface second;
    std::u16string local_name;  // raw UTF-16, may be ill-formed; empty: no name
    std::vector<winrt::guid> service_uuids;
    std::vector<ManufacturerEntry> manufacturer_data;
    std::vector<DataSection> data_sections;

    // A scan response: type ScanResponse, IsScanResponse true, not connectable.
    static Advertisement scan_response(std::uint64_t address);

    Advertisement& with_rssi(std::int16_t value) { rssi = value; return *this; }
    Advertisement& with_name(std::u16string value) { local_name = std::move(value); return *this; }
    Advertisement& with_services(std::vector<winrt::guid> value) { service_uuids = std::move(value); return *this; }
    Advertisement& with_manufacturer(std::uint16_t company, Bytes data) {
        manufacturer_data.push_back({company, std::move(data)});
        return *this;
    }
    Advertisement& with_section(std::uint8_t section_type, Bytes data) {
        data_sections.push_back({section_type, std::move(data)});
        return *this;
    }
};

// The arguments object a started watcher's Received handlers get for this
// advertisement, made without a watcher or a platform thread: for driving a
// parser directly, input by input. Faults set with World::fail_call apply.
winrt::Windows::Devices::Bluetooth::Advertisement::BluetoothLEAdvertisementReceivedEventArgs received_args(
    Advertisement const& advertisement);

// ---- the GATT database -----------------------------------------------------

// One WriteValueWithResultAsync call: the bytes and the write option it was
// given (the overload without an option writes with response).
struct WriteCall {
    Bytes bytes;
    GattWriteOption option = GattWriteOption::WriteWithResponse;

    bool operator==(WriteCall const& other) const { return bytes == other.bytes && option == other.option; }
};

// A notification whose handlers were chosen when it was raised but that has
// not reached them yet: the platform thread that carries it is slow. Its
// handlers run when deliver() is called, also those revoked meanwhile, as a
// late event's do on Windows. Never delivered, it is dropped.
class LateNotification {
public:
    using Run = std::pair<std::shared_ptr<detail::Strand>, std::function<void()>>;

    LateNotification() = default;
    explicit LateNotification(std::vector<Run> runs) : runs_(std::move(runs)) {}

    // Hands the handlers to the pool; a second call does nothing. Returns
    // how many platform objects the notification was raised on.
    std::size_t deliver();

private:
    std::vector<Run> runs_;
};

// A characteristic of a simulated peripheral. Operations started on any of
// its platform objects answer as configured here.
class Characteristic {
public:
    explicit Characteristic(std::shared_ptr<detail::CharacteristicModel> model) : model_(std::move(model)) {}

    winrt::guid uuid() const;
    Props properties() const;
    // The value reads return (a successful write replaces it).
    Characteristic& value(Bytes bytes);
    Bytes value() const;
    // What ReadValueAsync, WriteValueWithResultAsync and the descriptor write
    // answer; Success unless set.
    Characteristic& read_answer(Answer answer);
    Characteristic& write_answer(Answer answer);
    Characteristic& descriptor_answer(Answer answer);

    // The device notifies or indicates: ValueChanged on every handler
    // attached to any platform object of this characteristic, all with one
    // arguments object, on the pool, whatever the descriptor says.
    void notify(Bytes bytes) const;
    // As notify(), but the handlers run only when the result is delivered.
    LateNotification notify_later(Bytes bytes) const;

    // Bytes of every WriteValueWithResultAsync call, in call order.
    std::vector<Bytes> writes() const;
    // The same calls with their write options, in call order.
    std::vector<WriteCall> write_calls() const;
    // Values of every descriptor write call, in call order.
    std::vector<DescriptorValue> descriptor_writes() const;
    // The descriptor value of the last successful descriptor write (None at first).
    DescriptorValue descriptor() const;
    // ValueChanged handlers attached now, over all its platform objects.
    std::int64_t value_changed_handlers() const;

private:
    std::shared_ptr<detail::CharacteristicModel> model_;
};

class Service {
public:
    explicit Service(std::shared_ptr<detail::ServiceModel> model) : model_(std::move(model)) {}

    winrt::guid uuid() const;
    // Characteristics are listed in the order they were added; the same UUID
    // may occur more than once.
    Characteristic add_characteristic(winrt::guid uuid, Props properties, Bytes value = {});
    // The first characteristic with this UUID; throws std::out_of_range.
    Characteristic characteristic(winrt::guid uuid) const;
    // What GetCharacteristicsAsync answers (Success with the characteristics
    // unless set; any other status with an empty list).
    Service& characteristics_answer(Answer answer);
    // Close() calls on platform objects of this service.
    std::size_t closes() const;

private:
    std::shared_ptr<detail::ServiceModel> model_;
};

// How a peripheral's link follows the system's requests.
enum class LinkMode {
    // The link comes up (device Connected, sessions Active, with their events)
    // when a session's MaintainConnection becomes true, and goes down when no
    // open session maintains it any longer.
    on_maintain,
    // A new session finds the link up at once.
    immediate,
    // Only link_up(), link_down() and the status setters move the link.
    manual,
};

// What one GattSession object did.
struct SessionRecord {
    bool maintain = false;                // MaintainConnection now
    std::vector<bool> maintain_history;   // every MaintainConnection set, in order
    bool closed = false;                  // Close() was called
};

class Peripheral {
public:
    explicit Peripheral(std::shared_ptr<detail::PeripheralModel> model) : model_(std::move(model)) {}

    std::uint64_t address() const;
    // Whether the system knows the address (paired or cached). An address also
    // becomes known when it advertises while a watcher is started.
    // FromBluetoothAddressAsync completes with null for an unknown address.
    Peripheral& known(bool yes = true);
    bool is_known() const;

    // Services are listed in the order they were added.
    Service add_service(winrt::guid uuid);
    // The first service with this UUID; throws std::out_of_range.
    Service service(winrt::guid uuid) const;
    Peripheral& remove_service(winrt::guid uuid);
    // What GetGattServicesAsync answers (Success with the services unless
    // set; any other status with an empty list).
    Peripheral& services_answer(Answer answer);
    // FromDeviceIdAsync completes with null while set.
    Peripheral& session_unavailable(bool yes = true);

    Peripheral& link_mode(LinkMode mode);  // on_maintain unless set
    // Device Connected and sessions Active, each raising its event if it changed.
    void link_up() const;
    // Device Disconnected and sessions Closed with `error`, raising the events.
    void link_down(BluetoothError error = BluetoothError::Success) const;
    void set_connection_status(BluetoothConnectionStatus status) const;
    void set_session_status(GattSessionStatus status, BluetoothError error = BluetoothError::Success) const;
    // GattServicesChanged (null arguments) on every open device object.
    void services_changed() const;

    BluetoothConnectionStatus connection_status() const;
    // One record per GattSession object, in creation order.
    std::vector<SessionRecord> sessions() const;
    // BluetoothLEDevice objects created for this address, and Close() calls on them.
    std::size_t devices_created() const;
    std::size_t device_closes() const;

private:
    std::shared_ptr<detail::PeripheralModel> model_;
};

// ---- records ---------------------------------------------------------------

// One call into the platform. `args` holds what the call was given as
// space-separated key=value pairs, for example
//   FromBluetoothAddressAsync   "address=A1:B2:C3:D4:E5:F6" or "... type=Random"
//   GetGattServicesAsync        "device=A1:B2:C3:D4:E5:F6 mode=Uncached"
//   GetCharacteristicsAsync     "device=... service=<uuid> mode=Uncached"
//   ReadValueAsync              "device=... characteristic=<uuid> mode=Uncached"
//   WriteValueWithResultAsync   "device=... characteristic=<uuid> bytes=0102ff option=WriteWithoutResponse"
//   ...DescriptorWithResultAsync "device=... characteristic=<uuid> value=Notify"
//   ScanningMode.set            "mode=Active"
//   MaintainConnection.set      "device=... value=true"
//   AllowExtendedAdvertisements.set "value=true"
//   IsApiContractPresent        "contract=Windows.Foundation.UniversalApiContract version=5"
//   CoInitializeEx              "model=multithreaded" or "model=apartmentthreaded"
// A call without arguments, or one the fields above do not cover, has "" or
// the device it is about ("device=..."). Overloads without a cache mode log
// "mode=Cached", without a write option "option=WriteWithResponse".
struct Call {
    std::string site;
    std::string args;
    std::thread::id thread;
};

// An operation kept by hold_completions(true).
struct HeldOp {
    std::uint64_t id = 0;
    std::string site;  // e.g. "GattCharacteristic.ReadValueAsync"
    std::string args;  // as in the call log
};

struct CancelledOp {
    std::string site;
    std::string args;
    std::thread::id thread;  // the thread that asked
};

struct ApartmentEvent {
    std::thread::id thread;
    bool enter = true;     // CoInitializeEx, or CoUninitialize when false
    DWORD model = 0;       // COINIT_* of an enter
    HRESULT result = S_OK; // of an enter
};

// ---- the world -------------------------------------------------------------

class World {
public:
    World();
    ~World();
    World(World const&) = delete;
    World& operator=(World const&) = delete;

    // Back to the default world: Windows build 19041, an adapter with Low
    // Energy and a radio that is On, no peripherals, prompt completions, no
    // faults, empty logs, no blocked calls (their
    // threads go on) and no ignored cancels. Drains the pool first. Held
    // operations are dropped without running their handlers. Platform objects
    // of earlier tests stay valid but receive no further events. Handler
    // counts of still attached handlers are facts about live objects and are
    // kept; orphaned_handlers() restarts at zero.
    void reset();

    // ---- the Windows build ----
    // The build of Windows 10 or 11 the world imitates, 19041 unless set; at
    // least 10240, the first. Every member the stand-in offers belongs to an
    // interface that some build introduced (<winrt_sim/interfaces.def>).
    // Where the build predates it, try_as of the interface gives null, an
    // instance member called through its class ends the process with one
    // line naming it, a static member throws, and ApiInformation answers
    // accordingly. Set it before the system starts: a build is a fact of the
    // machine, not something that changes under a running program.
    void windows_build(std::uint32_t build);
    std::uint32_t windows_build() const;
    struct InterfaceRow {
        std::string name;
        std::uint32_t build = 0;       // the build that introduced it
        std::string missing;           // "crash", "class_not_registered" or "no_interface"
        std::vector<std::string> sites;  // the call sites of its members
    };
    // The table, in the order of <winrt_sim/interfaces.def>.
    std::vector<InterfaceRow> interfaces() const;

    // ---- adapter and radio ----
    void no_adapter();                       // GetDefaultAsync completes with null
    void adapter(bool low_energy = true);    // an adapter, with or without Low Energy
    void no_radio();                         // GetRadioAsync completes with null
    void radio(RadioState state);            // a radio in this state, no event
    // Changes the state and raises StateChanged on every Radio object.
    void set_radio_state(RadioState state);
    RadioState radio_state() const;

    // ---- peripherals ----
    Peripheral add_peripheral(std::uint64_t address);
    Peripheral peripheral(std::uint64_t address) const;  // throws std::out_of_range

    // ---- advertising ----
    // Delivers Received to every started watcher, all with one arguments
    // object; a peripheral at the address becomes known when at least one
    // watcher was started. Returns how many watchers it went to.
    std::size_t advertise(Advertisement const& advertisement);
    // Stops every started watcher with this error: Stopped when it is
    // Success, Aborted otherwise; raises their Stopped event.
    void stop_watchers(BluetoothError error);
    // A Start() from now on aborts with this error (Success: starts normally).
    void watcher_start_error(BluetoothError error);
    // Watcher objects whose status is Started now.
    std::size_t started_watchers() const;
    // Lets events of one source overlap (off unless set).
    void concurrent_events(bool yes);

    // ---- completions ----
    void hold_completions(bool yes);
    std::vector<HeldOp> held() const;
    // Each returns false when no held operation has this id.
    bool release(std::uint64_t id);
    bool fail(std::uint64_t id, winrt::hresult code, winrt::hstring const& message = {});
    bool cancel(std::uint64_t id);  // the system cancels it: Canceled on the pool
    std::size_t release_all();
    // Operations the application cancelled through IAsyncInfo.Cancel while
    // Started, also those that ignored the request.
    std::vector<CancelledOp> cancelled() const;
    // Operations of `site` ignore the application's Cancel() while this is
    // set, as a connect in progress does on Windows: they stay held (or
    // finish promptly) until the test releases, fails or cancels them. An
    // unknown site throws std::invalid_argument.
    void ignore_cancel(std::string_view site, bool yes);

    // ---- calls that block ----
    // Every later call of `site` waits on the calling thread, once counted
    // and logged, until unblock_calls(site) or reset(); then it goes on as
    // usual. As Close() and Stop() can on real systems. An unknown site
    // throws std::invalid_argument.
    void block_calls(std::string_view site);
    void unblock_calls(std::string_view site);
    // Threads waiting in blocked calls now.
    std::size_t blocked_calls() const;

    // ---- faults ----
    std::vector<std::string> list_call_sites() const;
    // An empty message attaches no error information, so message() gives the
    // system text. An unknown site throws std::invalid_argument.
    void fail_call(std::string_view site, winrt::hresult code, winrt::hstring const& message = {},
                   FaultMode mode = once());
    void fail_completion(std::string_view site, winrt::hresult code, winrt::hstring const& message = {},
                         FaultMode mode = once());
    void clear_faults();

    // ---- what the system did ----
    // Counts every call; the log with arguments keeps the first 200000 calls
    // after a reset. An unknown site throws std::invalid_argument.
    std::size_t calls_of(std::string_view site) const;
    std::vector<std::string> call_args(std::string_view site) const;
    std::vector<Call> calls() const;
    // Every call since the reset, over all sites: what calls().size() tells
    // while the log is under its limit, without copying the log.
    std::size_t call_count() const;

    // Handlers attached and not revoked, on objects that are still alive.
    // `kind` is the event's name without ".add", e.g.
    // "GattCharacteristic.ValueChanged"; `address` narrows it to one device.
    std::int64_t attached_handlers() const;
    std::int64_t attached_handlers(std::string const& kind) const;
    std::int64_t attached_handlers(std::string const& kind, std::uint64_t address) const;
    // Handlers that were still attached when their object was destroyed.
    std::int64_t orphaned_handlers() const;

    std::vector<ApartmentEvent> apartment_log() const;
    // Successful CoInitializeEx calls not yet balanced, over all threads.
    std::int64_t apartments_open() const;

    std::vector<std::thread::id> pool_threads() const;
    bool is_pool_thread(std::thread::id id) const;

    // Waits until the pool has no queued or running work; false if that did
    // not happen within the limit.
    bool drain(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until `condition` holds, re-checking whenever the world changes
    // (a call, a held operation, a handler run); false if the limit passed.
    // `condition` runs without any world lock held and may call the world;
    // what it does there counts as no change, so it wakes no wait. Between
    // changes the wait sleeps, and it keeps its limit however often the
    // world changes.
    bool wait_until(std::function<bool()> const& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
};

// The one process-wide world.
World& world();

} // namespace winrt_sim
