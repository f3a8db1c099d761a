// GATT session, services, characteristics and their results, with the
// world's GATT database handles.
#include <stdexcept>

#include "internal.h"

namespace winrt_sim::detail {

namespace {

// Holds the outcome of one service discovery. Both fields are const and set at construction, so
// the getters of the projected result read them without the world lock.
class ServicesResultObject final : public Object {
public:
    ServicesResultObject(Answer answer, std::vector<gatt::GattDeviceService> services)
        : answer(answer), services(vector_view(std::move(services))) {}
    Answer const answer;
    // Built once here, so repeated Services() calls hand out this same view. It is empty, not
    // null, when discovery did not succeed.
    wfc::IVectorView<gatt::GattDeviceService> const services;
};

class CharacteristicsResultObject final : public Object {
public:
    CharacteristicsResultObject(Answer answer, std::vector<gatt::GattCharacteristic> characteristics)
        : answer(answer), characteristics(vector_view(std::move(characteristics))) {}
    Answer const answer;
    wfc::IVectorView<gatt::GattCharacteristic> const characteristics;
};

class ReadResultObject final : public Object {
public:
    ReadResultObject(Answer answer, streams::IBuffer value) : answer(answer), value(std::move(value)) {}
    Answer const answer;
    // Null unless the read's status was Success; read_async decides that.
    streams::IBuffer const value;
};

class WriteResultObject final : public Object {
public:
    explicit WriteResultObject(Answer answer) : answer(answer) {}
    Answer const answer;
};

// One instance is shared by every handler that a single notification reaches, whichever
// characteristic object the handler is attached to.
class ValueChangedArgsObject final : public Object {
public:
    explicit ValueChangedArgsObject(Bytes value) : value(std::move(value)) {}
    // Held by value inside the arguments object. CharacteristicValue() gives out a handle to this
    // member that shares ownership of the whole object, so the buffer stays valid after the
    // handler returns.
    BufferObject value;
};

// Enters `site` on an object that Close() disables; a closed one throws RO_E_CLOSED.
template <typename O>
std::shared_ptr<O> open_object(wf::IInspectable const& handle, Site site, std::string args) {
    // The cast behind this is unchecked, so `O` has to match the handle's real type.
    auto object = shared_object_of<O>(handle, site);
    // Entering comes before the closed test, so a call on a closed object is still counted and
    // logged, and a fault set for the site is thrown in preference to the closed error.
    enter(site, std::move(args));
    bool closed;
    {
        // `closed` is changed under the world lock by Close(), so it is read under it too. The
        // scope ends before the throw, which then happens with the lock released.
        WorldLock lock(state().mutex);
        closed = object->closed;
    }
    if (closed) throw_closed();
    return object;
}

// The session is fetched first only because its address is needed for the log text. The site is
// entered once, inside open_object, so callers must not enter it again.
std::shared_ptr<SessionObject> open_session(wf::IInspectable const& handle, Site site, std::string const& more = {}) {
    auto session = shared_object_of<SessionObject>(handle, site);
    return open_object<SessionObject>(handle, site, device_arg(session->model->address) + more);
}

std::string service_args(ServiceObject const& service) {
    return device_arg(service.model->address) + " service=" + guid_text(service.model->uuid);
}

// A characteristic's operation is refused once its service is closed. Gives
// the object and the call's log text.
std::pair<std::shared_ptr<CharacteristicObject>, std::string> operable(wf::IInspectable const& handle, Site site,
                                                                       std::string const& more) {
    // Fetched without entering, because the log text needs the model's address and uuid before the
    // call can be recorded.
    auto characteristic = shared_object_of<CharacteristicObject>(handle, site);
    auto const& model = *characteristic->model;
    std::string args = device_arg(model.address) + " characteristic=" + guid_text(model.uuid) + more;
    enter(site, args);
    bool closed;
    {
        WorldLock lock(state().mutex);
        // The flag belongs to the service object this characteristic was discovered through.
        // Another handle to the same service, obtained by a separate discovery, has its own flag
        // and does not matter here.
        closed = characteristic->service->closed;
    }
    if (closed) throw_closed();
    // The text is returned as well so that the asynchronous operation carries the same arguments
    // as the logged call.
    return {characteristic, args};
}

// Unlike start_operation, this does not enter the site. It is for callers that have already done
// so through open_object or operable; using start_operation there would count the call twice and
// apply the site's fault twice.
template <typename T, typename Producer>
wf::IAsyncOperation<T> operation(Site site, std::string args, Producer producer) {
    return make_async<T>(static_cast<int>(site), std::move(args), std::function<T()>(std::move(producer)));
}

wf::IAsyncOperation<gatt::GattDeviceServicesResult> services_async(wf::IInspectable const& handle,
                                                                   bt::BluetoothCacheMode mode) {
    auto device = shared_object_of<DeviceObject>(handle, Site::DeviceGetGattServicesAsync);
    std::string args = device_arg(device->model->address) + " mode=" + cache_mode_text(mode);
    // Called for its effects alone: it logs the call and throws if the device is closed. The
    // object is already in `device`.
    open_object<DeviceObject>(handle, Site::DeviceGetGattServicesAsync, args);
    // Captures the model, not the device object, so a pending operation neither keeps the device
    // object alive nor notices a Close() made after it started. The cache mode reaches the log
    // text but does not alter the result.
    return operation<gatt::GattDeviceServicesResult>(Site::DeviceGetGattServicesAsync, args, [model = device->model]() {
        std::vector<gatt::GattDeviceService> services;
        WorldLock lock(state().mutex);
        // The scripted answer is read when the producer runs, so a test may still change it after
        // the call was made. A failure is reported as a status with an empty list, not as an
        // exception.
        if (model->services_answer.status == GattCommunicationStatus::Success) {
            for (auto const& service : model->services) {
                // Each discovery makes a new service object with its own `closed` flag over the
                // shared model. Closing one handle therefore leaves those from other discoveries
                // usable.
                services.push_back(make_handle<gatt::GattDeviceService, ServiceObject>(service));
            }
        }
        return make_handle<gatt::GattDeviceServicesResult, ServicesResultObject>(model->services_answer,
                                                                                 std::move(services));
    });
}

wf::IAsyncOperation<gatt::GattCharacteristicsResult> characteristics_async(wf::IInspectable const& handle,
                                                                           bt::BluetoothCacheMode mode) {
    auto service = shared_object_of<ServiceObject>(handle, Site::ServiceGetCharacteristicsAsync);
    std::string args = service_args(*service) + " mode=" + cache_mode_text(mode);
    open_object<ServiceObject>(handle, Site::ServiceGetCharacteristicsAsync, args);
    // Captures the service object itself, since every characteristic made below keeps a reference
    // to it and checks its `closed` flag later.
    return operation<gatt::GattCharacteristicsResult>(Site::ServiceGetCharacteristicsAsync, args, [service]() {
        std::vector<gatt::GattCharacteristic> characteristics;
        WorldLock lock(state().mutex);
        auto const& model = *service->model;
        if (model.answer.status == GattCommunicationStatus::Success) {
            for (auto const& characteristic : model.characteristics) {
                auto object = std::make_shared<CharacteristicObject>(characteristic, service);
                // Registers the object, as a weak reference, where notify() looks for receivers.
                // Without this its handlers would never be called. Discovering twice registers two
                // objects, and a notification reaches both.
                characteristic->objects.push_back(object);
                characteristics.push_back(gatt::GattCharacteristic(take, object));
            }
        }
        return make_handle<gatt::GattCharacteristicsResult, CharacteristicsResultObject>(model.answer,
                                                                                         std::move(characteristics));
    });
}

wf::IAsyncOperation<gatt::GattReadResult> read_async(wf::IInspectable const& handle, bt::BluetoothCacheMode mode) {
    auto [characteristic, args] =
        operable(handle, Site::CharacteristicReadValueAsync, std::string(" mode=") + cache_mode_text(mode));
    return operation<gatt::GattReadResult>(Site::CharacteristicReadValueAsync, args, [model = characteristic->model]() {
        WorldLock lock(state().mutex);
        // Takes the value as it stands when the producer runs, so a write that completed in
        // between is visible. Any other status yields a null buffer beside the answer.
        auto value = model->read.status == GattCommunicationStatus::Success ? buffer_of(model->value)
                                                                            : streams::IBuffer(nullptr);
        return make_handle<gatt::GattReadResult, ReadResultObject>(model->read, std::move(value));
    });
}

wf::IAsyncOperation<gatt::GattWriteResult> write_async(wf::IInspectable const& handle, streams::IBuffer const& value,
                                                       gatt::GattWriteOption option) {
    // The bytes are taken out of the buffer at the call, so the log, the recorded write and the
    // later completion all use the same data even if the caller changes the buffer afterwards.
    Bytes bytes = bytes_of(value);
    auto [characteristic, args] = operable(handle, Site::CharacteristicWriteValueAsync,
                                           " bytes=" + hex_bytes(bytes) + " option=" + write_option_text(option));
    // Thrown before anything is recorded, so a null buffer leaves no entry in `writes` or
    // `write_options`.
    if (!value) throw winrt::hresult_invalid_argument();
    auto model = characteristic->model;
    {
        WorldLock lock(state().mutex);
        // Recorded when the call is made, not when it completes, so writes that end in a failure
        // status are listed too. Both lists grow under one lock, which keeps them index-aligned
        // for write_calls(): the third write is entry 2 in each.
        model->writes.push_back(bytes);
        model->write_options.push_back(option);
    }
    return operation<gatt::GattWriteResult>(Site::CharacteristicWriteValueAsync, args, [model, bytes]() {
        WorldLock lock(state().mutex);
        // The stored value changes only on success. After writing 01 02 with a successful answer,
        // the next read returns 01 02; with a failing answer it still returns the earlier bytes.
        // No notification is raised either way.
        if (model->write.status == GattCommunicationStatus::Success) model->value = bytes;
        return make_handle<gatt::GattWriteResult, WriteResultObject>(model->write);
    });
}

// Works for result objects that have an `answer` member. The reference points into the object
// behind the handle, so it is valid only while that handle keeps the object alive.
template <typename O>
Answer const& answer_of(wf::IInspectable const& handle, Site site) {
    return call<O>(handle, site).answer;
}

} // namespace

} // namespace winrt_sim::detail

