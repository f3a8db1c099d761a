// Backend events on their way to a script: the sink is driven from a thread
// of its own, as the worker would, and a script's handlers see the result.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes keep the heap themselves and say what is in use.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define VORA_TEST_SANITIZER_HEAP 1
#else
#include <malloc.h>
#endif

#include "godot_events.h"
#include "vora_ble.h"
#include "script_fixture.h"

namespace {

using godot::Array;
using godot::Dictionary;
using godot::PackedByteArray;
using godot::String;
using godot::Variant;
using script_test::Arguments;
using script_test::Emission;
using script_test::id_of;
using script_test::text;
using ::testing::ElementsAre;

// A sink aimed at a VoraBle object, separate from the object's own backend.
class SignalDelivery : public script_test::ScriptTest {
protected:
    void SetUp() override {
        ScriptTest::SetUp();
        ble = make_ble();
        emitter->object_id = id_of(ble);
        events = vora::make_godot_events(emitter);
    }

    void TearDown() override {
        ble = Variant();
        ScriptTest::TearDown();
    }

    // Runs `produce` on another thread, as the backend's worker would.
    template <class Produce>
    void on_worker(Produce produce) {
        std::thread([&] { produce(*events); }).join();
    }

    Emission only(const std::string &signal) {
        EXPECT_TRUE(flush_until_count(signal, 1));
        EXPECT_EQ(log.size(), 1u);
        return log.empty() ? Emission{} : log.front();
    }

    std::vector<std::string> keys(const Dictionary &entries) {
        std::vector<std::string> out;
        const Array all = entries.keys();
        for (int64_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(all[i].get_type(), Variant::STRING) << "keys are Strings, not StringNames";
            out.push_back(text(all[i]));
        }
        return out;
    }

