// The advertisement watcher and what it receives, with the world's
// advertising controls.
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace winrt_sim::detail {

// The state behind a watcher handle. The methods below touch mode, allow_extended and status with
// the world mutex held, because user calls, world controls and tasks on the pool can meet here.
// Keep new accesses to these three fields under the same lock.
class WatcherObject final : public Object {
public:
    adv::BluetoothLEScanningMode mode = adv::BluetoothLEScanningMode::Passive;
    bool allow_extended = false;
    // Start moves this to Started, or to Aborted when a start error is set. Stop moves Started to
    // Stopping, and its posted task moves Stopping to Stopped. World::stop_watchers goes from
    // Started straight to Stopped or Aborted.
    adv::BluetoothLEAdvertisementWatcherStatus status = adv::BluetoothLEAdvertisementWatcherStatus::Created;
    EventSource<ReceivedHandler> received{"BluetoothLEAdvertisementWatcher.Received", 0};
    EventSource<StoppedHandler> stopped{"BluetoothLEAdvertisementWatcher.Stopped", 0};
    // Both events of one watcher are queued through this strand, which is what lets Stopped come
    // after advertisements raised earlier. Giving the two events separate strands would lose that
    // order.
    std::shared_ptr<Strand> strand = std::make_shared<Strand>();
};

namespace {

// Each advertisement raises a tree of platform objects. The parts that are
// created with their parent and never change live inside it (handed out by
// part_handle), so that a tree takes a few allocations rather than twenty.

class ManufacturerObject final : public Object {
public:
    explicit ManufacturerObject(ManufacturerEntry const& entry) : company(entry.company_id), data(entry.data) {}
    std::uint16_t const company;
    BufferObject data;
};

class SectionObject final : public Object {
public:
    explicit SectionObject(DataSection const& section) : type(section.type), data(section.data) {}
    std::uint8_t const type;
    BufferObject data;
};

// Makes one object per entry, in the order of the entries, so duplicates stay separate and an
// empty list gives an empty vector. Handle and O must be named by the caller, while Entry is
// deduced from the argument.
template <typename Handle, typename O, typename Entry>
std::vector<Handle> handles_of(std::vector<Entry> const& entries) {
    std::vector<Handle> handles;
    handles.reserve(entries.size());
    for (auto const& entry : entries) handles.push_back(make_handle<Handle, O>(entry));
    return handles;
}

class AdvertisementObject final : public Object {
public:
    // The name, the two vectors and the service UUID list are parts of this object, but each
    // manufacturer entry and each data section gets an object of its own through handles_of. With
    // one manufacturer entry and two sections that is three extra make_handle calls.
    explicit AdvertisementObject(Advertisement const& record)
        : name(record.local_name), uuids(record.service_uuids),
          manufacturer(handles_of<adv::BluetoothLEManufacturerData, ManufacturerObject>(record.manufacturer_data)),
          sections(handles_of<adv::BluetoothLEAdvertisementDataSection, SectionObject>(record.data_sections)) {}
    winrt::hstring const name;
    VectorObject<winrt::guid> uuids;
    VectorObject<adv::BluetoothLEManufacturerData> manufacturer;
    VectorObject<adv::BluetoothLEAdvertisementDataSection> sections;
};

// The root of the tree for one advertisement. The scalar fields are const and filled from the
// record at construction, so one instance can be handed to several watchers and read without the
// world lock.
class ReceivedArgsObject final : public Object {
public:
    explicit ReceivedArgsObject(Advertisement const& record)
        : address(record.address), rssi(record.rssi), type(record.type), second(record.second), advertisement(record) {}
    std::uint64_t const address;
    std::int16_t const rssi;
    AdvertisementType const type;
    SecondInterface const second;
    AdvertisementObject advertisement;
};

class StoppedArgsObject final : public Object {
public:
    // In the initialiser the outer name is the member and the inner one is the parameter, so this
    // does store the argument.
    explicit StoppedArgsObject(bt::BluetoothError error) : error(error) {}
    bt::BluetoothError const error;
};

adv::BluetoothLEAdvertisementWatcherStoppedEventArgs stopped_args(bt::BluetoothError error) {
    return make_handle<adv::BluetoothLEAdvertisementWatcherStoppedEventArgs, StoppedArgsObject>(error);
}

// The second interface's part of the received arguments. Where the build
// lacks the interface, entering the site ends the process.
SecondInterface const& second_of(wf::IInspectable const& args, Site site) {
    // The reference points into the arguments object, so it is valid only while args keeps that
    // object alive. The callers copy one field out of it before they return.
    return call<ReceivedArgsObject>(args, site).second;
}

// Takes a plain IInspectable so that the watcher class and IBluetoothLEAdvertisementWatcher2 share
// one implementation and report the same site. The site is entered before the lock is taken, as in
// the other accessors, so call does not run with the world mutex held by this method.
bool extended_of(wf::IInspectable const& watcher) {
    auto& object = call<WatcherObject>(watcher, Site::WatcherAllowExtended);
    WorldLock lock(state().mutex);
    return object.allow_extended;
}

void set_extended_of(wf::IInspectable const& watcher, bool value) {
    auto& object = call<WatcherObject>(watcher, Site::WatcherAllowExtendedSet, value ? "value=true" : "value=false");
    WorldLock lock(state().mutex);
    object.allow_extended = value;
}

// Supplies the detail text for the scanning mode setter, for example "mode=Active". The results
// are string literals, so the pointer stays valid for the whole run.
char const* scanning_mode_text(adv::BluetoothLEScanningMode mode) {
    switch (mode) {
    case adv::BluetoothLEScanningMode::Passive: return "Passive";
    case adv::BluetoothLEScanningMode::Active: return "Active";
    case adv::BluetoothLEScanningMode::None: return "None";
    }
    // Reached when the value is none of the three cases, which a cast from an integer can produce.
    return "?";
}

} // namespace

} // namespace winrt_sim::detail

