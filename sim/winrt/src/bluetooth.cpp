// Adapter, radio and Low Energy device, with the world's adapter, radio,
// peripheral and link controls.
#include <stdexcept>

#include "internal.h"

namespace winrt_sim::detail {

namespace {

// Answers the adapter, radio and device classes from one shared world state, and lets World and
// Peripheral change that state. Lookups run in lambdas given to start_operation; they read the
// world under its mutex and give a null object, not an error, when something is absent. Each
// lookup makes a new object, while connection and session state live in the peripheral's model, so
// all devices of one address agree. Controls that raise events declare their Deliveries before
// taking the lock, so it is destroyed only after the mutex is released. Functions ending in
// _locked expect the caller to hold that mutex.
char const* address_type_text(bt::BluetoothAddressType type) {
    switch (type) {
    case bt::BluetoothAddressType::Public: return "Public";
    case bt::BluetoothAddressType::Random: return "Random";
    case bt::BluetoothAddressType::Unspecified: return "Unspecified";
    }
    return "?";
}

// The device object behind a handle, entered at `site` with the device in
// the log; a closed device throws RO_E_CLOSED.
std::shared_ptr<DeviceObject> open_device(wf::IInspectable const& handle, Site site, std::string const& more = {}) {
    auto device = shared_object_of<DeviceObject>(handle, site);
    // Comes before the closed check, so calls on a closed device are logged too.
    enter(site, device_arg(device->model->address) + more);
    bool closed;
    {
        // The inner scope gives the mutex back before the throw, and before callers lock it again
        // to read the model.
        WorldLock lock(state().mutex);
        closed = device->closed;
    }
    if (closed) throw_closed();
    return device;
}

wf::IAsyncOperation<bt::BluetoothLEDevice> device_from_address(std::uint64_t address, std::string args) {
    // The address is captured by value because the lambda may run after this function has
    // returned.
    return start_operation<bt::BluetoothLEDevice>(Site::DeviceFromAddressAsync, std::move(args), [address]() {
        WorldLock lock(state().mutex);
        auto found = state().peripherals.find(address);
        // An address never added and a peripheral marked as not known look the same to the caller:
        // the operation succeeds with a null device.
        if (found == state().peripherals.end() || !found->second->known) return bt::BluetoothLEDevice(nullptr);
        auto device = std::make_shared<DeviceObject>(found->second);
        // Registered under the same lock as the lookup, so a status change can't fall between the
        // two and miss the new device.
        found->second->devices.push_back(device);
        ++found->second->devices_created;
        return bt::BluetoothLEDevice(take, device);
    });
}

} // namespace

// Stores the new link state and raises the event on each open device of the peripheral.
void set_connection_locked(PeripheralModel& peripheral, bt::BluetoothConnectionStatus status, Deliveries& out) {
    // Only a real change raises an event, so a second link_up in a row is silent.
    if (peripheral.connection == status) return;
    // Stored before the events are raised, so that a handler reading the status doesn't find the
    // old value.
    peripheral.connection = status;
    each_live(peripheral.devices, out, [&](std::shared_ptr<DeviceObject> const& device) {
        // Leaves the lambda, not the walk: a closed device is skipped and the others still hear of
        // the change.
        if (device->closed) return;
        raise(out, device->strand, device->status_changed, bt::BluetoothLEDevice(take, device), wf::IInspectable(nullptr));
    });
}

// The session counterpart of set_connection_locked. The error isn't stored in the model here; it
// travels only in the event's arguments, and is dropped when the state doesn't change.
void set_session_locked(PeripheralModel& peripheral, bool active, bt::BluetoothError error, Deliveries& out) {
    if (peripheral.session_active == active) return;
    peripheral.session_active = active;
    auto const status = active ? gatt::GattSessionStatus::Active : gatt::GattSessionStatus::Closed;
    each_live(peripheral.sessions, out, [&](std::shared_ptr<SessionObject> const& session) {
        if (session->closed) return;
        raise(out, session->strand, session->status_changed, gatt::GattSession(take, session),
              make_handle<gatt::GattSessionStatusChangedEventArgs, SessionArgsObject>(status, error));
    });
}

// True as soon as one open session has asked for the connection to be maintained.
bool maintained_locked(PeripheralModel const& peripheral) {
    for (auto const& weak : peripheral.sessions) {
        auto session = weak.lock();
        // The session keeps an index into the peripheral's records, where the maintain flag lives,
        // so records must keep their positions while sessions refer to them.
        if (session && !session->closed && peripheral.records[session->record].maintain) return true;
    }
    return false;
}

} // namespace winrt_sim::detail