namespace winrt::Windows::Devices::Bluetooth {

using namespace winrt_sim::detail;

Foundation::IAsyncOperation<GenericAttributeProfile::GattDeviceServicesResult> BluetoothLEDevice::GetGattServicesAsync() const {
    return services_async(*this, BluetoothCacheMode::Cached);
}
Foundation::IAsyncOperation<GenericAttributeProfile::GattDeviceServicesResult> BluetoothLEDevice::GetGattServicesAsync(
    BluetoothCacheMode cacheMode) const {
    return services_async(*this, cacheMode);
}
// Calls through the interface share the helper used by the class, so they are logged and faulted
// under the same site.
Foundation::IAsyncOperation<GenericAttributeProfile::GattDeviceServicesResult> IBluetoothLEDevice3::GetGattServicesAsync() const {
    return services_async(*this, BluetoothCacheMode::Cached);
}
Foundation::IAsyncOperation<GenericAttributeProfile::GattDeviceServicesResult> IBluetoothLEDevice3::GetGattServicesAsync(
    BluetoothCacheMode cacheMode) const {
    return services_async(*this, cacheMode);
}

} // namespace winrt::Windows::Devices::Bluetooth

namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile {

using namespace winrt_sim::detail;
using winrt_sim::Answer;

// ---- session ---------------------------------------------------------------

bool GattSessionStatusChangedEventArgs::sim_accepts(Object const* object) noexcept {
    // The sim_accepts functions test the object's dynamic type, and a null object gives false.
    // object_of relies on a matching type, as it casts without checking.
    return dynamic_cast<SessionArgsObject const*>(object) != nullptr;
}
GattSessionStatus GattSessionStatusChangedEventArgs::Status() const {
    return call<SessionArgsObject>(*this, Site::SessionArgsStatus).status;
}
Bluetooth::BluetoothError GattSessionStatusChangedEventArgs::Error() const {
    return call<SessionArgsObject>(*this, Site::SessionArgsError).error;
}

bool GattSession::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<SessionObject const*>(object) != nullptr;
}

