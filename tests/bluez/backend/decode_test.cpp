// The read of a property dictionary as bluetoothd sends it, on messages
// made here: the scripted bluetoothd only sends well-typed properties, and
// anything on the bus may send a PropertiesChanged of any shape. A property
// of another type than the backend reads is stepped over without losing the
// place in the message, a data entry of another shape is left out, and
// service and manufacturer data point into the message read.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <bluez_mock/mock_bus.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "linux/bus.h"

namespace vora_test {
namespace {

using vora::ByteView;
using vora::detail::KeyedBytes;
using vora::detail::KeyedView;
using vora::detail::Message;
using vora::detail::Properties;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUuid = "0000feaa-0000-1000-8000-00805f9b34fb";

Bytes bytes_of(ByteView view) { return view.size ? Bytes(view.data, view.data + view.size) : Bytes(); }

// A private bus (no bluetoothd on it) to make and seal messages with.
class DecodeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(sd_bus_open_system(&bus_), 0); }
    void TearDown() override { sd_bus_flush_close_unref(bus_); }

    // A Device1 PropertiesChanged whose dictionary `fill` appends, read
    // into `props` the way the worker reads one.
    int read(const std::function<void(sd_bus_message*)>& fill, Properties& props) {
        m_ = Message();
        sd_bus_message_new_signal(bus_, m_.out(), "/org/bluez/hci0/dev_A1_B2_C3_D4_E5_F6",
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged");
        sd_bus_message* m = m_.get();
        sd_bus_message_append(m, "s", "org.bluez.Device1");
        sd_bus_message_open_container(m, 'a', "{sv}");
        fill(m);
        sd_bus_message_close_container(m);
        sd_bus_message_append(m, "as", 1, "TxPower");
        EXPECT_GE(sd_bus_message_seal(m, ++cookie_, 0), 0);
        sd_bus_message_rewind(m, 1);
        const char* interface = nullptr;
        int r = sd_bus_message_read_basic(m, 's', &interface);
        if (r >= 0) r = vora::detail::read_properties(m, props);
        if (r >= 0) r = vora::detail::read_interface_names(m, props.invalidated);
        return r;
    }

private:
    vora::bluez_mock::MockBus daemon_{vora::bluez_mock::Options{false, false}};
    sd_bus* bus_ = nullptr;
    Message m_;  // what the views of the last read point into
    std::uint64_t cookie_ = 0;
};

// One property of the dictionary, its variant holding `signature`.
void entry(sd_bus_message* m, const char* key, const char* signature, const std::function<void(sd_bus_message*)>& value) {
    sd_bus_message_open_container(m, 'e', "sv");
    sd_bus_message_append(m, "s", key);
    sd_bus_message_open_container(m, 'v', signature);
    value(m);
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
}

void name(sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "Name", "s", "after"); }

// Each property the advertisement read knows, sent with another type, then
// a property after it: the wrong one is left unset and the read goes on.
TEST_F(DecodeTest, APropertyOfAnotherTypeIsSteppedOverAndTheRestIsRead) {
    const std::vector<std::pair<const char*, std::function<void(sd_bus_message*)>>> cases = {
        {"RSSI", [](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "RSSI", "s", "-40"); }},
        {"RSSI as int32", [](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "RSSI", "i", -40); }},
        {"ManufacturerData as bytes",
         [](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "ManufacturerData", "ay", 2, 0x4C, 0x00); }},
        {"ManufacturerData keyed by string",
         [](sd_bus_message* m) {
             entry(m, "ManufacturerData", "a{sv}", [](sd_bus_message* v) {
                 sd_bus_message_append(v, "a{sv}", 1, "76", "ay", 1, 0x02);
             });
         }},
        {"ServiceData as strings",
         [](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "ServiceData", "as", 1, kUuid); }},
        {"UUIDs as one string", [](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "UUIDs", "s", kUuid); }},
    };
    for (const auto& [what, wrong] : cases) {
        SCOPED_TRACE(what);
        Properties props;
        ASSERT_GE(read([&](sd_bus_message* m) { wrong(m); name(m); }, props), 0);
        EXPECT_FALSE(props.rssi);
        EXPECT_FALSE(props.manufacturer_data);
        EXPECT_FALSE(props.service_data);
        EXPECT_FALSE(props.uuids);
        EXPECT_EQ(props.name, std::optional<std::string>("after"));
        EXPECT_TRUE(props.was_invalidated("TxPower"));
    }
}