    Variant ble;
    std::shared_ptr<vora::Emitter> emitter = std::make_shared<vora::Emitter>();
    std::shared_ptr<vora::Events> events;
};

PackedByteArray bytes(std::initializer_list<uint8_t> values) {
    PackedByteArray out;
    for (uint8_t v : values) out.push_back(v);
    return out;
}

TEST_F(SignalDelivery, AdvertisementDictionaryHasItsFourKeysEvenWhenEmpty) {
    on_worker([](vora::Events &sink) { sink.device_found("AA:BB:CC:DD:EE:01", "", -70, vora::AdvertData{}); });
    const Emission found = only("device_found");
    ASSERT_EQ(found.args.size(), 4u);
    EXPECT_EQ(found.args[2], Variant(-70));

    const Dictionary adv = found.args[3];
    EXPECT_THAT(keys(adv), ElementsAre("service_uuids", "service_data", "manufacturer_data", "connectable"));
    EXPECT_EQ(adv[String("service_uuids")], Variant(Array()));
    EXPECT_EQ(adv[String("service_data")], Variant(Dictionary()));
    EXPECT_EQ(adv[String("manufacturer_data")], Variant(PackedByteArray()));
    EXPECT_EQ(adv[String("connectable")], Variant(true));
}

TEST_F(SignalDelivery, AdvertisementContentKeepsItsOrder) {
    vora::AdvertData adv;
    adv.service_uuids = {"0000180d-0000-1000-8000-00805f9b34fb", "0000180f-0000-1000-8000-00805f9b34fb"};
    adv.service_data = {{"0000180f-0000-1000-8000-00805f9b34fb", {0x64}}, {"0000feaa-0000-1000-8000-00805f9b34fb", {}}};
    adv.manufacturer_data = {0x4C, 0x00, 0x02, 0x15};
    adv.connectable = false;
    on_worker([&](vora::Events &sink) { sink.device_found("AA:BB:CC:DD:EE:01", "Band", -40, adv); });
    const Dictionary got = only("device_found").args.at(3);

    const Array uuids = got[String("service_uuids")];
    ASSERT_EQ(uuids.size(), 2);
    EXPECT_EQ(text(uuids[1]), adv.service_uuids[1]);
    const Dictionary service_data = got[String("service_data")];
    EXPECT_THAT(keys(service_data), ElementsAre(adv.service_data[0].uuid, adv.service_data[1].uuid));
    EXPECT_EQ(service_data[String(adv.service_data[0].uuid.c_str())], Variant(bytes({0x64})));
    EXPECT_EQ(service_data[String(adv.service_data[1].uuid.c_str())], Variant(PackedByteArray()));
    EXPECT_EQ(got[String("manufacturer_data")], Variant(bytes({0x4C, 0x00, 0x02, 0x15})));
    EXPECT_EQ(got[String("connectable")], Variant(false));
}

TEST_F(SignalDelivery, ServicesNestCharacteristicsWithTheirProperties) {
    const std::vector<vora::ServiceInfo> services = {
        {"0000180d-0000-1000-8000-00805f9b34fb",
         {{"00002a37-0000-1000-8000-00805f9b34fb", {"notify"}}, {"00002a38-0000-1000-8000-00805f9b34fb", {}}}},
        {"0000180f-0000-1000-8000-00805f9b34fb", {}},
    };
    on_worker([&](vora::Events &sink) {
        sink.services_discovered("AA:BB:CC:DD:EE:01", services);
        sink.services_discovered("AA:BB:CC:DD:EE:01", {});
    });
    ASSERT_TRUE(flush_until_count("services_discovered", 2));

    const Array got = log[0].args.at(1);
    ASSERT_EQ(got.size(), 2);
    const Dictionary heart = got[0];
    EXPECT_THAT(keys(heart), ElementsAre("uuid", "characteristics"));
    EXPECT_EQ(text(heart[String("uuid")]), services[0].uuid);
    const Array characteristics = heart[String("characteristics")];
    ASSERT_EQ(characteristics.size(), 2);
    const Dictionary rate = characteristics[0];
    EXPECT_THAT(keys(rate), ElementsAre("uuid", "props"));
    EXPECT_EQ(text(rate[String("uuid")]), services[0].characteristics[0].uuid);
    Array notify_only;
    notify_only.push_back(String("notify"));
    EXPECT_EQ(rate[String("props")], Variant(notify_only));
    EXPECT_EQ(Dictionary(characteristics[1])[String("props")], Variant(Array()));
    EXPECT_EQ(Dictionary(got[1])[String("characteristics")], Variant(Array()));

    EXPECT_EQ(log[1].args.at(1), Variant(Array())) << "an empty discovery is an empty Array";
}

// The engine's UTF-8 parse ends at the first zero byte, length or not, so a
// name with an embedded NUL reaches the script cut there.
TEST_F(SignalDelivery, TextArrivesAsUtf8UpToItsFirstNul) {
    const std::string name("Caf\xC3\xA9 \xE2\x99\xA5 \xF0\x9F\x98\x80\0tail", 19);
    on_worker([&](vora::Events &sink) { sink.device_found("AA:BB:CC:DD:EE:01", name, -50, {}); });
    const String got = only("device_found").args.at(1);
    EXPECT_EQ(got.length(), 8) << "code points up to the NUL";
    EXPECT_EQ(got[3], U'\u00E9');
    EXPECT_EQ(got[7], U'\U0001F600');
    EXPECT_EQ(text(got), name.substr(0, name.find('\0')));
}

TEST_F(SignalDelivery, EverySignalOnTheMainThreadInTheWorkersOrder) {
    on_worker([](vora::Events &sink) {
        sink.adapter_state_changed(2);
        sink.connection_changed("AA:BB:CC:DD:EE:01", true, "");
        sink.value_received("AA:BB:CC:DD:EE:01", "00002a38-0000-1000-8000-00805f9b34fb", {0x01, 0x00, 0xFF});
        sink.op_completed("AA:BB:CC:DD:EE:01", 2, true, "");
        sink.op_completed("AA:BB:CC:DD:EE:01", -7, false, "not found");
        sink.connection_changed("AA:BB:CC:DD:EE:01", false, "remote");
        sink.diagnostic("scan: stopped");
    });
    EXPECT_EQ(host.pending_deferred(), 1u) << "one deferred call for the whole batch";
    EXPECT_EQ(host.flush(), 1u);
    std::vector<std::string> order;
    for (const Emission &e : log) {
        order.push_back(e.signal);
        EXPECT_EQ(e.thread, host.main_thread()) << e.signal;
    }
    EXPECT_THAT(order, ElementsAre("adapter_state_changed", "connection_changed", "value_received", "op_completed",
                                   "op_completed", "connection_changed", "diagnostic"));
    EXPECT_THAT(log[0].args, ElementsAre(Variant(2)));
    EXPECT_THAT(log[1].args, ElementsAre(Variant("AA:BB:CC:DD:EE:01"), Variant(true), Variant("")));
    EXPECT_THAT(log[2].args, ElementsAre(Variant("AA:BB:CC:DD:EE:01"), Variant("00002a38-0000-1000-8000-00805f9b34fb"),
                                         Variant(bytes({0x01, 0x00, 0xFF}))));
    EXPECT_THAT(log[3].args, ElementsAre(Variant("AA:BB:CC:DD:EE:01"), Variant(2), Variant(true), Variant("")));
    EXPECT_THAT(log[4].args,
                ElementsAre(Variant("AA:BB:CC:DD:EE:01"), Variant(-7), Variant(false), Variant("not found")));
    EXPECT_THAT(log[5].args, ElementsAre(Variant("AA:BB:CC:DD:EE:01"), Variant(false), Variant("remote")));
    EXPECT_THAT(log[6].args, ElementsAre(Variant("scan: stopped")));
}

TEST_F(SignalDelivery, NothingIsQueuedOnceTheObjectIdIsCleared) {
    {
        std::lock_guard<std::mutex> lock(emitter->mutex);
        emitter->object_id = 0;
    }
    on_worker([](vora::Events &sink) { sink.diagnostic("after the end"); });
    EXPECT_EQ(host.pending_deferred(), 0u);
    EXPECT_EQ(host.flush(), 0u);
    EXPECT_TRUE(log.empty());
}

TEST_F(SignalDelivery, AnEmissionQueuedBeforeTheObjectWasFreedNeverArrives) {
    on_worker([](vora::Events &sink) { sink.diagnostic("just before the end"); });
    EXPECT_EQ(host.pending_deferred(), 1u);
    ble = Variant();
    EXPECT_EQ(host.flush(), 0u);
    EXPECT_TRUE(log.empty());
    on_worker([](vora::Events &sink) { sink.diagnostic("after the end"); });
    EXPECT_EQ(host.pending_deferred(), 0u) << "the freed object's id finds nothing";
}

TEST_F(SignalDelivery, EachValueCarriesItsOwnDeviceAndCharacteristic) {
    // More device and characteristic pairs than a sink keeps converted,
    // interleaved, then the first ones again once they were pushed out; and
    // pairs that differ in the id alone or in the UUID alone.
    std::vector<std::pair<std::string, std::string>> sent;
    for (int round = 0; round < 2; ++round) {
        for (int device = 0; device < 10; ++device) {
            const std::string id = "AA:BB:CC:DD:EE:0" + std::to_string(device);
            for (const char *uuid : {"00002a37-0000-1000-8000-00805f9b34fb", "00002a38-0000-1000-8000-00805f9b34fb"})
                sent.emplace_back(id, uuid);
        }
    }
    on_worker([&](vora::Events &sink) {
        for (std::size_t i = 0; i < sent.size(); ++i)
            sink.value_received(sent[i].first, sent[i].second, {static_cast<std::uint8_t>(i)});
    });
    ASSERT_TRUE(flush_until_count("value_received", sent.size()));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_THAT(log[i].args, ElementsAre(Variant(sent[i].first.c_str()), Variant(sent[i].second.c_str()),
                                             Variant(bytes({static_cast<std::uint8_t>(i)}))))
            << "value " << i;
    }
}

