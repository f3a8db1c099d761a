// Replays of recordings in the shape the real stack writes them: which
// recorded values the replay answers reads with and which it notifies.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/backend.h"
#include "core/recording.h"
#include "recording_events.h"
#include "virtual/world.h"

namespace {

using namespace std::chrono_literals;
namespace vr = vora::virtual_radio;

const std::string strap_id = "A1:B2:C3:D4:E5:F6";
const std::string measurement = "00002a37-0000-1000-8000-00805f9b34fb";
const std::string location = "00002a38-0000-1000-8000-00805f9b34fb";

std::string event(double t, const std::string& name, const std::string& fields) {
    return "{\"t\":" + std::to_string(t) + ",\"event\":\"" + name + "\",\"id\":\"" + strap_id + "\"," + fields + "}\n";
}

// The heart-rate example on bluetoothd: the read and the subscription are
// asked at once and the subscription is answered first; the last
// notification arrives just before the unsubscribe's answer, which is
// where a read's value would stand. A file that kept the script's requests
// says whose answer each is, so the measurement may be readable too; one
// that did not (the first version) leaves the replay to guess from the
// discovery, which works while the measurement cannot be read.
std::string example_session(bool with_requests) {
    const std::string request = [&] {
        if (!with_requests) return std::string();
        return event(0.015, "op_requested", "\"op_id\":2,\"op\":\"read\",\"char_uuid\":\"2a38\"") +
               event(0.015, "op_requested", "\"op_id\":3,\"op\":\"subscribe\",\"char_uuid\":\"2a37\"");
    }();
    return vora::recording::header_line() +
           event(0.00, "connection_changed", "\"connected\":true,\"reason\":\"\"") +
           event(0.01, "services_discovered",
                 "\"services\":[{\"uuid\":\"0000180d-0000-1000-8000-00805f9b34fb\",\"characteristics\":["
                 "{\"uuid\":\"" + measurement + "\",\"props\":[" + (with_requests ? "\"read\"," : "") + "\"notify\"]},"
                 "{\"uuid\":\"" + location + "\",\"props\":[\"read\"]}]}]") +
           request +
           event(0.02, "op_completed", "\"op_id\":3,\"ok\":true,\"error\":\"\"") +
           event(0.03, "value_received", "\"char_uuid\":\"" + location + "\",\"bytes\":\"01\"") +
           event(0.03, "op_completed", "\"op_id\":2,\"ok\":true,\"error\":\"\"") +
           event(0.08, "value_received", "\"char_uuid\":\"" + measurement + "\",\"bytes\":\"0046\"") +
           event(0.33, "value_received", "\"char_uuid\":\"" + measurement + "\",\"bytes\":\"0047\"") +
           (with_requests ? event(0.57, "op_requested", "\"op_id\":4,\"op\":\"unsubscribe\",\"char_uuid\":\"2a37\"")
                          : std::string()) +
           event(0.58, "value_received", "\"char_uuid\":\"" + measurement + "\",\"bytes\":\"0046\"") +
           event(0.60, "op_completed", "\"op_id\":4,\"ok\":true,\"error\":\"\"") +
           event(0.61, "connection_changed", "\"connected\":false,\"reason\":\"local\"");
}

TEST(ReplayTest, ANotificationRightBeforeAnAnswerIsStillNotified) {
    for (const bool with_requests : {false, true}) {
        SCOPED_TRACE(with_requests ? "the requests kept" : "no requests kept");
        const std::string path = ::testing::TempDir() + "vora_replay_shape_test.jsonl";
        {
            std::ofstream out(path, std::ios::binary);
            out << example_session(with_requests);
        }
        const auto world = vr::activate();
        ASSERT_EQ(vr::load_recording(*world, path, 10.0), "");
        std::remove(path.c_str());
        const auto sink = std::make_shared<vora_test::RecordingEvents>();
        auto backend = vr::make_virtual_backend(world, sink);
        backend->connect(strap_id);  // connected in the recording: no sighting needed
        ASSERT_TRUE(sink->wait_count("connection_changed", 1));
        backend->discover(strap_id);
        ASSERT_TRUE(sink->wait_count("services_discovered", 1));
        backend->read(strap_id, location, 2);
        backend->subscribe(strap_id, measurement, true, 3);
        EXPECT_TRUE(sink->wait_count("value_received", 4, 3s));
        std::vector<std::string> values;
        for (const auto& e : sink->of_kind("value_received"))
            values.push_back(e.text + " " + vora::recording::hex_of(e.bytes));
        EXPECT_EQ(values, (std::vector<std::string>{location + " 01", measurement + " 0046", measurement + " 0047",
                                                    measurement + " 0046"}));
        backend->shutdown();
        backend.reset();
        vr::deactivate();
    }
    EXPECT_TRUE(vora::stop_all_backends(5s));
}

// Reports are heard only while the game scans, and the game scans when it
// will, not when the recorded run did: each is timed from the start of the
// scan it was heard in. The first scan here starts later than the
// recorded one (a report timed from the file's start would come before it
// and be lost); the second is started at once where the recorded one came
// half a minute later.
TEST(ReplayTest, AReportIsTimedFromTheStartOfTheScanItWasHeardIn) {
    const auto found = [](double t, const std::string& name) {
        return "{\"t\":" + std::to_string(t) + ",\"event\":\"device_found\",\"id\":\"" + strap_id +
               "\",\"name\":\"" + name +
               "\",\"rssi\":-60,\"service_uuids\":[],\"service_data\":{},\"manufacturer_data\":\"\",\"connectable\":true}\n";
    };
    const std::string path = ::testing::TempDir() + "vora_replay_scan_test.jsonl";
    {
        std::ofstream out(path, std::ios::binary);
        out << vora::recording::header_line() << "{\"t\":0.00,\"event\":\"scan_started\",\"service_uuids\":[]}\n"
            << found(0.05, "first") << "{\"t\":1.00,\"event\":\"scan_stopped\"}\n"
            << "{\"t\":30.00,\"event\":\"scan_started\",\"service_uuids\":[]}\n" << found(30.05, "second");
    }
    const auto world = vr::activate();
    ASSERT_EQ(vr::load_recording(*world, path, 1.0), "");
    std::remove(path.c_str());
    const auto sink = std::make_shared<vora_test::RecordingEvents>();
    auto backend = vr::make_virtual_backend(world, sink);
    std::this_thread::sleep_for(300ms);
    backend->start_scan({});
    ASSERT_TRUE(sink->wait_count("device_found", 1, 5s)) << "the first scan's report came before its scan";
    backend->stop_scan();
    backend->start_scan({});
    ASSERT_TRUE(sink->wait_count("device_found", 2, 5s)) << "the second scan's report waits for the recorded time";
    const auto reports = sink->of_kind("device_found");
    EXPECT_EQ(reports[0].text, "first");
    EXPECT_EQ(reports[1].text, "second");
    backend->shutdown();
    backend.reset();
    vr::deactivate();
    EXPECT_TRUE(vora::stop_all_backends(5s));
}

} // namespace
