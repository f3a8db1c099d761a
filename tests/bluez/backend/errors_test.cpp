// The one table from what bluetoothd and the bus answer with to the texts
// a script sees, row by row, and the disconnect reasons.
#include <string>

#include <gtest/gtest.h>

#include "linux/errors.h"

namespace {

using vora::detail::BusError;

struct Row {
    const char* name;
    const char* message;
    const char* text;
};

class ErrorTextTest : public ::testing::TestWithParam<Row> {};

TEST_P(ErrorTextTest, MapsOntoTheSharedVocabulary) {
    const Row& row = GetParam();
    EXPECT_EQ(vora::detail::error_text(BusError{row.name, row.message}), row.text)
        << row.name << " \"" << row.message << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorTextTest,
    ::testing::Values(
        // ATT errors bluetoothd names (create_gatt_dbus_error, 5.50 to 5.87)
        Row{"org.bluez.Error.NotPermitted", "Read not permitted", "att 0x02 read not permitted"},
        Row{"org.bluez.Error.NotPermitted", "Write not permitted", "att 0x03 write not permitted"},
        Row{"org.bluez.Error.NotPermitted", "Not paired",
            "att 0x05/0x0c/0x0f insufficient authentication or encryption (not paired)"},
        Row{"org.bluez.Error.InvalidArguments", "Invalid offset", "att 0x07 invalid offset"},
        Row{"org.bluez.Error.InvalidArguments", "Invalid Length", "att 0x0d invalid attribute value length"},
        Row{"org.bluez.Error.NotAuthorized", "Operation Not Authorized", "att 0x08 insufficient authorization"},
        Row{"org.bluez.Error.InProgress", "In Progress", "att 0xfe procedure already in progress"},
        // only BlueZ's server side sends these: not bluetoothd's answers to a client
        Row{"org.bluez.Error.InvalidOffset", "", "platform org.bluez.Error.InvalidOffset: "},
        Row{"org.bluez.Error.InvalidArguments", "Invalid arguments in method call",
            "platform org.bluez.Error.InvalidArguments: Invalid arguments in method call"},
        // ATT errors it numbers: any code, either case, and nothing that only looks like one
        Row{"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e", "att 0x0e unlikely error"},
        Row{"org.bluez.Error.Failed", "Operation failed with ATT error: 0x80", "att 0x80 application error"},
        Row{"org.bluez.Error.Failed", "Operation failed with ATT error: 0xFD", "att 0xfd cccd improperly configured"},
        Row{"org.bluez.Error.Failed", "Operation failed with ATT error: 0x1", "platform org.bluez.Error.Failed: "
                                                                              "Operation failed with ATT error: 0x1"},
        Row{"org.bluez.Error.Failed", "Operation failed with ATT error: 0x123",
            "platform org.bluez.Error.Failed: Operation failed with ATT error: 0x123"},
        Row{"org.bluez.Error.NotSupported", "Operation failed with ATT error: 0x0e", "not supported"},
        // the link or the device gone
        Row{"org.bluez.Error.Failed", "Not connected", "unreachable"},
        Row{"org.bluez.Error.NotConnected", "Not Connected", "unreachable"},
        Row{"org.bluez.Error.NotReady", "Resource Not Ready", "unreachable"},
        Row{"org.bluez.Error.NotAvailable", "", "unreachable"},
        Row{"org.bluez.Error.Failed", "le-connection-abort-by-local", "unreachable"},
        Row{"org.bluez.Error.Failed", "Software caused connection abort", "unreachable"},  // the same before 5.62
        Row{"org.bluez.Failed", "", "unreachable"},  // Adapter1.ConnectDevice failing
        Row{"org.bluez.Error.Failed", "le-connection-adapter-not-powered", "adapter off"},
        Row{"org.freedesktop.DBus.Error.NoReply", "Remote peer disconnected", "unreachable"},
        Row{"org.freedesktop.DBus.Error.Timeout", "", "unreachable"},
        Row{"org.freedesktop.DBus.Error.TimedOut", "", "unreachable"},
        Row{"org.freedesktop.DBus.Error.ServiceUnknown", "", "unreachable"},
        Row{"org.freedesktop.DBus.Error.NameHasNoOwner", "", "unreachable"},
        Row{"org.freedesktop.DBus.Error.Disconnected", "", "unreachable"},
        Row{"org.bluez.Error.DoesNotExist", "Does Not Exist", "not found"},
        Row{"org.freedesktop.DBus.Error.UnknownObject", "Unknown object", "not found"},
        // what the device or the system refuses
        Row{"org.bluez.Error.NotSupported", "Operation is not supported", "not supported"},
        Row{"org.freedesktop.DBus.Error.UnknownMethod", "", "not supported"},
        Row{"org.bluez.Error.NotPermitted", "Notify not permitted", "access denied"},
        Row{"org.bluez.Error.AuthenticationFailed", "", "access denied"},
        Row{"org.bluez.Error.AuthenticationRejected", "", "access denied"},
        Row{"org.bluez.Error.AuthenticationCanceled", "", "access denied"},
        Row{"org.freedesktop.DBus.Error.AccessDenied", "Rejected send message", "access denied"},
        Row{"org.bluez.Error.Blocked", "Blocked through rfkill", "adapter off"},
        Row{"org.bluez.Error.Failed", "Operation failed", "failed"},
        Row{"org.freedesktop.DBus.Error.NoMemory", "", "failed"},
        // everything else keeps its name and message
        Row{"org.bluez.Error.Failed", "Input/output error", "platform org.bluez.Error.Failed: Input/output error"},
        Row{"org.bluez.Failure", "", "platform org.bluez.Failure: "},
        Row{"org.bluez.Error.AlreadyExists", "Already Exists", "platform org.bluez.Error.AlreadyExists: Already Exists"},
        Row{"org.bluez.Error.NotPermittedX", "", "platform org.bluez.Error.NotPermittedX: "},
        Row{"org.bluez.Errors.Failed", "Not connected", "platform org.bluez.Errors.Failed: Not connected"},
        Row{"errno", "Connection refused", "platform errno: Connection refused"}));

TEST(ErrorKinds, RecogniseOnlyTheirOwnAnswers) {
    EXPECT_TRUE(vora::detail::no_notify_session({"org.bluez.Error.Failed", "No notify session started"}));
    EXPECT_FALSE(vora::detail::no_notify_session({"org.bluez.Error.Failed", "Not connected"}));
    EXPECT_FALSE(vora::detail::no_notify_session({"org.bluez.Error.NotSupported", "No notify session started"}));
    EXPECT_TRUE(vora::detail::method_missing({"org.freedesktop.DBus.Error.UnknownMethod", ""}));
    EXPECT_FALSE(vora::detail::method_missing({"org.bluez.Error.NotSupported", ""}));
    EXPECT_TRUE(vora::detail::access_denied({"org.freedesktop.DBus.Error.AccessDenied", ""}));
    EXPECT_FALSE(vora::detail::access_denied({"org.bluez.Error.NotAuthorized", ""}));
    EXPECT_TRUE(vora::detail::service_missing({"org.freedesktop.DBus.Error.ServiceUnknown", ""}));
    EXPECT_TRUE(vora::detail::service_missing({"org.freedesktop.DBus.Error.NameHasNoOwner", ""}));
    EXPECT_FALSE(vora::detail::service_missing({"org.freedesktop.DBus.Error.NoReply", ""}));
}

TEST(RemoteReason, NamesWhyWhenBluetoothdSaysOtherThanRemote) {
    EXPECT_EQ(vora::detail::remote_reason(""), "remote");
    EXPECT_EQ(vora::detail::remote_reason("org.bluez.Reason.Remote"), "remote");
    EXPECT_EQ(vora::detail::remote_reason("org.bluez.Reason.Timeout"), "remote (timeout)");
    EXPECT_EQ(vora::detail::remote_reason("org.bluez.Reason.Authentication"), "remote (authentication)");
    EXPECT_EQ(vora::detail::remote_reason("org.bluez.Reason."), "remote");
    EXPECT_EQ(vora::detail::remote_reason("org.example.Timeout"), "remote");
}

} // namespace
