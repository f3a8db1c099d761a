// Recordings: what the tap writes reads back as the session was, with the
// addresses of devices never connected replaced unless asked for; and every
// file that is truncated, of a newer version or malformed is refused with
// its line named, giving nothing.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recording.h"
#include "recording_events.h"

namespace {

namespace rec = vora::recording;

// Binary mode hands the parser the exact bytes, line ends included. A file that can't be opened
// gives an empty string, which parse refuses as an empty recording.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets a fresh fixture, so the sink's counts start at zero, while the path is the same
// for all of them and TearDown clears it.
class RecordingTest : public ::testing::Test {
protected:
    void TearDown() override { std::remove(path.c_str()); }

    // A short session through the tap: B is only heard, A is connected.
    rec::Parsed record(bool all_addresses) {
        rec::Tap tap(sink);
        EXPECT_TRUE(tap.start(path, all_addresses));
        // The refused start names the same path, so it must leave the running recording alone: all
        // that follows is still expected in the file.
        EXPECT_FALSE(tap.start(path, all_addresses)) << "a second recording at once";
        vora::AdvertData adv;
        adv.service_uuids = {"0000180d-0000-1000-8000-00805f9b34fb"};
        adv.manufacturer_data = {0x59, 0x00, 1};
        adv.service_data = {{"0000180d-0000-1000-8000-00805f9b34fb", {7}}};
        tap.adapter_state_changed(2);
        tap.scan_started({"180d"});
        // B is heard twice with A in between, so its replacement has to stay the same through a
        // session. The quotes and the newline in its name must be escaped, since a raw newline
        // would cut the entry in two.
        tap.device_found("BB:BB:BB:BB:BB:BB", "Other \"one\"\n", -70, adv);
        tap.device_found("AA:AA:AA:AA:AA:AA", "Vora HR", -50, adv);
        tap.device_found("BB:BB:BB:BB:BB:BB", "Other \"one\"\n", -71, adv);
        // The connection comes after A was already reported, yet that earlier device_found must
        // keep A's address too. Which addresses to replace is therefore known only later in the
        // session.
        tap.connection_changed("AA:AA:AA:AA:AA:AA", true, "");
        tap.services_discovered("AA:AA:AA:AA:AA:AA", {{"0000180d-0000-1000-8000-00805f9b34fb",
                                                       {{"00002a37-0000-1000-8000-00805f9b34fb", {"notify"}}}}});
        tap.value_received("AA:AA:AA:AA:AA:AA", "00002a37-0000-1000-8000-00805f9b34fb", {0, 72});
        tap.op_requested("AA:AA:AA:AA:AA:AA", 3, "read", "2a19");
        tap.op_completed("AA:AA:AA:AA:AA:AA", 3, false, "access denied");
        tap.diagnostic("scan: ignoring malformed uuid 'x'");
        tap.scan_stopped();
        EXPECT_EQ(tap.stop(), "");
        // This one still goes through to the sink but must not reach the file: the sink counts two
        // value_received, the recording holds one.
        tap.value_received("AA:AA:AA:AA:AA:AA", "00002a37-0000-1000-8000-00805f9b34fb", {0, 73});  // after the end
        return rec::parse(read_all(path));
    }

