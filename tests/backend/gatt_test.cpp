// Characteristic read, write and subscribe: refusals, results, values and
// notifications, and exactly one op_completed per accepted operation on
// every path, platform failures included.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "core/ids.h"
#include "gatt_fixture.h"

namespace vora_test {
namespace {

using winrt_sim::Answer;
using winrt_sim::Bytes;
using winrt_sim::DescriptorValue;
using Lines = std::vector<std::string>;


std::string completed(std::int32_t op, const std::string& error = "", const std::string& id = kId) {
    return "op_completed(" + id + ", " + std::to_string(op) + ", " + (error.empty() ? "true" : "false") + ", " +
           error + ")";
}
std::string value(const char* uuid, std::size_t n) {
    return "value_received(" + kId + ", " + uuid36(uuid) + ", " + std::to_string(n) + " bytes)";
}

class GattOpsTest : public GattTest {
protected:
    void SetUp() override {
        GattTest::SetUp();
        ready();
        peripheral = add_peripheral();
    }
    std::size_t platform_ops_started() const {
        return world().calls_of("GattCharacteristic.ReadValueAsync") +
               world().calls_of("GattCharacteristic.WriteValueWithResultAsync") +
               world().calls_of("GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorWithResultAsync");
    }
    winrt_sim::Peripheral peripheral{nullptr};
};

TEST_F(GattOpsTest, NotConnectedNamesTheDeviceAsTheEventsDo) {
    backend->read(kId, "2A37", 1);                  // no record
    backend->read("nonsense", "2A37", 2);           // not an id: named as given
    backend->write(kLowerId, "2A39", {1}, true, 3); // canonical form
    world().hold_completions(true);
    backend->connect(kId);
    held_op("BluetoothLEDevice.FromBluetoothAddressAsync");
    backend->subscribe(kId, "2A37", true, 4);       // still connecting
    settle();
    EXPECT_EQ(lines(), (Lines{completed(1, "not connected"), completed(2, "not connected", "nonsense"),
                              completed(3, "not connected"), completed(4, "not connected")}));
}

TEST_F(GattOpsTest, NotFoundUntilDiscoveredAndAgainAfterServicesChanged) {
    world().hold_completions(true);
    backend->connect(kId);
    ASSERT_TRUE(release_until(kConnectSites, [&] { return count("connection_changed") == 1; }));
    backend->read(kId, "2A37", 1);  // the automatic fetch is still held
    ASSERT_TRUE(wait_line(completed(1, "not found")));
    backend->discover(kId);
    ASSERT_TRUE(release_until(kFetchSites, [&] { return count("services_discovered") == 1; }));
    world().hold_completions(false);
    backend->read(kId, "2A37", 2);
    ASSERT_TRUE(wait_line(completed(2)));
    peripheral.services_changed();
    ASSERT_TRUE(wait_line("diagnostic(" + kId + " invalidated services (discover again))"));
    backend->read(kId, "2A37", 3);
    ASSERT_TRUE(wait_line(completed(3, "not found")));
}

struct Refusal {
    const char* name;
    std::function<void(vora::Backend&)> op;  // issues operation 1
    std::string error;
};

class RefusalTest : public GattOpsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, AnsweredAtOnceWithoutAPlatformOperation) {
    connect_discovered();
    GetParam().op(*backend);
    settle();
    EXPECT_EQ(lines(), (Lines{completed(1, GetParam().error)}));
    EXPECT_EQ(platform_ops_started(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Characteristic, RefusalTest,
    ::testing::Values(
        Refusal{"malformed_uuid", [](auto& b) { b.read(kId, "2A3", 1); }, "not found"},
        Refusal{"unknown_uuid", [](auto& b) { b.read(kId, "2A00", 1); }, "not found"},
        Refusal{"read_write_only", [](auto& b) { b.read(kId, "2A39", 1); }, "not supported"},
        Refusal{"write_no_response_to_write_only", [](auto& b) { b.write(kId, "2A39", {1}, false, 1); },
                "not supported"},
        Refusal{"write_with_response_to_no_response_only", [](auto& b) { b.write(kId, "2A1A", {1}, true, 1); },
                "not supported"},
        Refusal{"subscribe_without_notify_or_indicate", [](auto& b) { b.subscribe(kId, "2A39", true, 1); },
                "not supported"},
        Refusal{"unsubscribe_without_notify_or_indicate", [](auto& b) { b.subscribe(kId, "2A39", false, 1); },
                "not supported"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GattOpsTest, ReadReportsTheValueUnderTheFullUuidThenCompletes) {
    connect_discovered();
    backend->read(kId, "2A37", 1);  // upper-case 16-bit form
    ASSERT_TRUE(wait_line(completed(1)));
    characteristic(0x180D, 0x2A37).value({});
    backend->read(kId, "00002a37-0000-1000-8000-00805F9B34FB", 2);
    ASSERT_TRUE(wait_line(completed(2)));
    settle();

    EXPECT_EQ(lines(), (Lines{value("2a37", 2), completed(1), value("2a37", 0), completed(2)}));
    EXPECT_EQ(of_kind("value_received")[0].bytes, (Bytes{0x00, 0x48}));
    for (const auto& args : world().call_args("GattCharacteristic.ReadValueAsync"))
        EXPECT_NE(args.find("mode=Uncached"), std::string::npos) << args;
}

TEST_F(GattOpsTest, DeviceRefusalsCompleteOnceWithTheStatusText) {
    connect_discovered();
    auto rate = characteristic(0x180D, 0x2A37);
    rate.read_answer(Answer::att_error(0x02));
    backend->read(kId, "2A37", 1);
    ASSERT_TRUE(wait_line(completed(1, vora::gatt_status_text(2, std::uint8_t{0x02}))));
    rate.read_answer(Answer::unreachable());
    backend->read(kId, "2A37", 2);
    ASSERT_TRUE(wait_line(completed(2, "unreachable")));
    characteristic(0x180D, 0x2A39).write_answer(Answer::att_error(0x03));
    backend->write(kId, "2A39", {1}, true, 3);
    ASSERT_TRUE(wait_line(completed(3, vora::gatt_status_text(2, std::uint8_t{0x03}))));
    settle();
    EXPECT_EQ(lines().size(), 3u) << "no value for a refused read";
}

TEST_F(GattOpsTest, WritesCarryTheirBytesAndTheAskedKind) {
    connect_discovered();
    backend->write(kId, "2A39", {0x01, 0x02}, true, 1);
    backend->write(kId, "2A1A", {}, false, 2);
    ASSERT_TRUE(sink->wait_count("op_completed", 2));
    settle();
    EXPECT_THAT(lines(), ::testing::UnorderedElementsAre(completed(1), completed(2)));  // platform order
    EXPECT_EQ(characteristic(0x180D, 0x2A39).writes(), (std::vector<Bytes>{{0x01, 0x02}}));
    EXPECT_EQ(characteristic(0x180F, 0x2A1A).writes(), (std::vector<Bytes>{{}}));
    const auto args = world().call_args("GattCharacteristic.WriteValueWithResultAsync");
    ASSERT_EQ(args.size(), 2u);
    EXPECT_NE(args[0].find("option=WriteWithResponse"), std::string::npos) << args[0];
    EXPECT_NE(args[1].find("option=WriteWithoutResponse"), std::string::npos) << args[1];
}

TEST_F(GattOpsTest, SubscribePrefersNotifyAndDeliversWhatTheDeviceSends) {
    connect_discovered();
    backend->subscribe(kId, "2A19", true, 1);  // indicate only
    backend->subscribe(kId, "2A1A", true, 2);  // notify and indicate
    ASSERT_TRUE(sink->wait_count("op_completed", 2));
    EXPECT_EQ(characteristic(0x180F, 0x2A19).descriptor_writes(), (std::vector<DescriptorValue>{DescriptorValue::Indicate}));
    EXPECT_EQ(characteristic(0x180F, 0x2A1A).descriptor_writes(), (std::vector<DescriptorValue>{DescriptorValue::Notify}));
    characteristic(0x180F, 0x2A1A).notify({0x07});
    ASSERT_TRUE(wait_line(value("2a1a", 1)));
    EXPECT_EQ(of_kind("value_received")[0].bytes, (Bytes{0x07}));
}

TEST_F(GattOpsTest, OneHandlerHoweverOftenEnabledAndNoneAfterDisable) {
    connect_discovered();
    auto rate = characteristic(0x180D, 0x2A37);
    backend->subscribe(kId, "2A37", true, 1);
    backend->subscribe(kId, "2a37", true, 2);
    ASSERT_TRUE(sink->wait_count("op_completed", 2));
    EXPECT_EQ(rate.value_changed_handlers(), 1);
    backend->subscribe(kId, "2A37", false, 3);
    ASSERT_TRUE(sink->wait_count("op_completed", 3));
    EXPECT_EQ(rate.value_changed_handlers(), 0);
    rate.notify({0x01});
    settle();
    EXPECT_THAT(lines(), ::testing::UnorderedElementsAre(completed(1), completed(2), completed(3)));
    EXPECT_EQ(rate.descriptor_writes(),
              (std::vector<DescriptorValue>{DescriptorValue::Notify, DescriptorValue::Notify, DescriptorValue::None}));
}

TEST_F(GattOpsTest, SubscriptionsFollowANewDiscoveryOrGoWithTheirCharacteristic) {
    connect_discovered();
    auto rate = characteristic(0x180D, 0x2A37);
    auto level = characteristic(0x180F, 0x2A19);
    backend->subscribe(kId, "2A37", true, 1);
    backend->subscribe(kId, "2A19", true, 2);
    ASSERT_TRUE(sink->wait_count("op_completed", 2));
    peripheral.remove_service(winrt_sim::uuid16(0x180F));
    peripheral.services_changed();
    ASSERT_TRUE(wait_line("diagnostic(" + kId + " invalidated services (discover again))"));
    backend->discover(kId);
    ASSERT_TRUE(wait_for_event([](const Event& e) { return e.kind == "services_discovered" && e.id == kId; }));
    settle();
    EXPECT_EQ(rate.value_changed_handlers(), 1) << "moved to the new object, not added twice";
    EXPECT_EQ(level.value_changed_handlers(), 0) << "gone with its service";

    rate.notify({0x2A});
    ASSERT_TRUE(wait_line(value("2a37", 1)));
    backend->subscribe(kId, "2A37", false, 3);
    ASSERT_TRUE(wait_line(completed(3)));
    EXPECT_EQ(rate.value_changed_handlers(), 0);
}

TEST_F(GattOpsTest, NotificationOnItsWayWhenTheScriptUnsubscribesIsDropped) {
    connect_discovered();
    auto rate = characteristic(0x180D, 0x2A37);
    backend->subscribe(kId, "2A37", true, 1);
    ASSERT_TRUE(wait_line(completed(1)));
    world().hold_completions(true);

    hold_worker();
    backend->subscribe(kId, "2A37", false, 2);
    rate.notify({0x09});  // the handler is still attached: its value queues behind the unsubscribe
    ASSERT_TRUE(world().drain());
    open_worker();
    world().release(held_op("GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorWithResultAsync").id);
    ASSERT_TRUE(wait_line(completed(2)));
    settle();
    EXPECT_EQ(lines(), (Lines{completed(1), completed(2)}));
}

TEST_F(GattOpsTest, TwoReadsInFlightCompleteSeparatelyInPlatformOrder) {
    connect_discovered();
    auto rate = characteristic(0x180D, 0x2A37);
    world().hold_completions(true);
    backend->read(kId, "2A37", 1);
    backend->read(kId, "2A37", 2);
    ASSERT_TRUE(world().wait_until([&] { return world().held().size() == 2; }));
    const auto ops = world().held();
    rate.value({0xB2});
    world().release(ops[1].id);
    ASSERT_TRUE(wait_line(completed(2)));
    rate.value({0xA1, 0xA1});
    world().release(ops[0].id);
    ASSERT_TRUE(wait_line(completed(1)));
    settle();
    EXPECT_EQ(lines(), (Lines{value("2a37", 1), completed(2), value("2a37", 2), completed(1)}));
    EXPECT_EQ(of_kind("value_received")[0].bytes, (Bytes{0xB2}));
}

TEST_F(GattOpsTest, DisconnectWithAWriteWaitingFailsItFirstAndDropsItsResult) {
    connect_discovered();
    world().hold_completions(true);
    backend->write(kId, "2A39", {0x01}, true, 7);
    const auto write = held_op("GattCharacteristic.WriteValueWithResultAsync");
    backend->disconnect(kId);
    ASSERT_TRUE(wait_line(down(kId, "local")));
    world().release(write.id);
    settle();
    EXPECT_EQ(lines(), (Lines{completed(7, "disconnected"), down(kId, "local")}));
}

// A platform failure anywhere in an accepted operation completes it once,
// with the failure, and leaves no handler behind.
struct OpFailure {
    const char* name;
    std::function<void()> arrange;
    std::function<void(vora::Backend&)> op;  // issues operation 1
    std::string error = kDenied;             // what operation 1 is answered with
};

class OpFailureTest : public GattOpsTest, public ::testing::WithParamInterface<OpFailure> {};

TEST_P(OpFailureTest, CompletesOnceWithTheFailure) {
    connect_discovered();
    GetParam().arrange();
    GetParam().op(*backend);
    ASSERT_TRUE(sink->wait_count("op_completed", 1));
    settle();
    EXPECT_EQ(lines(), (Lines{completed(1, GetParam().error)}));
    EXPECT_EQ(characteristic(0x180D, 0x2A37).value_changed_handlers(), 0);

    world().clear_faults();
    GetParam().op(*backend);  // nothing was left half done
    ASSERT_TRUE(sink->wait_count("op_completed", 2));
    EXPECT_TRUE(of_kind("op_completed")[1].flag);
}

// The platform's out-of-memory result arrives as std::bad_alloc, not as a
// platform error; an accepted operation is answered all the same.
void out_of_memory(const char* site, winrt_sim::FaultMode mode = winrt_sim::once()) {
    winrt_sim::world().fail_call(site, static_cast<std::int32_t>(0x8007000Eu), {}, mode);
}

const char* const kDescriptorWrite = "GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorWithResultAsync";
const auto kRead = [](vora::Backend& b) { b.read(kId, "2A37", 1); };
const auto kWrite = [](vora::Backend& b) { b.write(kId, "2A39", {0x05}, true, 1); };
const auto kSubscribe = [](vora::Backend& b) { b.subscribe(kId, "2A37", true, 1); };

INSTANTIATE_TEST_SUITE_P(
    Platform, OpFailureTest,
    ::testing::Values(
        OpFailure{"lookup_uuid", [] { deny("GattCharacteristic.Uuid"); }, kRead},
        OpFailure{"properties", [] { deny("GattCharacteristic.CharacteristicProperties"); }, kRead},
        // 2A37 is the first characteristic: the lookup reads one UUID, the
        // command the second, once the operation is pending.
        OpFailure{"read_uuid", [] { deny("GattCharacteristic.Uuid", winrt_sim::nth(2)); }, kRead},
        OpFailure{"read_start", [] { deny("GattCharacteristic.ReadValueAsync"); }, kRead},
        OpFailure{"read_result", [] { deny_completion("GattCharacteristic.ReadValueAsync"); }, kRead},
        OpFailure{"read_value", [] { deny("GattReadResult.Value"); }, kRead},
        OpFailure{"write_buffer", [] { deny("DataWriter.WriteBytes"); }, kWrite},
        OpFailure{"write_start", [] { deny("GattCharacteristic.WriteValueWithResultAsync"); }, kWrite},
        OpFailure{"write_result", [] { deny_completion("GattCharacteristic.WriteValueWithResultAsync"); }, kWrite},
        OpFailure{"subscribe_uuid", [] { deny("GattCharacteristic.Uuid", winrt_sim::nth(2)); }, kSubscribe},
        OpFailure{"subscribe_handler", [] { deny("GattCharacteristic.ValueChanged.add"); }, kSubscribe},
        OpFailure{"subscribe_start", [] { deny(kDescriptorWrite); }, kSubscribe},
        OpFailure{"subscribe_result", [] { deny_completion(kDescriptorWrite); }, kSubscribe},
        OpFailure{"lookup_out_of_memory", [] { out_of_memory("GattCharacteristic.Uuid"); }, kRead, "failed"},
        OpFailure{"read_start_out_of_memory", [] { out_of_memory("GattCharacteristic.ReadValueAsync"); }, kRead,
                  "failed"},
        OpFailure{"read_value_out_of_memory", [] { out_of_memory("GattReadResult.Value"); }, kRead, "failed"},
        OpFailure{"subscribe_handler_out_of_memory", [] { out_of_memory("GattCharacteristic.ValueChanged.add"); },
                  kSubscribe, "failed"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vora_test