// Pairs that come back after others, then again at once: each value still
// names its own device and characteristic.
TEST_F(SignalDelivery, APairThatComesBackAfterOthersKeepsItsOwnSubject) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int device = 0; device < 10; ++device)
        pairs.emplace_back("AA:BB:CC:DD:EE:0" + std::to_string(device), "00002a37-0000-1000-8000-00805f9b34fb");
    std::vector<std::pair<std::string, std::string>> sent = pairs;
    for (const int again : {0, 0, 1, 0, 9, 1}) sent.push_back(pairs[again]);
    on_worker([&](vora::Events &sink) {
        for (std::size_t i = 0; i < sent.size(); ++i)
            sink.value_received(sent[i].first, sent[i].second, {static_cast<std::uint8_t>(i)});
    });
    ASSERT_TRUE(flush_until_count("value_received", sent.size()));
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_THAT(log[i].args, ElementsAre(Variant(sent[i].first.c_str()), Variant(sent[i].second.c_str()),
                                             Variant(bytes({static_cast<std::uint8_t>(i)}))))
            << "value " << i;
}

// The heap in use by the whole process, as the allocator in charge counts it.
std::int64_t heap_in_use() {
#ifdef VORA_TEST_SANITIZER_HEAP
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<std::int64_t>(mallinfo2().uordblks);
#endif
}

