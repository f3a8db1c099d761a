// VoraBle's methods as a script calls them: answers from the adapter state,
// operation ids, arguments reaching the platform, and the object's end.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "script_fixture.h"
#include "thread_gate.h"

namespace {

using godot::Array;
using godot::PackedByteArray;
using godot::Variant;
using script_test::Emission;
using script_test::id_of;
using script_test::ScriptTest;
using script_test::text;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The same address in the two forms the tests need. The simulated radio takes the number, while
// scripts pass and receive its bytes as upper-case hex from the highest down, so 0xA1B2C3D4E5F6
// reads A1:B2:C3:D4:E5:F6. Change both together.
constexpr uint64_t sensor_address = 0xA1B2C3D4E5F6;
const char *const sensor_id = "A1:B2:C3:D4:E5:F6";
// The 128-bit spelling of uuid16(0xFFF1), the characteristic that add_sensor creates; the short
// value fills the last four digits of the first group.
const char *const control_uuid = "0000fff1-0000-1000-8000-00805f9b34fb";

class VoraBleMethods : public ScriptTest {
protected:
    // A known peripheral with one writable, readable characteristic.
    winrt_sim::Characteristic add_sensor() {
        auto sensor = winrt_sim::world().add_peripheral(sensor_address).known();
        // The handle returned here lets a test look at the device's side, as the empty-write test
        // does with writes().
        return sensor.add_service(winrt_sim::uuid16(0xFFF0))
            .add_characteristic(winrt_sim::uuid16(0xFFF1), winrt_sim::Props::Read | winrt_sim::Props::Write, {0x01});
    }

    // Waits for each event before the next request, so discovery starts only on a confirmed
    // connection. It checks the first connection_changed in the log, so it needs a log without
    // earlier ones. A failed ASSERT leaves this helper only, not the test that called it.
    void connect_and_discover(const Variant &ble) {
        call(ble, "connect_device", {sensor_id});
        ASSERT_TRUE(flush_until_count("connection_changed", 1));
        ASSERT_EQ(of("connection_changed")[0].args.at(1), Variant(true));
        call(ble, "discover", {sensor_id});
        ASSERT_TRUE(flush_until_count("services_discovered", 1));
    }