namespace winrt::Windows::Devices::Radios {

using namespace winrt_sim::detail;

bool Radio::sim_accepts(Object const* object) noexcept { return dynamic_cast<RadioObject const*>(object) != nullptr; }

RadioState Radio::State() const {
    call<RadioObject>(*this, Site::RadioState);
    WorldLock lock(state().mutex);
    // Read from the world, so every radio object reports the same state.
    return state().radio_state;
}

event_token Radio::StateChanged(Foundation::TypedEventHandler<Radio, Foundation::IInspectable> const& handler) const {
    // The handler belongs to this radio object alone. A radio from another GetRadioAsync call has
    // its own list.
    return add_handler(call<RadioObject>(*this, Site::RadioStateChangedAdd).state_changed, handler);
}

void Radio::StateChanged(event_token const& token) const noexcept {
    remove_handler(object_of<RadioObject>(*this, Site::RadioStateChangedAdd).state_changed, token);
}

} // namespace winrt::Windows::Devices::Radios

namespace winrt::Windows::Devices::Bluetooth {

using namespace winrt_sim::detail;

bool BluetoothAdapter::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<AdapterObject const*>(object) != nullptr;
}

Foundation::IAsyncOperation<BluetoothAdapter> BluetoothAdapter::GetDefaultAsync() {
    return start_operation<BluetoothAdapter>(Site::AdapterGetDefaultAsync, {}, []() {
        {
            WorldLock lock(state().mutex);
            // The braces release the mutex before the adapter object is made. Nothing registers
            // that object, since adapters raise no events here.
            if (!state().adapter_present) return BluetoothAdapter(nullptr);
        }
        return make_handle<BluetoothAdapter, AdapterObject>();
    });
}

bool BluetoothAdapter::IsLowEnergySupported() const {
    call<AdapterObject>(*this, Site::AdapterIsLowEnergySupported);
    WorldLock lock(state().mutex);
    return state().low_energy;
}

Foundation::IAsyncOperation<Radios::Radio> BluetoothAdapter::GetRadioAsync() const {
    // The result isn't used: the lambda needs only the world's state, not this adapter.
    object_of<AdapterObject>(*this, Site::AdapterGetRadioAsync);
    return start_operation<Radios::Radio>(Site::AdapterGetRadioAsync, {}, []() {
        WorldLock lock(state().mutex);
        if (!state().radio_present) return Radios::Radio(nullptr);
        auto radio = std::make_shared<RadioObject>();
        // set_radio_state reaches only the radios in this list. Creation and registration share
        // one lock, so no change of state slips in between.
        state().radios.push_back(radio);
        return Radios::Radio(take, radio);
    });
}

bool BluetoothDeviceId::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<DeviceIdObject const*>(object) != nullptr;
}

hstring BluetoothDeviceId::Id() const { return call<DeviceIdObject>(*this, Site::DeviceIdId).id; }

bool BluetoothLEDevice::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<DeviceObject const*>(object) != nullptr;
}

bool IBluetoothLEDevice3::sim_accepts(Object const* object) noexcept {
    // The same object is refused under this interface when the imitated build is too old, though
    // it is still accepted as a BluetoothLEDevice.
    return dynamic_cast<DeviceObject const*>(object) != nullptr && interface_present(Interface::IBluetoothLEDevice3);
}

Foundation::IAsyncOperation<BluetoothLEDevice> BluetoothLEDevice::FromBluetoothAddressAsync(std::uint64_t bluetoothAddress) {
    return device_from_address(bluetoothAddress, "address=" + winrt_sim::address_text(bluetoothAddress));
}

Foundation::IAsyncOperation<BluetoothLEDevice> BluetoothLEDevice::FromBluetoothAddressAsync(
    std::uint64_t bluetoothAddress, BluetoothAddressType bluetoothAddressType) {
    // The overload of the second statics interface (10586): an older build
    // has the class but not the interface.
    if (!interface_present(Interface::IBluetoothLEDeviceStatics2)) {
        // Logged before the throw, so the attempt shows in the log. The exception comes straight
        // from the call and not through an operation.
        enter(Site::DeviceFromAddressAsync, "address=" + winrt_sim::address_text(bluetoothAddress));
        throw hresult_no_interface();
    }
    // The address type appears only in the log. The search goes by address alone, so a wrong type
    // still finds the peripheral.
    return device_from_address(bluetoothAddress, "address=" + winrt_sim::address_text(bluetoothAddress) +
                                                     " type=" + address_type_text(bluetoothAddressType));
}