const char *const device = "AA:BB:CC:DD:EE:01";
const char *const measurement = "00002a37-0000-1000-8000-00805f9b34fb";

std::vector<std::uint8_t> numbered(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16)};
}

std::uint32_t number_of(const Emission &value) {
    const PackedByteArray got = value.args.at(2);
    return got.size() == 3 ? std::uint32_t(got[0]) | std::uint32_t(got[1]) << 8 | std::uint32_t(got[2]) << 16
                           : ~0u;
}

// No frame runs while a characteristic streams far more values than may
// wait, with answers among them, into the smallest engine queue a project
// can set: one deferred call waits for the object, the answers arrive once,
// the newest values arrive in order after one diagnostic, and the heap stops
// growing once the bound is reached.
TEST_F(SignalDelivery, AStalledMainThreadGetsEveryAnswerAndTheNewestValues) {
    host.set_message_queue_max_size_mb(1);
    constexpr std::uint32_t streamed = 50000;
    constexpr std::uint32_t bound = vora::detail::PendingSignals::max_bounded;
    std::int64_t heap_at_bound = 0;
    std::int64_t heap_at_end = 0;
    const auto started = std::chrono::steady_clock::now();
    on_worker([&](vora::Events &sink) {
        for (std::uint32_t i = 0; i < streamed; ++i) {
            if (i == 100) sink.op_completed(device, 2, true, "");
            if (i == bound + 2000) heap_at_bound = heap_in_use();
            sink.value_received(device, measurement, numbered(i));
        }
        heap_at_end = heap_in_use();
        sink.op_completed(device, 3, false, "timed out");
    });
    const double stalled = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(host.pending_deferred(), 1u + static_cast<std::size_t>(stalled))
        << "one flush asked for, asked again at most once a second";
    EXPECT_LT(heap_at_end - heap_at_bound, 128 * 1024) << "the heap in use grew while values were dropped";

    host.flush();
    const std::uint32_t dropped = streamed - bound;
    ASSERT_EQ(log.size(), 1u + 1u + bound + 1u);
    EXPECT_EQ(log[0].signal, "diagnostic");
    EXPECT_THAT(log[0].args,
                ElementsAre(Variant((std::to_string(dropped) + " values dropped while the main thread was busy").c_str())));
    EXPECT_THAT(log[1].args, ElementsAre(Variant(device), Variant(2), Variant(true), Variant("")))
        << "the early answer keeps its place ahead of the values that were kept";
    for (std::uint32_t i = 0; i < bound; ++i) {
        ASSERT_EQ(log[2 + i].signal, "value_received");
        ASSERT_EQ(number_of(log[2 + i]), dropped + i) << "the oldest values go first";
    }
    EXPECT_THAT(log.back().args, ElementsAre(Variant(device), Variant(3), Variant(false), Variant("timed out")));
    EXPECT_EQ(of("diagnostic").size(), 1u);

    log.clear();
    on_worker([](vora::Events &sink) { sink.value_received(device, measurement, numbered(7)); });
    host.flush();
    ASSERT_EQ(log.size(), 1u) << "nothing was dropped since the last flush: no diagnostic";
    EXPECT_EQ(number_of(log[0]), 7u);
}