    std::vector<Emission> from(const Variant &object) const {
        std::vector<Emission> out;
        for (const auto &e : log) {
            if (e.object == id_of(object)) out.push_back(e);
        }
        return out;
    }
};

TEST_F(VoraBleMethods, ANewObjectAnswersItsGettersWithoutAThreadOrAPlatformCall) {
    // Counted before make_ble, so a thread started by the constructor would show up too.
    const uint64_t threads_before = thread_gate::started();
    Variant ble = make_ble();
    EXPECT_EQ(call(ble, "get_state"), Variant(-1));
    EXPECT_EQ(call(ble, "get_state_name"), Variant("not_started"));
    EXPECT_EQ(call(ble, "get_authorization"), Variant("allowed"));
    // Dropped before the checks, so the destructor is held to the same rule as the getters.
    ble = Variant();
    EXPECT_EQ(thread_gate::started(), threads_before);
    EXPECT_TRUE(winrt_sim::world().calls().empty());
}

TEST_F(VoraBleMethods, OperationIdsStartAtTwoForEachObjectWhateverBecomesOfTheRequests) {
    Variant ble = make_ble();
    // No peripheral was added, so these requests are bound to fail. The id comes back from the
    // call itself, before the outcome is known, and the failure arrives later as op_completed with
    // that id.
    EXPECT_EQ(call(ble, "read", {sensor_id, control_uuid}), Variant(2));
    EXPECT_EQ(call(ble, "write", {sensor_id, control_uuid, PackedByteArray(), true}), Variant(3));
    EXPECT_EQ(call(ble, "subscribe", {sensor_id, control_uuid, true}), Variant(4));
    ASSERT_TRUE(flush_until_count("op_completed", 3));
    std::vector<Variant> ids;
    for (const Emission &done : of("op_completed")) {
        // op_completed carries the device id, the operation id, the success flag and the error
        // text, in that order.
        ids.push_back(done.args.at(1));
        EXPECT_EQ(done.args.at(2), Variant(false));
        EXPECT_EQ(done.args.at(3), Variant("not connected"));
    }
    EXPECT_THAT(ids, ElementsAre(Variant(2), Variant(3), Variant(4)));

    // The first object is still alive here, so a counter shared between objects would give 5
    // instead of 2.
    Variant second = make_ble();
    EXPECT_EQ(call(second, "read", {sensor_id, control_uuid}), Variant(2));
}

TEST_F(VoraBleMethods, AnEmptyScanListScansWithoutAFilter) {
    Variant ble = make_ble();
    call(ble, "start_scan", {Array()});  // a script's [] literal
    // An advertisement sent before the watcher runs could go by unheard, so wait for the start
    // first.
    ASSERT_TRUE(winrt_sim::world().wait_until([] { return winrt_sim::world().started_watchers() == 1; }));
    winrt_sim::world().advertise(winrt_sim::Advertisement{sensor_address}.with_name(u"plain"));
    ASSERT_TRUE(flush_until_count("device_found", 1));
    EXPECT_EQ(of("device_found")[0].args.at(0), Variant(sensor_id));
    EXPECT_EQ(of("device_found")[0].args.at(1), Variant("plain"));
}

TEST_F(VoraBleMethods, AnEmptyWriteReachesTheDeviceAsNoBytes) {
    winrt_sim::Characteristic control = add_sensor();
    Variant ble = make_ble();
    connect_and_discover(ble);
    const Variant op = call(ble, "write", {sensor_id, control_uuid, PackedByteArray(), true});
    ASSERT_TRUE(flush_until_count("op_completed", 1));
    EXPECT_THAT(of("op_completed")[0].args, ElementsAre(Variant(sensor_id), op, Variant(true), Variant("")));
    // This asks for exactly one write whose payload is empty. If the empty write had been skipped
    // on the way, the list would have no element and the match would fail.
    EXPECT_THAT(control.writes(), ElementsAre(winrt_sim::Bytes{}));
}

TEST_F(VoraBleMethods, DroppingTheLastReferenceWithRequestsInFlightEmitsNothingMore) {
    add_sensor();
    Variant ble = make_ble();
    // Set before the connect, so that the lookup it starts stays pending.
    winrt_sim::world().hold_completions(true);
    call(ble, "connect_device", {sensor_id});
    // The id is not an address, so this read gets its answer without the held lookup. That leaves
    // one event queued and one system operation open when the object goes.
    call(ble, "read", {"not a device", control_uuid});
    ASSERT_TRUE(host.wait_for_deferred(std::chrono::seconds(10)));  // the read's answer is on its way
    ASSERT_TRUE(winrt_sim::world().wait_until([] { return !winrt_sim::world().held().empty(); }));

    ble = Variant();  // the worker is stopped and the held lookup cancelled before this returns
    // Releasing after the drop gives a lookup that was not cancelled its chance to call back into
    // the freed object.
    winrt_sim::world().release_all();
    // Zero also covers the read's answer: it was queued before the drop and is discarded with its
    // object.
    EXPECT_EQ(host.flush(), 0u);
    EXPECT_TRUE(log.empty());
}

TEST_F(VoraBleMethods, AWorkerThreadThatCannotStartBecomesADiagnostic) {
    Variant ble = make_ble();
    {
        // The refusal covers only the two requests in this block; threads can be created again
        // when it ends.
        thread_gate::Refusal refusal;
        EXPECT_EQ(call(ble, "read", {sensor_id, control_uuid}), Variant(2));
        call(ble, "start_scan", {Array()});
    }
    // One diagnostic for each refused request, the read and the scan. The loop also shows that the
    // read gets no op_completed, because the log may hold nothing but diagnostics.
    ASSERT_TRUE(flush_until_count("diagnostic", 2));
    for (const Emission &e : log) {
        EXPECT_EQ(e.signal, "diagnostic");
        EXPECT_THAT(text(e.args.at(0)), StartsWith("Bluetooth: can't start the worker thread ("));
    }
    log.clear();

    // The scan takes no id, so after the refused read's 2 the next one is 3.
    EXPECT_EQ(call(ble, "read", {sensor_id, control_uuid}), Variant(3)) << "the refused request still used its id";
    ASSERT_TRUE(flush_until_count("op_completed", 1));
    EXPECT_EQ(of("op_completed")[0].args.at(1), Variant(3)) << "the worker starts once threads are available";
}

// Objects die while their worker is busy delivering: whichever thread drops
// the last reference, no handler may run for the object afterwards. The
// main thread runs no frame while another thread frees the object: the
// engine runs a queued call on an object it still finds by id, also one
// that another thread is freeing at that moment.
TEST_F(VoraBleMethods, EventsRacingTheObjectsDestructionNeverReachIt) {
    std::atomic<bool> advertising{true};
    std::thread radio([&] {
        for (uint64_t n = 0; advertising.load(); ++n) {
            // The addresses cycle through 64 values and the signal strength through 30, so the
            // scan keeps getting changed data. For n = 100 that is address 0x100000 + 36 and an
            // rssi of -50.
            winrt_sim::world().advertise(winrt_sim::Advertisement{0x100000 + n % 64}.with_rssi(int16_t(-40 - n % 30)));
        }
    });
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        Variant ble = make_ble();
        // Read now, because the Variant is empty once the object has been dropped.
        const uint64_t id = id_of(ble);
        call(ble, "start_scan", {Array()});
        // Waiting for a first event makes sure the worker is already delivering when the object is
        // dropped.
        ASSERT_TRUE(flush_until_count("device_found", 1));

        if (round % 2 == 0) {
            ble = Variant();
        } else {
            // The move leaves this thread's closure with the last reference, so the destructor
            // runs there. The lambda is mutable because it assigns to its own capture.
            std::thread dropper([doomed = std::move(ble)]() mutable { doomed = Variant(); });
            dropper.join();
            // After the join nothing else may keep the object alive; a leftover reference would
            // mean that it was not freed on the dropper thread.
            ASSERT_EQ(host.live_objects(), 0u);
        }
        // Events logged up to here came while the object lived and are fine. Only entries added by
        // the flush below are checked against its id.
        const size_t seen = log.size();
        host.flush();
        for (size_t i = seen; i < log.size(); ++i) EXPECT_NE(log[i].object, id) << log[i].signal;
        // Without this the next round's flush_until_count would be satisfied by an old
        // device_found.
        log.clear();
    }
    advertising.store(false);
    radio.join();
}

} // namespace