Foundation::IAsyncOperation<GattSession> GattSession::FromDeviceIdAsync(Bluetooth::BluetoothDeviceId const& deviceId) {
    // A null id has no address to log, so the site is entered without arguments. The attempt is
    // still counted, and a fault set for the site comes before the invalid-argument error.
    if (!deviceId) {
        enter(Site::SessionFromDeviceIdAsync);
        throw hresult_invalid_argument();
    }
    // Only the number is carried into the producer. The peripheral is looked up when that runs, so
    // one added after the call can still be found.
    std::uint64_t const address = static_cast<DeviceIdObject const&>(*deviceId.sim_object()).address;
    return start_operation<GattSession>(Site::SessionFromDeviceIdAsync, device_arg(address), [address]() {
        // Declared before the lock so that it is destroyed after it: the lock is released first,
        // then the collected events are posted. The same order is needed wherever these two appear
        // together.
        Deliveries out;
        WorldLock lock(state().mutex);
        auto found = state().peripherals.find(address);
        // An unknown address or an unavailable session completes the operation with a null session
        // instead of an error, so callers have to test the result.
        if (found == state().peripherals.end() || found->second->session_unavailable) return GattSession(nullptr);
        auto& peripheral = *found->second;
        // The current size is the index of the record appended on the next line: with two records
        // present the session gets index 2. Appending first would make the index point one past
        // the end.
        auto session = std::make_shared<SessionObject>(found->second, peripheral.records.size());
        peripheral.records.emplace_back();
        peripheral.sessions.push_back(session);
        // In this mode obtaining a session is enough to bring the link up. In the other modes
        // creating a session leaves the link as it is.
        if (peripheral.mode == winrt_sim::LinkMode::immediate) {
            set_connection_locked(peripheral, BluetoothConnectionStatus::Connected, out);
            set_session_locked(peripheral, true, BluetoothError::Success, out);
        }
        return GattSession(take, session);
    });
}

