// The backend on the Windows builds it meets. Below the oldest it supports
// (1709, build 16299) it touches nothing of Bluetooth, says which Windows it
// needs and answers every request; from there on a whole session works, the
// scan falling back where the arguments' second interface (19041) is missing.
// The stand-in ends the process wherever a member of an interface newer than
// the build is called through its class, as Windows does, so a run that
// reaches its checks made no such call.
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "gatt_fixture.h"

namespace vora_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using winrt_sim::Advertisement;

const std::string kNeeds = "Bluetooth unsupported: needs Windows 10 version 1709 (build 16299) or later";

class WindowsBuildTest : public GattTest {};

TEST_F(WindowsBuildTest, EveryBuildRunsAWholeSessionOrSaysWhichWindowsItNeeds) {
    struct Row {
        std::uint32_t build;
        bool supported;
        bool second_interfaces;  // the scan's, 19041
    };
    const Row rows[] = {
        {15063, false, false},
        {16299, true, false},
        {17763, true, false},
        {19041, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("build " + std::to_string(row.build));
        restart();
        world().windows_build(row.build);
        add_peripheral();
        Advertisement heart{kAddress};
        heart.with_name(u"Heart").with_services({winrt_sim::uuid16(0x180D)});
        heart.second.address_type = winrt_sim::BluetoothAddressType::Random;

        if (!row.supported) {
            backend->request_permission();
            backend->start_scan({});
            backend->connect(kId);
            backend->discover(kId);
            backend->read(kId, "2a37", 1);
            backend->subscribe(kId, "2a37", true, 2);
            ASSERT_TRUE(wait_line("op_completed(" + kId + ", 2, false, not connected)"));
            settle();
            // The state is announced as it becomes known, then again to the
            // permission request and to the scan.
            EXPECT_THAT(lines(), ElementsAre("diagnostic(" + kNeeds + ")", "adapter_state_changed(0)",
                                             "adapter_state_changed(0)", "adapter_state_changed(0)",
                                             "connection_changed(" + kId + ", false, unsupported)",
                                             "diagnostic(discover " + kId + ": not connected)",
                                             "services_discovered(" + kId + ", 0 services)",
                                             "op_completed(" + kId + ", 1, false, not connected)",
                                             "op_completed(" + kId + ", 2, false, not connected)"));
            EXPECT_EQ(backend->state_name(), "unsupported");
            for (const auto& call : world().calls())
                EXPECT_TRUE(call.site == "ApiInformation.IsApiContractPresent" || call.site == "CoInitializeEx")
                    << "a Bluetooth call on a system too old for it: " << call.site;
            EXPECT_EQ(world().calls_of("ApiInformation.IsApiContractPresent"), 1u) << "the system is asked once";
            continue;
        }

        scan();
        advertise(heart);
        ASSERT_TRUE(wait_line("device_found(" + kId + ", Heart, -60)"));
        EXPECT_EQ(world().calls_of("BluetoothLEAdvertisementWatcher.AllowExtendedAdvertisements.set"),
                  row.second_interfaces ? 1u : 0u);
        backend->stop_scan();
        connect_discovered();
        // The advertised address type is known only through the second interface.
        EXPECT_THAT(world().call_args("BluetoothLEDevice.FromBluetoothAddressAsync"),
                    ElementsAre("address=" + kId + (row.second_interfaces ? " type=Random" : "")));

        backend->read(kId, "2a37", 1);
        backend->write(kId, "2a39", {0x01}, true, 2);
        backend->subscribe(kId, "2a37", true, 3);
        ASSERT_TRUE(wait_line("op_completed(" + kId + ", 3, true, )"));
        characteristic(0x180D, 0x2A37).notify({0x00, 0x50});
        ASSERT_TRUE(wait_line("value_received(" + kId + ", " + uuid36("2a37") + ", 2 bytes)"));
        backend->disconnect(kId);
        settle();
        EXPECT_THAT(lines(), Contains("op_completed(" + kId + ", 1, true, )"));
        EXPECT_THAT(lines(), Contains("op_completed(" + kId + ", 2, true, )"));
        EXPECT_THAT(lines(), Contains("connection_changed(" + kId + ", false, local)"));
        EXPECT_THAT(characteristic(0x180D, 0x2A39).writes(), ElementsAre(winrt_sim::Bytes{0x01}));
    }
}

} // namespace
} // namespace vora_test
