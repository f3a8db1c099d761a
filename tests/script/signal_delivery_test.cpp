// Backend events on their way to a script: the sink is driven from a thread
// of its own, as the worker would, and a script's handlers see the result.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "godot_events.h"
#include "script_fixture.h"

namespace {

using godot::Array;
using godot::Dictionary;
using godot::PackedByteArray;
using godot::String;
using godot::Variant;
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
    EXPECT_EQ(host.flush(), 7u) << "one deferred emission per event";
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

} // namespace
