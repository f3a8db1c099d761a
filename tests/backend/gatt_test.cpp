// Characteristic read, write and subscribe: refusals, results, values and
// notifications, and exactly one op_completed per accepted operation on
// every path, platform failures included.
#include <functional>
#include <map>
#include <set>
#include <sstream>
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
using winrt_sim::GattWriteOption;
using winrt_sim::WriteCall;
using Lines = std::vector<std::string>;


std::string completed(std::int32_t op, const std::string& error = "", const std::string& id = kId) {
    return "op_completed(" + id + ", " + std::to_string(op) + ", " + (error.empty() ? "true" : "false") + ", " +
           error + ")";
}
std::string value(const char* uuid, std::size_t n) {
    return "value_received(" + kId + ", " + uuid36(uuid) + ", " + std::to_string(n) + " bytes)";
}

const char* const kDescriptorWrite = "GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorWithResultAsync";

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
    EXPECT_EQ(characteristic(0x180D, 0x2A39).write_calls(),
              (std::vector<WriteCall>{{{0x01, 0x02}, GattWriteOption::WriteWithResponse}}));
    EXPECT_EQ(characteristic(0x180F, 0x2A1A).write_calls(),
              (std::vector<WriteCall>{{{}, GattWriteOption::WriteWithoutResponse}}));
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

// Subscribe commands on one characteristic whose descriptor writes overlap,
// each answered in a chosen order. Steps: E<op> enable, D<op> disable,
// X<op> an enable whose descriptor write cannot start, S<op> and F<op> the
// held descriptor write of <op> succeeds or fails, R a new discovery that
// carries the subscription over to new objects with what its enables said
// so far. Whatever failed on the way, the script's last successful answer
// decides whether values arrive.
struct Overlap {
    const char* name;
    const char* steps;
    bool subscribed;
};

class OverlapTest : public GattOpsTest, public ::testing::WithParamInterface<Overlap> {
protected:
    // The descriptor write the command of `op` started, once it is held.
    std::uint64_t held_write(std::set<std::uint64_t>& taken) {
        std::uint64_t found = 0;
        EXPECT_TRUE(world().wait_until([&] {
            for (const auto& op : world().held())
                if (op.site == kDescriptorWrite && taken.count(op.id) == 0) found = op.id;
            return found != 0;
        })) << "no new descriptor write was started";
        taken.insert(found);
        return found;
    }
    bool wait_answer(std::int32_t op) {
        return wait_for_event([&](const Event& e) { return e.kind == "op_completed" && e.number == op; });
    }
};