TEST_F(SignalDelivery, OnlyTheNewestPendingReportOfEachDeviceWaits) {
    on_worker([](vora::Events &sink) {
        sink.device_found("AA:BB:CC:DD:EE:0A", "a", -80, {});
        sink.device_found("AA:BB:CC:DD:EE:0B", "b", -70, {});
        sink.device_found("AA:BB:CC:DD:EE:0A", "a", -60, {});
        sink.connection_changed("AA:BB:CC:DD:EE:0A", true, "");
        sink.device_found("AA:BB:CC:DD:EE:0A", "a", -50, {});
    });
    host.flush();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].signal, "device_found");
    EXPECT_EQ(log[0].args.at(2), Variant(-70));
    EXPECT_EQ(log[1].signal, "connection_changed") << "a report that was replaced leaves no diagnostic";
    EXPECT_EQ(log[2].signal, "device_found");
    EXPECT_EQ(log[2].args.at(2), Variant(-50));
}

// One line per emission, for checking the order of a whole stalled batch:
// a value by its number, a report by its RSSI, anything else by its signal
// and first argument.
std::string token(const Emission &e) {
    const auto arg = [](const Variant &v) {
        return v.get_type() == Variant::STRING ? text(v) : std::to_string(static_cast<int64_t>(v));
    };
    if (e.signal == "value_received") return "v" + std::to_string(number_of(e));
    if (e.signal == "device_found") return "report " + arg(e.args.at(2));
    return e.signal + " " + arg(e.args.at(0));
}

std::vector<std::string> tokens(const std::vector<Emission> &log) {
    std::vector<std::string> out;
    for (const auto &e : log) out.push_back(token(e));
    return out;
}

std::string dropped_text(std::uint32_t n) {
    return "diagnostic " + std::to_string(n) + " values dropped while the main thread was busy";
}