bool GattSession::MaintainConnection() const {
    auto session = open_session(*this, Site::SessionMaintainConnection);
    WorldLock lock(state().mutex);
    // The setting lives in the peripheral's record, not in the session object. Sessions hold plain
    // indices, so records must not be removed or reordered while a session can still use them.
    return session->model->records[session->record].maintain;
}

void GattSession::MaintainConnection(bool value) const {
    // A closed session throws here, before the record or the link is touched.
    auto session = open_session(*this, Site::SessionMaintainConnectionSet, value ? " value=true" : " value=false");
    Deliveries out;
    WorldLock lock(state().mutex);
    auto& peripheral = *session->model;
    auto& record = peripheral.records[session->record];
    record.maintain = value;
    // Every assignment is kept, even one that changes nothing: setting true twice adds two
    // entries.
    record.maintain_history.push_back(value);
    // Outside on_maintain mode the setting is only recorded and has no effect on the link.
    if (peripheral.mode != winrt_sim::LinkMode::on_maintain) return;
    if (value) {
        set_connection_locked(peripheral, BluetoothConnectionStatus::Connected, out);
        set_session_locked(peripheral, true, BluetoothError::Success, out);
    } else if (!maintained_locked(peripheral)) {
        // Reached only when no other open session wants the link. With two sessions set to true,
        // clearing the first keeps the connection and clearing the second drops it. The record has
        // to be updated before this test, or the session would count itself.
        set_connection_locked(peripheral, BluetoothConnectionStatus::Disconnected, out);
        set_session_locked(peripheral, false, BluetoothError::Success, out);
    }
}

GattSessionStatus GattSession::SessionStatus() const {
    auto session = open_session(*this, Site::SessionSessionStatus);
    WorldLock lock(state().mutex);
    // The status is a property of the peripheral, so all its open sessions report the same value.
    return session->model->session_active ? GattSessionStatus::Active : GattSessionStatus::Closed;
}

event_token GattSession::SessionStatusChanged(
    Foundation::TypedEventHandler<GattSession, GattSessionStatusChangedEventArgs> const& handler) const {
    // The temporary shared pointer lives until the end of the statement and so protects the event
    // source during the call. add_handler takes the world lock itself, and that lock is not
    // recursive, so it must not be held here.
    return add_handler(open_session(*this, Site::SessionStatusChangedAdd)->status_changed, handler);
}