BluetoothConnectionStatus BluetoothLEDevice::ConnectionStatus() const {
    // Holds shared ownership, so the device outlives the wait for the lock.
    auto device = open_device(*this, Site::DeviceConnectionStatus);
    WorldLock lock(state().mutex);
    return device->model->connection;
}

event_token BluetoothLEDevice::ConnectionStatusChanged(
    Foundation::TypedEventHandler<BluetoothLEDevice, Foundation::IInspectable> const& handler) const {
    // Throws on a closed device before the handler is added.
    return add_handler(open_device(*this, Site::DeviceConnectionStatusChangedAdd)->status_changed, handler);
}

void BluetoothLEDevice::ConnectionStatusChanged(event_token const& token) const noexcept {
    // Avoids open_device, which throws for a closed device: handlers can thus be removed after
    // Close, and nothing it throws can escape this noexcept method.
    remove_handler(object_of<DeviceObject>(*this, Site::DeviceConnectionStatusChangedAdd).status_changed, token);
}

event_token BluetoothLEDevice::GattServicesChanged(
    Foundation::TypedEventHandler<BluetoothLEDevice, Foundation::IInspectable> const& handler) const {
    return add_handler(open_device(*this, Site::DeviceGattServicesChangedAdd)->services_changed, handler);
}

void BluetoothLEDevice::GattServicesChanged(event_token const& token) const noexcept {
    remove_handler(object_of<DeviceObject>(*this, Site::DeviceGattServicesChangedAdd).services_changed, token);
}

Bluetooth::BluetoothDeviceId BluetoothLEDevice::BluetoothDeviceId() const {
    auto device = open_device(*this, Site::DeviceBluetoothDeviceId);
    std::string text = winrt_sim::address_text(device->model->address);
    // Lowers the hex letters only, so C becomes c while digits and separators stay.
    for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    // The identifier is a fixed prefix followed by this device's address, so two devices of one
    // peripheral have equal identifiers.
    return make_handle<Bluetooth::BluetoothDeviceId, DeviceIdObject>(
        to_hstring("BluetoothLE#BluetoothLE00:1a:7d:da:71:13-" + text), device->model->address);
}

void BluetoothLEDevice::Close() const {
    auto& device = object_of<DeviceObject>(*this, Site::DeviceClose);
    enter(Site::DeviceClose, device_arg(device.model->address));
    WorldLock lock(state().mutex);
    // A repeated Close is logged but not counted. The flag also stops later events, because the
    // functions that raise them skip closed devices.
    if (device.closed) return;
    device.closed = true;
    ++device.model->device_closes;
}

} // namespace winrt::Windows::Devices::Bluetooth