namespace winrt::Windows::Devices::Bluetooth::Advertisement {

using namespace winrt_sim::detail;
using Status = BluetoothLEAdvertisementWatcherStatus;

// A dynamic_cast of a null pointer yields null, so a null object is not accepted. The same holds
// for the other sim_accepts functions below.
bool BluetoothLEManufacturerData::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<ManufacturerObject const*>(object) != nullptr;
}
std::uint16_t BluetoothLEManufacturerData::CompanyId() const {
    return call<ManufacturerObject>(*this, Site::ManufacturerCompanyId).company;
}
Storage::Streams::IBuffer BluetoothLEManufacturerData::Data() const {
    // The buffer is a member of the manufacturer object and dies with it, which is why the parent
    // handle is passed along with the part.
    return part_handle<Storage::Streams::IBuffer>(*this, call<ManufacturerObject>(*this, Site::ManufacturerData).data);
}

bool BluetoothLEAdvertisementDataSection::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<SectionObject const*>(object) != nullptr;
}
std::uint8_t BluetoothLEAdvertisementDataSection::DataType() const {
    return call<SectionObject>(*this, Site::SectionDataType).type;
}
Storage::Streams::IBuffer BluetoothLEAdvertisementDataSection::Data() const {
    return part_handle<Storage::Streams::IBuffer>(*this, call<SectionObject>(*this, Site::SectionData).data);
}

bool BluetoothLEAdvertisement::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<AdvertisementObject const*>(object) != nullptr;
}
hstring BluetoothLEAdvertisement::LocalName() const {
    return call<AdvertisementObject>(*this, Site::AdvertisementLocalName).name;
}
Foundation::Collections::IVector<guid> BluetoothLEAdvertisement::ServiceUuids() const {
    auto& advertisement = call<AdvertisementObject>(*this, Site::AdvertisementServiceUuids);
    return part_handle<Foundation::Collections::IVector<guid>>(*this, advertisement.uuids);
}
Foundation::Collections::IVector<BluetoothLEManufacturerData> BluetoothLEAdvertisement::ManufacturerData() const {
    auto& advertisement = call<AdvertisementObject>(*this, Site::AdvertisementManufacturerData);
    return part_handle<Foundation::Collections::IVector<BluetoothLEManufacturerData>>(*this, advertisement.manufacturer);
}
Foundation::Collections::IVector<BluetoothLEAdvertisementDataSection> BluetoothLEAdvertisement::DataSections() const {
    auto& advertisement = call<AdvertisementObject>(*this, Site::AdvertisementDataSections);
    return part_handle<Foundation::Collections::IVector<BluetoothLEAdvertisementDataSection>>(*this,
                                                                                             advertisement.sections);
}

