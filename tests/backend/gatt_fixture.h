// Additions of the connection, discovery and characteristic tests to the
// shared fixture: a peripheral with a small GATT database, connecting, and
// the waits these tests need.
//
//   settle()       every completion and task the world has so far has run:
//                  a barrier request through the worker, repeated until no
//                  platform call happens meanwhile. Works before the adapter
//                  is known, and sends no adapter event.
//   hold_worker()  parks the worker inside an event until open_worker(), so
//                  a test can line tasks up behind it in a chosen order.
//   lines()        the events in their one-line form, barrier events left out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"

namespace vora_test {

using winrt_sim::Props;

constexpr std::uint64_t kAddress = 0xA1B2C3D4E5F6;
inline const std::string kId = "A1:B2:C3:D4:E5:F6";
inline const std::string kLowerId = "a1:b2:c3:d4:e5:f6";

// The 36-character form of a 16-bit UUID, as events carry it.
inline std::string uuid36(const char* four_digits) {
    return std::string("0000") + four_digits + "-0000-1000-8000-00805f9b34fb";
}

inline std::string up(const std::string& id) { return "connection_changed(" + id + ", true, )"; }
inline std::string down(const std::string& id, const std::string& reason) {
    return "connection_changed(" + id + ", false, " + reason + ")";
}

// Call sites whose held operations a step releases: those of the adapter
// lookup, of a connect up to its link, and of a fetch of the GATT database.
using Sites = std::vector<std::string>;
inline const Sites kAdapterSites = {"BluetoothAdapter.GetDefaultAsync", "BluetoothAdapter.GetRadioAsync"};
inline const Sites kConnectSites = {"BluetoothLEDevice.FromBluetoothAddressAsync", "GattSession.FromDeviceIdAsync"};
inline const Sites kFetchSites = {"BluetoothLEDevice.GetGattServicesAsync", "GattDeviceService.GetCharacteristicsAsync"};

inline std::string join(const Sites& sites) {
    std::string out;
    for (const auto& site : sites) out += " " + site;
    return out;
}

// Faults injected as access refusals, and the text they make.
inline const std::string kDenied = "platform 0x80070005: Access is denied.";
inline void deny(const char* site, winrt_sim::FaultMode mode = winrt_sim::once()) {
    winrt_sim::world().fail_call(site, winrt::hresult(E_ACCESSDENIED), {}, mode);
}
inline void deny_completion(const char* site) {
    winrt_sim::world().fail_completion(site, winrt::hresult(E_ACCESSDENIED));
}

class GattTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        sink->observer = [this](const Event& e) {
            if (e.kind == "diagnostic" && e.text == "discover ~gate: not connected") gate->hold();
        };
    }

    void TearDown() override {
        open_worker();
        BackendTest::TearDown();
    }

    // Adapter and radio on, announced, and the announcement forgotten.
    void ready() {
        make_ready();
        sink->clear();
    }

    // A known peripheral: heart rate (2A37 read+notify, 2A39 write) and
    // battery (2A19 read+indicate, 2A1A write-without-response+notify+indicate).
    winrt_sim::Peripheral add_peripheral(std::uint64_t address = kAddress) {
        auto p = world().add_peripheral(address);
        p.known(true);
        auto heart = p.add_service(winrt_sim::uuid16(0x180D));
        heart.add_characteristic(winrt_sim::uuid16(0x2A37), Props::Read | Props::Notify, {0x00, 0x48});
        heart.add_characteristic(winrt_sim::uuid16(0x2A39), Props::Write);
        auto battery = p.add_service(winrt_sim::uuid16(0x180F));
        battery.add_characteristic(winrt_sim::uuid16(0x2A19), Props::Read | Props::Indicate, {0x64});
        battery.add_characteristic(winrt_sim::uuid16(0x2A1A),
                                   Props::Indicate | Props::Notify | Props::WriteWithoutResponse);
        return p;
    }

    winrt_sim::Characteristic characteristic(std::uint32_t service, std::uint32_t uuid,
                                             std::uint64_t address = kAddress) {
        return world().peripheral(address).service(winrt_sim::uuid16(service)).characteristic(winrt_sim::uuid16(uuid));
    }

    // Connects with prompt completions and waits for the link to be reported up.
    void connect(const std::string& id = kId) {
        backend->connect(id);
        ASSERT_TRUE(wait_line("connection_changed(" + id + ", true, )"));
    }

    // Connected and discovered; the events so far forgotten.
    void connect_discovered(const std::string& id = kId) {
        connect(id);
        backend->discover(id);
        ASSERT_TRUE(wait_for_event([&](const Event& e) { return e.kind == "services_discovered" && e.id == id; }));
        sink->clear();
    }

    bool wait_line(const std::string& line) {
        return wait_for_event([&](const Event& e) { return e.str() == line; });
    }

    template <class Pred>
    bool wait_for_event(Pred pred) {
        return sink->wait_for([&](const std::vector<Event>& all) {
            for (const auto& e : all)
                if (pred(e)) return true;
            return false;
        });
    }

    // The operation held at `site`, once the system has started one there.
    winrt_sim::HeldOp held_op(const std::string& site) {
        winrt_sim::HeldOp found;
        const bool seen = world().wait_until([&] {
            for (const auto& op : world().held())
                if (op.site == site) {
                    found = op;
                    return true;
                }
            return false;
        });
        EXPECT_TRUE(seen) << "nothing held at " << site;
        return found;
    }

    // Releases the operations held at `sites` as they appear until `done`
    // holds; whatever else is held stays held, so that a step never takes
    // along an operation a later step means to hold on to. Polls: `done`
    // usually waits for an event, which the world does not signal.
    template <class Done>
    bool release_until(const Sites& sites, Done done) {
        const bool finished = eventually([&] {
            if (done()) return true;
            for (const auto& op : world().held())
                if (std::find(sites.begin(), sites.end(), op.site) != sites.end()) world().release(op.id);
            return false;
        });
        if (!finished) {
            std::string still;
            for (const auto& op : world().held()) still += " " + op.site;
            ADD_FAILURE() << "releasing" << join(sites) << " never got the step done; held:"
                          << (still.empty() ? " nothing" : still);
        }
        return finished;
    }

    // Handlers attached to the platform objects of one device.
    static std::int64_t device_handlers(std::uint64_t address = kAddress) {
        std::int64_t n = 0;
        for (const char* kind : {"BluetoothLEDevice.ConnectionStatusChanged", "BluetoothLEDevice.GattServicesChanged",
                                 "GattSession.SessionStatusChanged", "GattCharacteristic.ValueChanged"})
            n += world().attached_handlers(kind, address);
        return n;
    }

    void settle() {
        for (int round = 0; round < 100; ++round) {
            const auto calls_before = world().calls().size();
            ASSERT_TRUE(world().drain());
            const auto answered = barriers(sink->events());
            backend->discover("~sync");
            ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) { return barriers(all) > answered; }));
            ASSERT_TRUE(vora::wait_for_closing(10s)) << "a close or stop never returned";
            ASSERT_TRUE(world().drain());
            if (world().calls().size() == calls_before) return;
        }
        FAIL() << "the world never settled";
    }

    static std::size_t barriers(const std::vector<Event>& all) {
        std::size_t n = 0;
        for (const auto& e : all) n += e.kind == "services_discovered" && e.id == "~sync";
        return n;
    }

    // Parks the worker inside an event; everything posted from now on waits
    // behind it until open_worker().
    void hold_worker() {
        gate = std::make_unique<Gate>();
        backend->discover("~gate");
        ASSERT_TRUE(gate->wait_entered());
    }

    void open_worker() {
        if (gate) gate->open();
    }

    static bool barrier(const Event& e) {
        return e.id == "~sync" || e.id == "~gate" || e.text == "discover ~sync: not connected" ||
               e.text == "discover ~gate: not connected";
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : sink->events())
            if (!barrier(e)) out.push_back(e.str());
        return out;
    }

    std::vector<Event> of_kind(const std::string& kind) const {
        std::vector<Event> out;
        for (const auto& e : sink->of_kind(kind))
            if (!barrier(e)) out.push_back(e);
        return out;
    }
    std::size_t count(const std::string& kind) const { return of_kind(kind).size(); }

private:
    std::unique_ptr<Gate> gate;
};

} // namespace vora_test