// Each kind that is kept, queued before more values than may wait, is
// emitted in its place: after the count of the dropped values, ahead of the
// values that were kept.
TEST_F(SignalDelivery, AKeptEventQueuedBeforeAFloodOfValuesSurvivesInItsPlace) {
    constexpr std::uint32_t bound = vora::detail::PendingSignals::max_bounded;
    constexpr std::uint32_t extra = 5;
    struct Row {
        const char *kept;  // its token
        std::function<void(vora::Events &)> send;
    };
    const Row rows[] = {
        {"adapter_state_changed 2", [](vora::Events &sink) { sink.adapter_state_changed(2); }},
        {"connection_changed AA:BB:CC:DD:EE:01", [](vora::Events &sink) { sink.connection_changed(device, true, ""); }},
        {"services_discovered AA:BB:CC:DD:EE:01", [](vora::Events &sink) { sink.services_discovered(device, {}); }},
        {"op_completed AA:BB:CC:DD:EE:01", [](vora::Events &sink) { sink.op_completed(device, 1, true, ""); }},
        {"diagnostic kept", [](vora::Events &sink) { sink.diagnostic("kept"); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.kept);
        log.clear();
        on_worker([&](vora::Events &sink) {
            row.send(sink);
            for (std::uint32_t i = 0; i < bound + extra; ++i) sink.value_received(device, measurement, numbered(i));
        });
        host.flush();
        const auto got = tokens(log);
        ASSERT_EQ(got.size(), 2u + bound);
        EXPECT_EQ(got[0], dropped_text(extra));
        EXPECT_EQ(got[1], row.kept);
        EXPECT_EQ(got[2], "v" + std::to_string(extra)) << "the oldest values went";
        EXPECT_EQ(got.back(), "v" + std::to_string(bound + extra - 1));
    }
}

// Kept events all through a stream three times the bound: every one
// arrives, each where it was sent among the values that were kept, and
// exactly the oldest values are the ones dropped.
TEST_F(SignalDelivery, DropsTakeTheOldestValuesAndNeverAKeptEvent) {
    constexpr std::uint32_t bound = vora::detail::PendingSignals::max_bounded;
    constexpr std::uint32_t streamed = 3 * bound;
    constexpr std::uint32_t dropped = streamed - bound;
    std::vector<std::string> expected{dropped_text(dropped)};
    on_worker([&](vora::Events &sink) {
        for (std::uint32_t i = 0; i < streamed; ++i) {
            if (i % 1000 == 0) {
                const std::string reason = "reason " + std::to_string(i);
                sink.connection_changed(device, false, reason);
                expected.push_back("connection_changed AA:BB:CC:DD:EE:01");
            }
            sink.value_received(device, measurement, numbered(i));
            if (i >= dropped) expected.push_back("v" + std::to_string(i));
        }
    });
    host.flush();
    EXPECT_EQ(tokens(log), expected);
}

// A device's newer report replaces its waiting one. That is no drop, and
// the replaced report takes no room from the values; once room runs out, a
// replaced report at the front is passed over and the oldest value goes.
TEST_F(SignalDelivery, AReplacedReportIsNoDropAndTakesNoRoomFromValues) {
    constexpr std::uint32_t bound = vora::detail::PendingSignals::max_bounded;
    const char *const other = "AA:BB:CC:DD:EE:0B";
    on_worker([&](vora::Events &sink) {
        for (int i = 1; i <= 1000; ++i) sink.device_found(other, "b", -i % 100, {});
        for (std::uint32_t i = 0; i + 1 < bound; ++i) sink.value_received(device, measurement, numbered(i));
    });
    host.flush();
    auto got = tokens(log);
    ASSERT_EQ(got.size(), bound) << "as many as may wait: nothing dropped";
    EXPECT_EQ(got[0], "report 0") << "the newest report, where it was sent";
    EXPECT_EQ(got[1], "v0");
    EXPECT_EQ(got.back(), "v" + std::to_string(bound - 2));
    EXPECT_TRUE(of("diagnostic").empty());

    log.clear();
    on_worker([&](vora::Events &sink) {
        sink.device_found(other, "b", -1, {});
        for (std::uint32_t i = 0; i + 1 < bound; ++i) sink.value_received(device, measurement, numbered(i));
        sink.device_found(other, "b", -2, {});  // the first report, now at the front, is replaced
        sink.value_received(device, measurement, numbered(bound - 1));
    });
    host.flush();
    got = tokens(log);
    ASSERT_EQ(got.size(), 1u + bound);
    EXPECT_EQ(got[0], dropped_text(1));
    EXPECT_EQ(got[1], "v1") << "the oldest value went, and only it";
    EXPECT_EQ(got[bound - 1], "report -2");
    EXPECT_EQ(got[bound], "v" + std::to_string(bound - 1));
}

// However long the stall, a device that keeps advertising costs the room of
// one report: the replaced ones do not pile up.
TEST_F(SignalDelivery, ReplacedReportsOfAStalledMainThreadKeepTheQueueFlat) {
    constexpr int reports = 300000;
    std::int64_t heap_early = 0;
    std::int64_t heap_at_end = 0;
    on_worker([&](vora::Events &sink) {
        for (int i = 0; i < reports; ++i) {
            if (i == 20000) heap_early = heap_in_use();
            sink.device_found(device, "a", -(i % 100), {});
        }
        heap_at_end = heap_in_use();
    });
    EXPECT_LT(heap_at_end - heap_early, 256 * 1024) << "the heap in use grew with the replaced reports";
    host.flush();
    EXPECT_THAT(tokens(log), ElementsAre("report " + std::to_string(-((reports - 1) % 100))));
}

// A handler calls the object's methods, makes a new object and lets it go
// in the middle of a batch: the batch goes on, and the read it started is
// answered once through the object's own backend.
TEST_F(SignalDelivery, AHandlerMayUseTheObjectInTheMiddleOfAFlush) {
    Variant read_id;
    ASSERT_EQ(host.connect(ble, "value_received",
                           [&](const Arguments &) {
                               if (read_id.get_type() != Variant::NIL) return;
                               read_id = call(ble, "read", {device, measurement});
                               EXPECT_EQ(call(ble, "get_state"), Variant(vora::VoraBle::STATE_UNKNOWN));
                               Variant other = host.instantiate("VoraBle");
                               EXPECT_EQ(call(other, "get_state"), Variant(vora::VoraBle::STATE_UNKNOWN));
                           }),
              godot::OK);
    on_worker([](vora::Events &sink) {
        for (std::uint32_t i = 0; i < 3; ++i) sink.value_received(device, measurement, numbered(i));
    });
    host.flush();
    ASSERT_EQ(of("value_received").size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(number_of(of("value_received")[i]), i);
    ASSERT_TRUE(flush_until_count("op_completed", 1));
    EXPECT_EQ(of("op_completed")[0].args.at(1), read_id);
    EXPECT_FALSE(flush_until([&] { return of("op_completed").size() > 1; }, std::chrono::milliseconds(200)));
}

TEST_F(SignalDelivery, AHandlerThatDropsTheObjectEndsTheFlush) {
    ASSERT_EQ(host.connect(ble, "value_received", [&](const Arguments &) { ble = Variant(); }), godot::OK);
    on_worker([](vora::Events &sink) {
        for (std::uint32_t i = 0; i < 3; ++i) sink.value_received(device, measurement, numbered(i));
    });
    host.flush();
    ASSERT_EQ(log.size(), 1u) << "nothing is emitted for an object on its way out";
    EXPECT_EQ(number_of(log[0]), 0u);
    EXPECT_EQ(host.live_objects(), 0u);
    on_worker([](vora::Events &sink) { sink.diagnostic("after the end"); });
    EXPECT_EQ(host.pending_deferred(), 0u);
}

TEST(PendingSignals, AsksForOneFlushAndAgainOnlyWhenItIsOverdue) {
    using vora::detail::PendingSignals;
    const auto value = [] {
        vora::detail::PendingEvent event;
        event.kind = vora::detail::SignalKind::value_received;
        return event;
    };
    PendingSignals pending;
    const auto t0 = PendingSignals::Clock::now();
    const auto late = PendingSignals::ask_again_after;
    EXPECT_TRUE(pending.add(value(), t0)) << "the first event asks";
    EXPECT_FALSE(pending.add(value(), t0 + late - std::chrono::milliseconds(1)));
    EXPECT_TRUE(pending.add(value(), t0 + late)) << "a flush that never came is asked for again";
    EXPECT_FALSE(pending.add(value(), t0 + late + std::chrono::milliseconds(1)));
    EXPECT_EQ(pending.take().bounded.size(), 4u);
    EXPECT_TRUE(pending.add(value(), t0 + late + std::chrono::milliseconds(2))) << "after a flush, the next asks";
}

} // namespace