bool BluetoothLEAdvertisementReceivedEventArgs::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<ReceivedArgsObject const*>(object) != nullptr;
}
std::uint64_t BluetoothLEAdvertisementReceivedEventArgs::BluetoothAddress() const {
    return call<ReceivedArgsObject>(*this, Site::ReceivedAddress).address;
}
std::int16_t BluetoothLEAdvertisementReceivedEventArgs::RawSignalStrengthInDBm() const {
    return call<ReceivedArgsObject>(*this, Site::ReceivedRssi).rssi;
}
BluetoothLEAdvertisementType BluetoothLEAdvertisementReceivedEventArgs::AdvertisementType() const {
    return call<ReceivedArgsObject>(*this, Site::ReceivedType).type;
}
BluetoothLEAdvertisement BluetoothLEAdvertisementReceivedEventArgs::Advertisement() const {
    return part_handle<BluetoothLEAdvertisement>(*this,
                                                 call<ReceivedArgsObject>(*this, Site::ReceivedAdvertisement).advertisement);
}
Bluetooth::BluetoothAddressType BluetoothLEAdvertisementReceivedEventArgs::BluetoothAddressType() const {
    // Goes through second_of even though this is a method of the class itself, so calling it
    // depends on the second interface being in the build, just as the interface's own method does.
    return second_of(*this, Site::ReceivedAddressType).address_type;
}
bool BluetoothLEAdvertisementReceivedEventArgs::IsConnectable() const {
    return second_of(*this, Site::ReceivedIsConnectable).connectable;
}
bool BluetoothLEAdvertisementReceivedEventArgs::IsScanResponse() const {
    return second_of(*this, Site::ReceivedIsScanResponse).scan_response;
}

// The object type alone is not enough here: the interface must also be present in the simulated
// build. The class handle above accepts the same object without that second test, so code can hold
// the arguments and still be refused this interface.
bool IBluetoothLEAdvertisementReceivedEventArgs2::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<ReceivedArgsObject const*>(object) != nullptr &&
           interface_present(Interface::IBluetoothLEAdvertisementReceivedEventArgs2);
}
Bluetooth::BluetoothAddressType IBluetoothLEAdvertisementReceivedEventArgs2::BluetoothAddressType() const {
    return second_of(*this, Site::ReceivedAddressType).address_type;
}
bool IBluetoothLEAdvertisementReceivedEventArgs2::IsConnectable() const {
    return second_of(*this, Site::ReceivedIsConnectable).connectable;
}
bool IBluetoothLEAdvertisementReceivedEventArgs2::IsScanResponse() const {
    return second_of(*this, Site::ReceivedIsScanResponse).scan_response;
}

bool BluetoothLEAdvertisementWatcherStoppedEventArgs::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<StoppedArgsObject const*>(object) != nullptr;
}
Bluetooth::BluetoothError BluetoothLEAdvertisementWatcherStoppedEventArgs::Error() const {
    return call<StoppedArgsObject>(*this, Site::StoppedError).error;
}

bool BluetoothLEAdvertisementWatcher::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<WatcherObject const*>(object) != nullptr;
}

// Delegating to the nullptr constructor first means the base handle is complete and empty before
// the site is entered. The world's list is given the watcher before object_ takes it over, since
// the move leaves the local pointer null.
BluetoothLEAdvertisementWatcher::BluetoothLEAdvertisementWatcher() : BluetoothLEAdvertisementWatcher(nullptr) {
    enter(Site::WatcherCtor);
    WorldLock lock(state().mutex);
    auto watcher = std::make_shared<WatcherObject>();
    state().watchers.push_back(watcher);
    object_ = std::move(watcher);
}

BluetoothLEScanningMode BluetoothLEAdvertisementWatcher::ScanningMode() const {
    auto& watcher = call<WatcherObject>(*this, Site::WatcherScanningMode);
    WorldLock lock(state().mutex);
    return watcher.mode;
}

void BluetoothLEAdvertisementWatcher::ScanningMode(BluetoothLEScanningMode value) const {
    auto& watcher = call<WatcherObject>(*this, Site::WatcherScanningModeSet, std::string("mode=") + scanning_mode_text(value));
    WorldLock lock(state().mutex);
    watcher.mode = value;
}