    std::shared_ptr<vora_test::RecordingEvents> sink = std::make_shared<vora_test::RecordingEvents>();
    std::string path = ::testing::TempDir() + "vora_recording_test.jsonl";
};

TEST_F(RecordingTest, ASessionReadsBackAsItWasWithUnconnectedAddressesReplaced) {
    const rec::Parsed parsed = record(false);
    ASSERT_EQ(parsed.error, "");
    // Has to be checked before the second record() below, which feeds the same sink and would
    // bring the count to 4.
    EXPECT_EQ(sink->count("value_received"), 2u) << "the tap passes every event on";
    std::vector<std::string> kinds;
    for (const auto& entry : parsed.entries) kinds.push_back(entry.event + " " + entry.id);
    // The replacement is read from the file, not fixed here: it need only differ from the real
    // address and be the same in both of B's entries.
    const std::string other = parsed.entries[2].id;
    EXPECT_NE(other, "BB:BB:BB:BB:BB:BB");
    // Events that belong to no device have an empty id, hence the trailing space in their expected
    // text.
    EXPECT_EQ(kinds, (std::vector<std::string>{
                         "adapter_state_changed ", "scan_started ", "device_found " + other, "device_found AA:AA:AA:AA:AA:AA",
                         "device_found " + other, "connection_changed AA:AA:AA:AA:AA:AA",
                         "services_discovered AA:AA:AA:AA:AA:AA", "value_received AA:AA:AA:AA:AA:AA",
                         "op_requested AA:AA:AA:AA:AA:AA", "op_completed AA:AA:AA:AA:AA:AA", "diagnostic ", "scan_stopped "}));
    // Indexes follow the order of the calls in record(). The filter is kept as the script gave it,
    // not widened to the long form.
    EXPECT_EQ(parsed.entries[1].line.field("service_uuids")->items.at(0).text, "180d");
    const rec::Value& found = parsed.entries[2].line;
    EXPECT_EQ(found.field("name")->text, "Other \"one\"\n");
    EXPECT_EQ(found.field("rssi")->number, -70);
    EXPECT_EQ(found.field("manufacturer_data")->text, "590001");
    EXPECT_EQ(found.field("service_data")->field("0000180d-0000-1000-8000-00805f9b34fb")->text, "07");
    // Bytes are written as two hex digits each, leading zeros kept: {0, 72} becomes 00 and 48.
    EXPECT_EQ(parsed.entries[7].line.field("bytes")->text, "0048");
    const rec::Value& services = *parsed.entries[6].line.field("services");
    EXPECT_EQ(services.items.at(0).field("characteristics")->items.at(0).field("props")->items.at(0).text, "notify");
    EXPECT_EQ(parsed.entries[8].line.field("op")->text, "read");
    EXPECT_EQ(parsed.entries[8].line.field("op_id")->number, 3);
    EXPECT_EQ(parsed.entries[9].line.field("error")->text, "access denied");
    // Equal times are allowed, since neighbouring events can fall on the same clock reading.
    for (std::size_t i = 1; i < parsed.entries.size(); ++i) EXPECT_GE(parsed.entries[i].time, parsed.entries[i - 1].time);

    // Records again over the same path, so the new session must replace the old file, not add to
    // it.
    EXPECT_EQ(record(true).entries[2].id, "BB:BB:BB:BB:BB:BB") << "all addresses asked for";
}

// A session waits in a spool beside its file, not in memory; one the game
// never stopped is written when its tap goes; a place that cannot be
// written is told at the stop, leaving nothing behind.
TEST_F(RecordingTest, ASessionIsSpooledBesideItsFileAndWrittenWhenItsTapGoes) {
    {
        // The inner scope ends the tap without a stop(), leaving its destructor to write the file
        // and remove the spool.
        rec::Tap tap(sink);
        ASSERT_TRUE(tap.start(path, false));
        EXPECT_TRUE(std::ifstream(path + ".part").good());
        tap.diagnostic("never stopped");
    }
    EXPECT_FALSE(std::ifstream(path + ".part").good());
    const rec::Parsed parsed = rec::parse(read_all(path));
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.entries.size(), 1u);
    EXPECT_EQ(parsed.entries[0].line.field("text")->text, "never stopped");

    rec::Tap tap(sink);
    const std::string nowhere = ::testing::TempDir() + "no such folder/session.jsonl";
    // The start succeeds even though the folder does not exist. The failure comes out only as the
    // text stop() returns, which names the spool and not the final file.
    ASSERT_TRUE(tap.start(nowhere, false));
    tap.diagnostic("lost");
    EXPECT_EQ(tap.stop(), "can't write " + nowhere + ".part");
}