void GattSession::SessionStatusChanged(event_token const& token) const noexcept {
    // Removal neither enters the site nor checks for a closed session, so it is not logged, cannot
    // meet a fault and still works after Close(). The site serves only to name the call if the
    // handle is null.
    remove_handler(object_of<SessionObject>(*this, Site::SessionStatusChangedAdd).status_changed, token);
}

void GattSession::Close() const {
    // Uses object_of instead of open_session because closing again must not throw. A repeated
    // Close() is still logged but changes nothing.
    auto& session = object_of<SessionObject>(*this, Site::SessionClose);
    enter(Site::SessionClose, device_arg(session.model->address));
    Deliveries out;
    WorldLock lock(state().mutex);
    if (session.closed) return;
    session.closed = true;
    auto& peripheral = *session.model;
    // Marked before maintained_locked is asked, so that this session's own MaintainConnection no
    // longer holds the link up.
    peripheral.records[session.record].closed = true;
    // The link drops only if no remaining session maintains it. In the other modes closing a
    // session leaves the connection alone.
    if (peripheral.mode == winrt_sim::LinkMode::on_maintain && !maintained_locked(peripheral)) {
        set_connection_locked(peripheral, BluetoothConnectionStatus::Disconnected, out);
        set_session_locked(peripheral, false, BluetoothError::Success, out);
    }
}

// ---- results ---------------------------------------------------------------

bool GattReadResult::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<ReadResultObject const*>(object) != nullptr;
}
// Each getter enters its own site, so it is counted and can be given a fault separately from the
// read that produced the result.
GattCommunicationStatus GattReadResult::Status() const { return answer_of<ReadResultObject>(*this, Site::ReadResultStatus).status; }
Storage::Streams::IBuffer GattReadResult::Value() const { return call<ReadResultObject>(*this, Site::ReadResultValue).value; }
// Null when the scripted answer carries no protocol error, whatever the status is.
Foundation::IReference<std::uint8_t> GattReadResult::ProtocolError() const {
    return optional_reference(answer_of<ReadResultObject>(*this, Site::ReadResultProtocolError).protocol_error);
}

bool GattWriteResult::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<WriteResultObject const*>(object) != nullptr;
}
GattCommunicationStatus GattWriteResult::Status() const {
    return answer_of<WriteResultObject>(*this, Site::WriteResultStatus).status;
}
Foundation::IReference<std::uint8_t> GattWriteResult::ProtocolError() const {
    return optional_reference(answer_of<WriteResultObject>(*this, Site::WriteResultProtocolError).protocol_error);
}

bool GattDeviceServicesResult::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<ServicesResultObject const*>(object) != nullptr;
}
GattCommunicationStatus GattDeviceServicesResult::Status() const {
    return answer_of<ServicesResultObject>(*this, Site::ServicesResultStatus).status;
}
Foundation::IReference<std::uint8_t> GattDeviceServicesResult::ProtocolError() const {
    return optional_reference(answer_of<ServicesResultObject>(*this, Site::ServicesResultProtocolError).protocol_error);
}
Foundation::Collections::IVectorView<GattDeviceService> GattDeviceServicesResult::Services() const {
    return call<ServicesResultObject>(*this, Site::ServicesResultServices).services;
}

bool GattCharacteristicsResult::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<CharacteristicsResultObject const*>(object) != nullptr;
}
GattCommunicationStatus GattCharacteristicsResult::Status() const {
    return answer_of<CharacteristicsResultObject>(*this, Site::CharacteristicsResultStatus).status;
}
Foundation::IReference<std::uint8_t> GattCharacteristicsResult::ProtocolError() const {
    return optional_reference(
        answer_of<CharacteristicsResultObject>(*this, Site::CharacteristicsResultProtocolError).protocol_error);
}
Foundation::Collections::IVectorView<GattCharacteristic> GattCharacteristicsResult::Characteristics() const {
    return call<CharacteristicsResultObject>(*this, Site::CharacteristicsResultCharacteristics).characteristics;
}

