// The one channel through which a backend reports results: one operation per
// script signal, with the signal's arguments in the signal's order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vora {

struct ServiceData {
    std::string uuid;
    std::vector<std::uint8_t> data;
};

// Everything a device has advertised so far.
struct AdvertData {
    std::vector<std::string> service_uuids;
    std::vector<ServiceData> service_data;
    std::vector<std::uint8_t> manufacturer_data;
    bool connectable = true;
};

struct CharacteristicInfo {
    std::string uuid;
    std::vector<std::string> props;
};

struct ServiceInfo {
    std::string uuid;
    std::vector<CharacteristicInfo> characteristics;
};

// Called only from the backend's worker thread, one call at a time. An
// implementation must return promptly and must not keep references to the
// arguments after the call.
class Events {
public:
    virtual ~Events() = default;
    virtual void adapter_state_changed(std::int32_t state) = 0;
    virtual void device_found(const std::string& id, const std::string& name, std::int32_t rssi,
                              const AdvertData& adv) = 0;
    virtual void connection_changed(const std::string& id, bool connected, const std::string& reason) = 0;
    virtual void services_discovered(const std::string& id, const std::vector<ServiceInfo>& services) = 0;
    virtual void value_received(const std::string& id, const std::string& char_uuid,
                                const std::vector<std::uint8_t>& bytes) = 0;
    virtual void op_completed(const std::string& id, std::int32_t op_id, bool ok, const std::string& error) = 0;
    virtual void diagnostic(const std::string& text) = 0;
};

} // namespace vora