TEST(RecordingFormat, RefusesEveryMalformedFileNamingItsLine) {
    const std::string header = rec::header_line();
    // Its time of 0.5 also serves the case of time going back, where it follows an entry at 2.
    const std::string good = "{\"t\":0.5,\"event\":\"diagnostic\",\"text\":\"x\"}\n";
    const struct {
        const char* what;
        std::string text;
        // Compared in full, so the wording counts as well as the line. The huge version prints as
        // 1 and twenty zeros because 99999999999999999999 is rounded when read as a floating-point
        // number.
        std::string error;
    } cases[] = {
        {"empty", "", "line 1: empty: the format line is missing"},
        {"truncated", header + good + "{\"t\":1,\"ev", "line 3: truncated: the line has no end"},
        {"newer version", "{\"format\":\"vora_ble_recording\",\"version\":3}\n" + good,
         "line 1: version 3 is newer than this library reads (2)"},
        {"a version beyond every integer", "{\"format\":\"vora_ble_recording\",\"version\":99999999999999999999}\n",
         "line 1: version 100000000000000000000 is newer than this library reads (2)"},
        {"another format", "{\"format\":\"other\",\"version\":1}\n", "line 1: not a Vora BLE recording (no \"format\":\"vora_ble_recording\")"},
        {"not JSON", header + "hello\n", "line 2: not JSON: a value is not JSON"},
        {"text after the object", header + good.substr(0, good.size() - 1) + " 1\n", "line 2: not JSON: text after the object"},
        {"unknown event", header + "{\"t\":0,\"event\":\"explode\"}\n", "line 2: \"explode\" is not an event"},
        {"missing field", header + "{\"t\":0,\"event\":\"value_received\",\"id\":\"A\",\"char_uuid\":\"u\"}\n",
         "line 2: \"bytes\" of value_received is missing or of the wrong type"},
        {"wrong type", header + "{\"t\":0,\"event\":\"adapter_state_changed\",\"state\":\"2\"}\n",
         "line 2: \"state\" of adapter_state_changed is missing or of the wrong type"},
        {"bad hex", header + "{\"t\":0,\"event\":\"value_received\",\"id\":\"A\",\"char_uuid\":\"u\",\"bytes\":\"0g\"}\n",
         "line 2: \"bytes\" is not hexadecimal bytes"},
        {"no time", header + "{\"event\":\"diagnostic\",\"text\":\"x\"}\n", "line 2: \"t\" is not a time in seconds"},
        {"time going back", header + "{\"t\":2,\"event\":\"diagnostic\",\"text\":\"x\"}\n" + good,
         "line 3: \"t\" goes back in time"},
        {"field twice", header + "{\"t\":0,\"t\":1,\"event\":\"diagnostic\",\"text\":\"x\"}\n",
         "line 2: not JSON: \"t\" is given twice"},
        {"nested too deeply", header + "{\"t\":0,\"event\":\"diagnostic\",\"text\":\"x\",\"deep\":" +
                                  std::string(40, '[') + std::string(40, ']') + "}\n",
         "line 2: not JSON: nested too deeply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const rec::Parsed parsed = rec::parse(c.text);
        EXPECT_EQ(parsed.error, c.error);
        EXPECT_TRUE(parsed.entries.empty());
    }
    // The counterpart to the table: the same header and entry unaltered are accepted, so each
    // refusal above comes from what its case changed.
    const rec::Parsed fine = rec::parse(header + good);
    EXPECT_EQ(fine.error, "");
    EXPECT_EQ(rec::parse("{\"format\":\"vora_ble_recording\",\"version\":1}\n" + good).error, "")
        << "a file of the first version, without scans, still reads";
    ASSERT_EQ(fine.entries.size(), 1u);
    EXPECT_EQ(fine.entries[0].time, 0.5);
}

} // namespace