bool GattValueChangedEventArgs::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<ValueChangedArgsObject const*>(object) != nullptr;
}
Storage::Streams::IBuffer GattValueChangedEventArgs::CharacteristicValue() const {
    // The returned buffer shares ownership with the arguments object, so application code may keep
    // it beyond the handler without copying.
    return part_handle<Storage::Streams::IBuffer>(*this, call<ValueChangedArgsObject>(*this, Site::ValueChangedValue).value);
}

// ---- services --------------------------------------------------------------

bool GattDeviceService::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<ServiceObject const*>(object) != nullptr;
}
bool IGattDeviceService3::sim_accepts(Object const* object) noexcept {
    // Besides the type, the imitated Windows build must have the interface, so the same service
    // object can be accepted under one build and refused under another.
    return dynamic_cast<ServiceObject const*>(object) != nullptr && interface_present(Interface::IGattDeviceService3);
}

guid GattDeviceService::Uuid() const {
    auto service = shared_object_of<ServiceObject>(*this, Site::ServiceUuid);
    // The object is fetched beforehand for the log text, then again by the checked access. A
    // closed service throws here, whereas a characteristic's uuid stays readable.
    return open_object<ServiceObject>(*this, Site::ServiceUuid, service_args(*service))->model->uuid;
}

Foundation::IAsyncOperation<GattCharacteristicsResult> GattDeviceService::GetCharacteristicsAsync() const {
    return characteristics_async(*this, BluetoothCacheMode::Cached);
}
Foundation::IAsyncOperation<GattCharacteristicsResult> GattDeviceService::GetCharacteristicsAsync(
    BluetoothCacheMode cacheMode) const {
    return characteristics_async(*this, cacheMode);
}
Foundation::IAsyncOperation<GattCharacteristicsResult> IGattDeviceService3::GetCharacteristicsAsync() const {
    return characteristics_async(*this, BluetoothCacheMode::Cached);
}
Foundation::IAsyncOperation<GattCharacteristicsResult> IGattDeviceService3::GetCharacteristicsAsync(
    BluetoothCacheMode cacheMode) const {
    return characteristics_async(*this, cacheMode);
}

void GattDeviceService::Close() const {
    auto& service = object_of<ServiceObject>(*this, Site::ServiceClose);
    enter(Site::ServiceClose, service_args(service));
    WorldLock lock(state().mutex);
    if (service.closed) return;
    service.closed = true;
    // Counts closed objects, not calls, on the model they share: two handles from separate
    // discoveries, each closed twice, add 2.
    ++service.model->closes;
}

// ---- characteristics -------------------------------------------------------

bool GattCharacteristic::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<CharacteristicObject const*>(object) != nullptr;
}

// No check of the service's `closed` flag: uuid and properties stay available after the service is
// closed, and only reads and writes are refused.
guid GattCharacteristic::Uuid() const { return call<CharacteristicObject>(*this, Site::CharacteristicUuid).model->uuid; }

GattCharacteristicProperties GattCharacteristic::CharacteristicProperties() const {
    return call<CharacteristicObject>(*this, Site::CharacteristicProperties).model->properties;
}

Foundation::IAsyncOperation<GattReadResult> GattCharacteristic::ReadValueAsync() const {
    return read_async(*this, BluetoothCacheMode::Cached);
}
Foundation::IAsyncOperation<GattReadResult> GattCharacteristic::ReadValueAsync(BluetoothCacheMode cacheMode) const {
    return read_async(*this, cacheMode);
}

Foundation::IAsyncOperation<GattWriteResult> GattCharacteristic::WriteValueWithResultAsync(
    Storage::Streams::IBuffer const& value) const {
    // The overload without an option asks for a response, and that choice appears in the log and
    // in write_calls().
    return write_async(*this, value, GattWriteOption::WriteWithResponse);
}
Foundation::IAsyncOperation<GattWriteResult> GattCharacteristic::WriteValueWithResultAsync(
    Storage::Streams::IBuffer const& value, GattWriteOption writeOption) const {
    return write_async(*this, value, writeOption);
}