bool BluetoothLEAdvertisementWatcher::AllowExtendedAdvertisements() const { return extended_of(*this); }
void BluetoothLEAdvertisementWatcher::AllowExtendedAdvertisements(bool value) const { set_extended_of(*this, value); }

Status BluetoothLEAdvertisementWatcher::Status() const {
    auto& watcher = call<WatcherObject>(*this, Site::WatcherStatus);
    WorldLock lock(state().mutex);
    return watcher.status;
}

void BluetoothLEAdvertisementWatcher::Start() const {
    // Holds a shared pointer rather than a reference because the strand and the event source are
    // used for the raise at the end.
    auto watcher = shared_object_of<WatcherObject>(*this, Site::WatcherStart);
    enter(Site::WatcherStart);
    // Declared before the lock, so it is destroyed after the lock has been released. Swapping the
    // two lines would run its destructor with the world mutex still held. The World functions
    // below rely on the same order.
    Deliveries out;
    WorldLock lock(state().mutex);
    // Starting a started watcher changes nothing, raises no event and does not look at the start
    // error.
    if (watcher->status == Status::Started) return;
    if (state().start_error == Bluetooth::BluetoothError::Success) {
        watcher->status = Status::Started;
        return;
    }
    // A failed start does not throw from here. The caller learns of it from the Aborted status and
    // from a Stopped event carrying the configured error.
    watcher->status = Status::Aborted;
    raise(out, watcher->strand, watcher->stopped, *this, stopped_args(state().start_error));
}

void BluetoothLEAdvertisementWatcher::Stop() const {
    auto watcher = shared_object_of<WatcherObject>(*this, Site::WatcherStop);
    enter(Site::WatcherStop);
    {
        WorldLock lock(state().mutex);
        // Stopping a watcher that is not started does nothing, so a second Stop in a row posts no
        // second task and leads to no second event.
        if (watcher->status != Status::Started) return;
        watcher->status = Status::Stopping;
    }
    // The system finishes stopping a moment later, on the watcher's strand so
    // that it follows the advertisements already on their way. It keeps the
    // watcher alive until then.
    pool().post(watcher->strand, [watcher, sender = *this]() {
        // Filled under the lock and called after it is released, so that a handler can use methods
        // such as Status or Start, which take the same mutex. The snapshot is taken when this task
        // runs, not when Stop was called.
        std::vector<StoppedHandler> handlers;
        {
            WorldLock lock(state().mutex);
            // The status may have changed since Stop returned. If Start ran in between, the
            // watcher is Started again and this task ends without an event. After Stop, Start,
            // Stop there can be two tasks queued: the first finishes the stop, and the second
            // finds Stopped and returns.
            if (watcher->status != Status::Stopping) return;
            watcher->status = Status::Stopped;
            handlers = watcher->stopped.snapshot();
        }
        invoke_all(std::move(handlers), sender, stopped_args(Bluetooth::BluetoothError::Success))();
    });
}

event_token BluetoothLEAdvertisementWatcher::Received(
    Foundation::TypedEventHandler<BluetoothLEAdvertisementWatcher, BluetoothLEAdvertisementReceivedEventArgs> const& handler)
    const {
    return add_handler(call<WatcherObject>(*this, Site::WatcherReceivedAdd).received, handler);
}

void BluetoothLEAdvertisementWatcher::Received(event_token const& token) const noexcept {
    // Looks the object up with object_of instead of call, and names the same site as adding a
    // handler. The method is noexcept, so an exception leaving it would end the process.
    remove_handler(object_of<WatcherObject>(*this, Site::WatcherReceivedAdd).received, token);
}

event_token BluetoothLEAdvertisementWatcher::Stopped(
    Foundation::TypedEventHandler<BluetoothLEAdvertisementWatcher, BluetoothLEAdvertisementWatcherStoppedEventArgs> const&
        handler) const {
    return add_handler(call<WatcherObject>(*this, Site::WatcherStoppedAdd).stopped, handler);
}

void BluetoothLEAdvertisementWatcher::Stopped(event_token const& token) const noexcept {
    remove_handler(object_of<WatcherObject>(*this, Site::WatcherStoppedAdd).stopped, token);
}