// Entries whose variant holds no byte array are left out; the others, empty
// ones included, are read in their order, pointing into the message.
TEST_F(DecodeTest, DataEntriesOfAnotherShapeAreLeftOutAndEmptyOnesKept) {
    Properties props;
    ASSERT_GE(read([](sd_bus_message* m) {
                  entry(m, "ManufacturerData", "a{qv}", [](sd_bus_message* v) {
                      sd_bus_message_append(v, "a{qv}", 4, 0x004C, "s", "not bytes", 0x0059, "ay", 2, 0x01, 0x02,
                                            0x0006, "ay", 0, 0x0075, "q", 7);
                  });
                  entry(m, "ServiceData", "a{sv}", [](sd_bus_message* v) {
                      sd_bus_message_append(v, "a{sv}", 2, kUuid, "u", 1, "0000180d-0000-1000-8000-00805f9b34fb", "ay",
                                            1, 0x64);
                  });
                  sd_bus_message_append(m, "{sv}", "RSSI", "n", static_cast<std::int16_t>(-61));
              },
                   props),
              0);
    ASSERT_TRUE(props.manufacturer_data);
    ASSERT_EQ(props.manufacturer_data->size(), 2u);
    EXPECT_EQ((*props.manufacturer_data)[0].key, 0x0059);
    EXPECT_EQ(bytes_of((*props.manufacturer_data)[0].bytes), (Bytes{0x01, 0x02}));
    EXPECT_EQ((*props.manufacturer_data)[1].key, 0x0006);
    EXPECT_EQ((*props.manufacturer_data)[1].bytes.size, 0u);
    ASSERT_TRUE(props.service_data);
    ASSERT_EQ(props.service_data->size(), 1u);
    EXPECT_EQ((*props.service_data)[0].key, "0000180d-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(bytes_of((*props.service_data)[0].bytes), (Bytes{0x64}));
    EXPECT_EQ(props.rssi, std::optional<std::int16_t>(-61));
}

// An empty dictionary is data that is gone; a dictionary not sent is no
// news, and is what keeps the data of an earlier advertisement.
TEST_F(DecodeTest, AnEmptyDictionaryIsReadAndAMissingOneIsNot) {
    Properties empty;
    ASSERT_GE(read([](sd_bus_message* m) {
                  entry(m, "ManufacturerData", "a{qv}", [](sd_bus_message* v) { sd_bus_message_append(v, "a{qv}", 0); });
                  entry(m, "ServiceData", "a{sv}", [](sd_bus_message* v) { sd_bus_message_append(v, "a{sv}", 0); });
              },
                   empty),
              0);
    ASSERT_TRUE(empty.manufacturer_data);
    EXPECT_TRUE(empty.manufacturer_data->empty());
    ASSERT_TRUE(empty.service_data);
    EXPECT_TRUE(empty.service_data->empty());

    Properties missing;
    ASSERT_GE(read([](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "RSSI", "n", static_cast<std::int16_t>(-50)); },
                   missing),
              0);
    EXPECT_FALSE(missing.manufacturer_data);
    EXPECT_FALSE(missing.service_data);
    EXPECT_EQ(missing.rssi, std::optional<std::int16_t>(-50));
}

// What a device keeps is made the entries read, whatever it held before.
TEST(KeepEntries, MakesTheKeptEntriesThoseRead) {
    const std::uint8_t one[] = {1}, two[] = {1, 2}, other[] = {9, 2};
    using Kept = std::vector<KeyedBytes<std::string>>;
    using Read = std::vector<KeyedView<std::string_view>>;
    const Kept start = {{"a", {1}}, {"b", {1, 2}}};
    const struct {
        const char* what;
        Read read;
        Kept expected;
    } cases[] = {
        {"the same", {{"a", {one, 1}}, {"b", {two, 2}}}, start},
        {"other bytes of the same length", {{"a", {one, 1}}, {"b", {other, 2}}}, {{"a", {1}}, {"b", {9, 2}}}},
        {"shorter and longer bytes", {{"a", {two, 2}}, {"b", {one, 1}}}, {{"a", {1, 2}}, {"b", {1}}}},
        {"bytes gone", {{"a", {nullptr, 0}}, {"b", {two, 2}}}, {{"a", {}}, {"b", {1, 2}}}},
        {"another key", {{"c", {one, 1}}, {"b", {two, 2}}}, {{"c", {1}}, {"b", {1, 2}}}},
        {"fewer entries", {{"b", {two, 2}}}, {{"b", {1, 2}}}},
        {"more entries", {{"a", {one, 1}}, {"b", {two, 2}}, {"c", {other, 2}}}, {{"a", {1}}, {"b", {1, 2}}, {"c", {9, 2}}}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Kept kept = start;
        vora::detail::keep_entries(kept, c.read);
        ASSERT_EQ(kept.size(), c.expected.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i].key, c.expected[i].key);
            EXPECT_EQ(kept[i].bytes, c.expected[i].bytes);
        }
    }
}

} // namespace
} // namespace vora_test