TEST_P(OverlapTest, TheLastSuccessfulAnswerDecides) {
    connect_discovered();
    auto rate = characteristic(0x180D, 0x2A37);
    world().hold_completions(true);
    std::map<std::int32_t, std::uint64_t> writes;  // op id -> its held descriptor write
    std::set<std::uint64_t> taken;
    std::istringstream steps(GetParam().steps);
    for (std::string step; steps >> step;) {
        SCOPED_TRACE(step);
        const std::int32_t op = step.size() > 1 ? std::stoi(step.substr(1)) : 0;
        switch (step[0]) {
        case 'E':
        case 'D':
            backend->subscribe(kId, "2A37", step[0] == 'E', op);
            writes[op] = held_write(taken);
            break;
        case 'X':
            deny(kDescriptorWrite);
            backend->subscribe(kId, "2A37", true, op);
            ASSERT_TRUE(wait_answer(op));
            break;
        case 'S':
            ASSERT_TRUE(world().release(writes.at(op)));
            ASSERT_TRUE(wait_answer(op));
            break;
        case 'F':
            ASSERT_TRUE(world().fail(writes.at(op), winrt::hresult(E_ACCESSDENIED)));
            ASSERT_TRUE(wait_answer(op));
            break;
        case 'R': {
            // The device changes its services and the script discovers
            // again: the subscription moves to the new objects.
            const auto before = count("services_discovered");
            peripheral.services_changed();
            ASSERT_TRUE(wait_line("diagnostic(" + kId + " invalidated services (discover again))"));
            backend->discover(kId);
            ASSERT_TRUE(release_until(kFetchSites, [&] { return count("services_discovered") > before; }));
            break;
        }
        default:
            FAIL() << "unknown step";
        }
    }
    world().hold_completions(false);
    settle();
    EXPECT_EQ(rate.value_changed_handlers(), GetParam().subscribed ? 1 : 0);
    rate.notify({0x33});
    settle();
    EXPECT_EQ(count("value_received"), GetParam().subscribed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Subscribe, OverlapTest,
    ::testing::Values(Overlap{"first_of_two_enables_fails", "E1 E2 F1 S2", true},
                      Overlap{"first_of_two_enables_fails_last", "E1 E2 S2 F1", true},
                      Overlap{"late_failure_after_disable_and_enable", "E1 D2 S2 E3 S3 F1", true},
                      Overlap{"repeated_enable_fails", "E1 S1 E2 F2", true},
                      Overlap{"repeated_enable_cannot_start", "E1 S1 X2", true},
                      Overlap{"both_enables_fail", "E1 E2 F1 F2", false},
                      Overlap{"late_failure_after_disable", "E1 D2 S2 F1", false},
                      Overlap{"enabled_then_rediscovered_outlives_a_failed_repeat", "E1 S1 R E2 F2", true},
                      Overlap{"enable_waiting_across_a_rediscovery_then_failing", "E1 R F1", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GattOpsTest, SubscriptionsFollowANewDiscoveryOrGoWithTheirCharacteristic) {
    connect_discovered();
    auto rate = characteristic(0x180D, 0x2A37);
    auto level = characteristic(0x180F, 0x2A19);
    backend->subscribe(kId, "2A37", true, 1);
    backend->subscribe(kId, "2A19", true, 2);
    ASSERT_TRUE(sink->wait_count("op_completed", 2));
    sink->clear();
    peripheral.remove_service(winrt_sim::uuid16(0x180F));
    peripheral.services_changed();
    ASSERT_TRUE(wait_line("diagnostic(" + kId + " invalidated services (discover again))"));
    backend->discover(kId);
    ASSERT_TRUE(wait_for_event([](const Event& e) { return e.kind == "services_discovered" && e.id == kId; }));
    settle();
    EXPECT_EQ(rate.value_changed_handlers(), 1) << "moved to the new object, not added twice";
    EXPECT_EQ(level.value_changed_handlers(), 0) << "gone with its service";
    EXPECT_EQ(lines(), (Lines{"diagnostic(" + kId + " invalidated services (discover again))",
                              "diagnostic(discover " + kId + ": subscription to " + uuid36("2a19") +
                                  " ended (the device no longer offers it))",
                              "services_discovered(" + kId + ", 1 services)"}));

    rate.notify({0x2A});
    ASSERT_TRUE(wait_line(value("2a37", 1)));
    backend->subscribe(kId, "2A37", false, 3);
    ASSERT_TRUE(wait_line(completed(3)));
    EXPECT_EQ(rate.value_changed_handlers(), 0);
}

// A subscription whose handler cannot be moved to the new object of its
// characteristic is lost, in these words; the other one moves.
TEST_F(GattOpsTest, SubscriptionThatCannotFollowANewDiscoveryIsLostInTheseWords) {
    connect_discovered();
    backend->subscribe(kId, "2A37", true, 1);
    backend->subscribe(kId, "2A19", true, 2);
    ASSERT_TRUE(sink->wait_count("op_completed", 2));
    sink->clear();
    peripheral.services_changed();
    ASSERT_TRUE(wait_line("diagnostic(" + kId + " invalidated services (discover again))"));
    deny("GattCharacteristic.ValueChanged.add");  // the first carried: 2a19, in UUID order
    backend->discover(kId);
    ASSERT_TRUE(wait_for_event([](const Event& e) { return e.kind == "services_discovered"; }));
    settle();
    EXPECT_EQ(lines(), (Lines{"diagnostic(" + kId + " invalidated services (discover again))",
                              "diagnostic(discover " + kId + ": subscription to " + uuid36("2a19") + " lost (" +
                                  kDenied + "))",
                              "services_discovered(" + kId + ", 2 services)"}));
    EXPECT_EQ(characteristic(0x180F, 0x2A19).value_changed_handlers(), 0);
    EXPECT_EQ(characteristic(0x180D, 0x2A37).value_changed_handlers(), 1);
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

TEST_F(GattOpsTest, ValueRaisedForAnEarlierConnectionIsDropped) {
    connect_discovered();
    auto rate = characteristic(0x180D, 0x2A37);
    backend->subscribe(kId, "2A37", true, 1);
    ASSERT_TRUE(wait_line(completed(1)));
    // Raised on the first connection's characteristic; the platform thread
    // that carries it gets to the handler only after the reconnection.
    auto late = rate.notify_later({0x01});
    backend->disconnect(kId);
    ASSERT_TRUE(wait_line(down(kId, "local")));
    connect_discovered();
    backend->subscribe(kId, "2A37", true, 2);
    ASSERT_TRUE(wait_line(completed(2)));

    ASSERT_EQ(late.deliver(), 1u);
    settle();
    rate.notify({0x02});
    ASSERT_TRUE(wait_line(value("2a37", 1)));
    settle();
    ASSERT_EQ(count("value_received"), 1u);
    EXPECT_EQ(of_kind("value_received")[0].bytes, (Bytes{0x02}));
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