// Accepts the same WatcherObject as the class handle, but only where the build has this interface.
bool IBluetoothLEAdvertisementWatcher2::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<WatcherObject const*>(object) != nullptr &&
           interface_present(Interface::IBluetoothLEAdvertisementWatcher2);
}
bool IBluetoothLEAdvertisementWatcher2::AllowExtendedAdvertisements() const { return extended_of(*this); }
void IBluetoothLEAdvertisementWatcher2::AllowExtendedAdvertisements(bool value) const { set_extended_of(*this, value); }

} // namespace winrt::Windows::Devices::Bluetooth::Advertisement

namespace winrt_sim {

using namespace detail;
using WatcherStatus = adv::BluetoothLEAdvertisementWatcherStatus;

Advertisement Advertisement::scan_response(std::uint64_t address) {
    Advertisement response(address);
    response.type = AdvertisementType::ScanResponse;
    // Set together with the type above: the arguments report the advertisement type from one field
    // and IsScanResponse from the other, so the two have to agree.
    response.second = SecondInterface{BluetoothAddressType::Public, false, true};
    return response;
}

// Builds the same arguments that World::advertise sends, but delivers them to no watcher.
adv::BluetoothLEAdvertisementReceivedEventArgs received_args(Advertisement const& advertisement) {
    return make_handle<adv::BluetoothLEAdvertisementReceivedEventArgs, ReceivedArgsObject>(advertisement);
}

// Returns the number of started watchers, whether or not they have handlers. With one watcher
// started, one stopping and one never started, the result is 1.
std::size_t World::advertise(Advertisement const& advertisement) {
    // Every started watcher gets the same arguments, made before the lock is
    // taken.
    auto const args = make_handle<adv::BluetoothLEAdvertisementReceivedEventArgs, ReceivedArgsObject>(advertisement);
    Deliveries out;
    WorldLock lock(state().mutex);
    std::size_t delivered = 0;
    each_live(state().watchers, out, [&](std::shared_ptr<WatcherObject> const& watcher) {
        // Status is the sole filter. The scanning mode and the extended setting are not consulted,
        // so a passive watcher is sent scan responses too.
        if (watcher->status != WatcherStatus::Started) return;
        ++delivered;
        // The handle is built around the existing object with take. The default constructor would
        // create and register a new watcher instead.
        raise(out, watcher->strand, watcher->received, adv::BluetoothLEAdvertisementWatcher(take, watcher), args);
    });
    auto found = state().peripherals.find(advertisement.address);
    // A peripheral becomes known only when at least one started watcher was sent its
    // advertisement. Advertising with nobody listening leaves the flag as it was, and an address
    // without a peripheral is simply delivered.
    if (delivered > 0 && found != state().peripherals.end()) found->second->known = true;
    return delivered;
}

// Ends watching from the world's side, without the Stopping phase that Stop goes through. A
// watcher already in Stopping is skipped, so its pending task still completes it and reports
// Success.
void World::stop_watchers(BluetoothError error) {
    Deliveries out;
    WorldLock lock(state().mutex);
    each_live(state().watchers, out, [&](std::shared_ptr<WatcherObject> const& watcher) {
        if (watcher->status != WatcherStatus::Started) return;
        // Success gives Stopped and any other error gives Aborted. The event carries the same
        // error in both cases.
        watcher->status = error == BluetoothError::Success ? WatcherStatus::Stopped : WatcherStatus::Aborted;
        raise(out, watcher->strand, watcher->stopped, adv::BluetoothLEAdvertisementWatcher(take, watcher),
              stopped_args(error));
    });
}

// Affects later calls to Start, not watchers that are already started. The value is not cleared by
// a failed start, so starts keep failing until Success is stored here.
void World::watcher_start_error(BluetoothError error) {
    store(state().start_error, error);
}

std::size_t World::started_watchers() const {
    // Needed because each_live takes it as an argument; this function raises nothing itself.
    Deliveries out;
    WorldLock lock(state().mutex);
    std::size_t n = 0;
    each_live(state().watchers, out, [&](std::shared_ptr<WatcherObject> const& watcher) {
        // Stopping does not count, so a watcher leaves this total as soon as Stop has changed its
        // status, before its Stopped event is delivered.
        n += watcher->status == WatcherStatus::Started ? 1 : 0;
    });
    return n;
}

} // namespace winrt_sim