namespace winrt_sim {

using namespace detail;

void World::no_adapter() {
    store(state().adapter_present, false);
}

void World::adapter(bool low_energy) {
    // One lock for both fields, so no reader sees the adapter present with an outdated low-energy
    // flag.
    WorldLock lock(state().mutex);
    state().adapter_present = true;
    state().low_energy = low_energy;
}

void World::no_radio() {
    store(state().radio_present, false);
}

// Sets the radio up without raising StateChanged; use set_radio_state for a change that handlers
// should hear of.
void World::radio(RadioState radio_state) {
    WorldLock lock(state().mutex);
    state().radio_present = true;
    state().radio_state = radio_state;
}

// Doesn't compare with the old state, unlike the connection and session setters: setting the same
// state again raises the event again.
void World::set_radio_state(RadioState radio_state) {
    // Must come before the lock. Locals are destroyed in reverse order, so the mutex is free when
    // the collected deliveries go.
    Deliveries out;
    WorldLock lock(state().mutex);
    state().radio_state = radio_state;
    each_live(state().radios, out, [&](std::shared_ptr<RadioObject> const& radio) {
        raise(out, radio->strand, radio->state_changed, radios::Radio(take, radio), wf::IInspectable(nullptr));
    });
}

RadioState World::radio_state() const {
    return load(state().radio_state);
}

Peripheral World::add_peripheral(std::uint64_t address) {
    auto model = std::make_shared<PeripheralModel>();
    // Filled in before the lock, while no one else can reach the model.
    model->address = address;
    WorldLock lock(state().mutex);
    // emplace leaves an existing entry alone, so a duplicate address throws and the first
    // peripheral is unharmed.
    if (!state().peripherals.emplace(address, model).second) {
        throw std::invalid_argument("winrt stand-in: a peripheral at " + address_text(address) + " exists already");
    }
    return Peripheral(model);
}

Peripheral World::peripheral(std::uint64_t address) const {
    WorldLock lock(state().mutex);
    // Throws std::out_of_range for an address that was never added.
    return Peripheral(state().peripherals.at(address));
}

// Needs no lock, since add_peripheral sets the address before the model is shared.
std::uint64_t Peripheral::address() const { return model_->address; }

Peripheral& Peripheral::known(bool yes) {
    store(model_->known, yes);
    return *this;
}

bool Peripheral::is_known() const {
    return load(model_->known);
}

Service Peripheral::add_service(winrt::guid uuid) {
    auto service = std::make_shared<ServiceModel>();
    service->address = model_->address;
    service->uuid = uuid;
    WorldLock lock(state().mutex);
    // The same uuid may be added twice. Services keep the order of addition, and service finds the
    // earliest.
    model_->services.push_back(service);
    return Service(service);
}

Service Peripheral::service(winrt::guid uuid) const {
    WorldLock lock(state().mutex);
    for (auto const& service : model_->services) {
        if (service->uuid == uuid) return Service(service);
    }
    throw std::out_of_range("winrt stand-in: no service " + guid_text(uuid));
}

// Removes the first match only and does nothing if there is none. It raises no event: call
// services_changed to tell the devices.
Peripheral& Peripheral::remove_service(winrt::guid uuid) {
    WorldLock lock(state().mutex);
    auto& services = model_->services;
    for (auto it = services.begin(); it != services.end(); ++it) {
        if ((*it)->uuid != uuid) continue;
        services.erase(it);
        // Needed because erase has made the iterator invalid.
        break;
    }
    return *this;
}

Peripheral& Peripheral::services_answer(Answer answer) {
    store(model_->services_answer, answer);
    return *this;
}

Peripheral& Peripheral::session_unavailable(bool yes) {
    store(model_->session_unavailable, yes);
    return *this;
}

Peripheral& Peripheral::link_mode(LinkMode mode) {
    store(model_->mode, mode);
    return *this;
}

// Both changes happen under one lock, so no reader sees the link up with the session still closed.
// The connection event is raised before the session event.
void Peripheral::link_up() const {
    Deliveries out;
    WorldLock lock(state().mutex);
    set_connection_locked(*model_, BluetoothConnectionStatus::Connected, out);
    set_session_locked(*model_, true, BluetoothError::Success, out);
}

// Keeps the order of link_up, connection first. The error reaches only the session's handlers, as
// the connection event has no arguments to carry it.
void Peripheral::link_down(BluetoothError error) const {
    Deliveries out;
    WorldLock lock(state().mutex);
    set_connection_locked(*model_, BluetoothConnectionStatus::Disconnected, out);
    set_session_locked(*model_, false, error, out);
}

// Moves the connection without the session. After setting it to Connected this way, link_up raises
// only the session event, because the connection no longer changes.
void Peripheral::set_connection_status(BluetoothConnectionStatus status) const {
    Deliveries out;
    WorldLock lock(state().mutex);
    set_connection_locked(*model_, status, out);
}

void Peripheral::set_session_status(GattSessionStatus status, BluetoothError error) const {
    Deliveries out;
    WorldLock lock(state().mutex);
    // A status other than Active counts as closed.
    set_session_locked(*model_, status == GattSessionStatus::Active, error, out);
}

// Reads and changes no service list. It raises the event on every open device each time, even if
// nothing differs.
void Peripheral::services_changed() const {
    Deliveries out;
    WorldLock lock(state().mutex);
    each_live(model_->devices, out, [&](std::shared_ptr<DeviceObject> const& device) {
        if (device->closed) return;
        raise(out, device->strand, device->services_changed, bt::BluetoothLEDevice(take, device),
              wf::IInspectable(nullptr));
    });
}

BluetoothConnectionStatus Peripheral::connection_status() const {
    return load(model_->connection);
}

// Returned by value, so records added later don't show in it.
std::vector<SessionRecord> Peripheral::sessions() const {
    return load(model_->records);
}

std::size_t Peripheral::devices_created() const {
    return load(model_->devices_created);
}

// Counts devices and not calls, since Close adds one only the first time.
std::size_t Peripheral::device_closes() const {
    return load(model_->device_closes);
}

} // namespace winrt_sim
