// The shared fixture of the BlueZ backend suite: a private bus with the
// scripted bluetoothd, a recording sink and one backend per test, plus the
// moves most tests make (an adapter that is on, a scan, a connected device
// with services).
//
// Every test ends with the backend destroyed before the bus, and checks
// that its teardown ended.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <bluez_mock/mock_bus.h>
#include <gtest/gtest.h>

#include "core/backend.h"
#include "recording_events.h"

namespace vora_test {

using namespace std::chrono_literals;
using vora::bluez_mock::Bytes;
using vora::bluez_mock::MockBus;
using vora::bluez_mock::Props;
using Lines = std::vector<std::string>;

inline const std::string kId = "A1:B2:C3:D4:E5:F6";
inline const std::string kHeartRate = "0000180d-0000-1000-8000-00805f9b34fb";
inline const std::string kMeasurement = "00002a37-0000-1000-8000-00805f9b34fb";
inline const std::string kBattery = "0000180f-0000-1000-8000-00805f9b34fb";
inline const std::string kLevel = "00002a19-0000-1000-8000-00805f9b34fb";
inline const std::string kControl = "00002a39-0000-1000-8000-00805f9b34fb";

inline std::string up(const std::string& id) { return "connection_changed(" + id + ", true, )"; }
inline std::string down(const std::string& id, const std::string& reason) {
    return "connection_changed(" + id + ", false, " + reason + ")";
}
inline std::string op(const std::string& id, int op_id, const std::string& error = "") {
    return "op_completed(" + id + ", " + std::to_string(op_id) + ", " + (error.empty() ? "true" : "false") + ", " +
           error + ")";
}

class BluezTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    void TearDown() override {
        backend.reset();
        EXPECT_TRUE(vora::wait_for_closing(10s)) << "the teardown never ended";
        bus.reset();
    }

    // A fresh bus, sink and backend, for rows that each need their own.
    // The mock as bluetoothd `version` behaves.
    static vora::bluez_mock::Options at(const char* version) {
        vora::bluez_mock::Options options;
        options.bluez_version = version;
        return options;
    }

    void start(vora::bluez_mock::Options options = {}) {
        backend.reset();
        bus.reset();
        bus = std::make_unique<MockBus>(options);
        sink = std::make_shared<RecordingEvents>();
        backend = vora::make_backend(sink);
    }

    // hci0, on, and the backend's state ready.
    void ready(const Props& props = {{"Powered", true}}) {
        hci0 = bus->add_adapter("hci0", props);
        backend->request_permission();
        ASSERT_TRUE(wait_state(2)) << "the adapter never became ready";
    }

    bool wait_state(std::int32_t state) {
        return sink->wait_for([state](const std::vector<Event>& all) {
            for (const auto& e : all)
                if (e.kind == "adapter_state_changed" && e.number == state) return true;
            return false;
        });
    }

    // Ready, scanning with `filter`, and bluetoothd's discovery running.
    void scan(const std::vector<std::string>& filter = {}) {
        ready();
        backend->start_scan(filter);
        ASSERT_TRUE(bus->wait_for_calls("StartDiscovery")) << "discovery never started";
    }

    bool wait_line(const std::string& line) {
        return sink->wait_for([&line](const std::vector<Event>& all) {
            for (const auto& e : all)
                if (e.str() == line) return true;
            return false;
        });
    }

    // A device bluetoothd knows, with the heart rate service (measurement:
    // notify; control point: write, write-without-response) and the battery
    // service (level: read, notify).
    std::string add_peripheral(const std::string& address = kId) {
        const std::string device = bus->add_device(hci0, address, {{"Name", "HRM"}});
        const std::string heart = bus->add_service(device, kHeartRate);
        measurement = bus->add_characteristic(heart, kMeasurement, {"notify"});
        control = bus->add_characteristic(heart, kControl, {"write", "write-without-response"});
        const std::string battery = bus->add_service(device, kBattery);
        level = bus->add_characteristic(battery, kLevel, {"read", "notify"}, {0x64});
        return device;
    }

    // Ready, the peripheral connected and its services discovered.
    std::string connected_peripheral() {
        ready();
        const std::string device = add_peripheral();
        backend->connect(kId);
        EXPECT_TRUE(wait_line(up(kId)));
        backend->discover(kId);
        EXPECT_TRUE(sink->wait_count("services_discovered", 1));
        return device;
    }

    // Returns once the worker has run every task posted before: a connect
    // with an id that is no device id is answered at once.
    void sync() {
        const std::string marker = "sync " + std::to_string(++syncs);
        backend->connect(marker);
        ASSERT_TRUE(wait_line(down(marker, "unknown device"))) << "the worker is stuck";
    }

    // The events so far without diagnostics, adapter states and sync markers.
    Lines lines() const {
        Lines out;
        for (const auto& e : sink->events()) {
            if (e.kind == "diagnostic" || e.kind == "adapter_state_changed" || e.id.rfind("sync ", 0) == 0) continue;
            out.push_back(e.str());
        }
        return out;
    }

    std::vector<std::string> diagnostics() const {
        std::vector<std::string> out;
        for (auto& e : sink->of_kind("diagnostic")) out.push_back(e.text);
        return out;
    }

    bool has_diagnostic(const std::string& text) const {
        for (const auto& d : diagnostics())
            if (d == text) return true;
        return false;
    }

    std::unique_ptr<MockBus> bus;
    std::shared_ptr<RecordingEvents> sink;
    std::unique_ptr<vora::Backend> backend;
    std::string hci0;
    std::string measurement, control, level;
    int syncs = 0;
};

} // namespace vora_test