Foundation::IAsyncOperation<GattWriteResult> GattCharacteristic::WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
    GattClientCharacteristicConfigurationDescriptorValue clientCharacteristicConfigurationDescriptorValue) const {
    auto const value = clientCharacteristicConfigurationDescriptorValue;
    auto [characteristic, args] =
        operable(*this, Site::CharacteristicWriteDescriptorAsync, std::string(" value=") + descriptor_text(value));
    auto model = characteristic->model;
    {
        WorldLock lock(state().mutex);
        // Like value writes, the request is recorded at the call, so a refused one is listed as
        // well.
        model->descriptor_writes.push_back(value);
    }
    return operation<GattWriteResult>(Site::CharacteristicWriteDescriptorAsync, args, [model, value]() {
        WorldLock lock(state().mutex);
        // Only a successful answer changes the current descriptor. notify() does not consult it;
        // delivery depends on the attached handlers and on the service being open.
        if (model->descriptor_answer.status == GattCommunicationStatus::Success) model->descriptor = value;
        return make_handle<GattWriteResult, WriteResultObject>(model->descriptor_answer);
    });
}

event_token GattCharacteristic::ValueChanged(
    Foundation::TypedEventHandler<GattCharacteristic, GattValueChangedEventArgs> const& handler) const {
    // Handlers belong to this one object, not to the characteristic as a whole. Adding one after
    // the service is closed succeeds, but notifications skip the object.
    return add_handler(call<CharacteristicObject>(*this, Site::CharacteristicValueChangedAdd).value_changed, handler);
}

void GattCharacteristic::ValueChanged(event_token const& token) const noexcept {
    // As with the session event, removal is not logged and cannot throw. The removed delegate is
    // destroyed after the world lock is released.
    remove_handler(object_of<CharacteristicObject>(*this, Site::CharacteristicValueChangedAdd).value_changed, token);
}

} // namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile

namespace winrt_sim {

using namespace detail;

// ---- the database handles --------------------------------------------------

winrt::guid Service::uuid() const { return model_->uuid; }

// Duplicate uuids are accepted; characteristic() then finds the one added first, while discovery
// lists them all in the order of adding.
Characteristic Service::add_characteristic(winrt::guid uuid, Props properties, Bytes value) {
    auto characteristic = std::make_shared<CharacteristicModel>();
    // Copied from the service because log texts and handler counts are made from the
    // characteristic's model alone.
    characteristic->address = model_->address;
    characteristic->uuid = uuid;
    characteristic->properties = properties;
    characteristic->value = std::move(value);
    // The model is filled in before the lock is taken, since nothing else can reach it until it is
    // in the list.
    WorldLock lock(state().mutex);
    model_->characteristics.push_back(characteristic);
    return Characteristic(characteristic);
}

Characteristic Service::characteristic(winrt::guid uuid) const {
    WorldLock lock(state().mutex);
    for (auto const& characteristic : model_->characteristics) {
        if (characteristic->uuid == uuid) return Characteristic(characteristic);
    }
    // Thrown with the lock held; the guard releases it while the stack unwinds.
    throw std::out_of_range("winrt stand-in: no characteristic " + guid_text(uuid));
}

// Applies to discoveries whose producer has not run yet, including ones already started. Results
// already made keep the answer they were given.
Service& Service::characteristics_answer(Answer answer) {
    store(model_->answer, answer);
    return *this;
}

std::size_t Service::closes() const {
    return load(model_->closes);
}

// Read without the lock, as are the properties: both are set before the model becomes reachable by
// others.
winrt::guid Characteristic::uuid() const { return model_->uuid; }
Props Characteristic::properties() const { return model_->properties; }

// Replaces what later reads return. It raises no event and adds nothing to writes().
Characteristic& Characteristic::value(Bytes bytes) {
    store(model_->value, std::move(bytes));
    return *this;
}

// Returns a copy made under the lock, so the caller may use it while the platform side goes on
// changing the value.
Bytes Characteristic::value() const {
    return load(model_->value);
}

Characteristic& Characteristic::read_answer(Answer answer) {
    store(model_->read, answer);
    return *this;
}

// Also decides whether a write takes effect: with a status other than Success the value stays as
// it was, though the call is still recorded.
Characteristic& Characteristic::write_answer(Answer answer) {
    store(model_->write, answer);
    return *this;
}

Characteristic& Characteristic::descriptor_answer(Answer answer) {
    store(model_->descriptor_answer, answer);
    return *this;
}

// The bytes go only to the handlers. The stored value is not updated, so a later read returns the
// old one unless value() is set too.
void Characteristic::notify(Bytes bytes) const {
    // Every platform object of the characteristic gets the same arguments,
    // made before the lock is taken.
    auto const args = make_handle<gatt::GattValueChangedEventArgs, ValueChangedArgsObject>(std::move(bytes));
    Deliveries out;
    WorldLock lock(state().mutex);
    // Visits the platform objects still alive and drops expired entries. Each visited object is
    // kept in `out` until after unlocking, as releasing the last reference here would destroy
    // application delegates under the lock.
    each_live(model_->objects, out, [&](std::shared_ptr<CharacteristicObject> const& object) {
        if (object->service->closed) return;
        // Queued on the object's own strand, so notifications to one object keep their order while
        // different objects may be served in parallel. An object without handlers gets no task.
        raise(out, object->strand, object->value_changed, gatt::GattCharacteristic(take, object), args);
    });
}

// Captures the handlers now and runs them when deliver() is called. A handler removed, or a
// service closed, between the two is still called, which lets a test imitate a notification
// already under way.
LateNotification Characteristic::notify_later(Bytes bytes) const {
    auto const args = make_handle<gatt::GattValueChangedEventArgs, ValueChangedArgsObject>(std::move(bytes));
    std::vector<LateNotification::Run> runs;
    Deliveries out;
    WorldLock lock(state().mutex);
    each_live(model_->objects, out, [&](std::shared_ptr<CharacteristicObject> const& object) {
        // Objects without handlers are left out, so they do not add to the count that deliver()
        // returns.
        if (object->service->closed || object->value_changed.size() == 0) return;
        // Whether to use the strand is settled here, not in deliver(). A null strand stands for
        // the concurrent setting, where runs may overlap.
        runs.emplace_back(state().concurrent ? nullptr : object->strand,
                          invoke_all(object->value_changed.snapshot(), gatt::GattCharacteristic(take, object), args));
    });
    return LateNotification(std::move(runs));
}

std::size_t LateNotification::deliver() {
    std::vector<Run> runs;
    // Taking the list out first makes delivery happen once: a second call finds nothing and
    // returns 0.
    runs.swap(runs_);
    for (auto& run : runs) {
        if (run.first) {
            // Through the strand the run waits behind earlier events of the same object. The other
            // branch posts straight to the pool, with no order between runs.
            pool().post(run.first, std::move(run.second));
        } else {
            pool().post(std::move(run.second));
        }
    }
    // The number of runs posted, one per object and not per handler: two objects with three
    // handlers between them give 2. The handlers may not have run yet.
    return runs.size();
}

std::vector<Bytes> Characteristic::writes() const {
    return load(model_->writes);
}

std::vector<WriteCall> Characteristic::write_calls() const {
    WorldLock lock(state().mutex);
    std::vector<WriteCall> calls;
    // Pairs the entries by index. This relies on write_async adding to both lists under one lock,
    // and on the lock held here, so the lists have equal length.
    for (std::size_t i = 0; i < model_->writes.size(); ++i)
        calls.push_back(WriteCall{model_->writes[i], model_->write_options[i]});
    return calls;
}

// Every requested value in call order, including those answered with a failure; descriptor() gives
// just the last one that succeeded.
std::vector<DescriptorValue> Characteristic::descriptor_writes() const {
    return load(model_->descriptor_writes);
}

DescriptorValue Characteristic::descriptor() const {
    return load(model_->descriptor);
}

std::int64_t Characteristic::value_changed_handlers() const {
    // Nothing is posted here. It only holds the visited objects until the lock is released.
    Deliveries out;
    WorldLock lock(state().mutex);
    std::int64_t n = 0;
    each_live(model_->objects, out, [&](std::shared_ptr<CharacteristicObject> const& object) {
        // Adds up over all live objects, those of closed services included: one object with two
        // handlers and another with one give 3.
        n += static_cast<std::int64_t>(object->value_changed.size());
    });
    return n;
}

} // namespace winrt_sim
