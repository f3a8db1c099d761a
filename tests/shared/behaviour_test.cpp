// What every backend answers alike, from one table run against each: the
// Windows backend over the WinRT stand-in and the virtual radio's. The rows
// are the answers the shared steps make (ids, UUID forms, refusals, texts,
// the ready state), so that the backends cannot drift apart on them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winrt_sim/world.h>

#include "core/backend.h"
#include "recording_events.h"
#include "virtual/world.h"

namespace {

using vora_test::Event;
using vora_test::RecordingEvents;

struct Flavour {
    const char* name;
    std::function<std::unique_ptr<vora::Backend>(std::shared_ptr<RecordingEvents>)> make;
    std::function<void()> end;
};

const Flavour flavours[] = {
    {"windows",
     [](std::shared_ptr<RecordingEvents> sink) {
         winrt_sim::world().reset();
         return vora::make_backend(std::move(sink));
     },
     [] {}},
    {"virtual",
     [](std::shared_ptr<RecordingEvents> sink) {
         return vora::virtual_radio::make_virtual_backend(vora::virtual_radio::activate(), std::move(sink));
     },
     [] { vora::virtual_radio::deactivate(); }},
};

struct Row {
    const char* what;
    std::function<void(vora::Backend&)> request;
    std::vector<std::string> events;  // one-line forms, in order
};

const Row rows[] = {
    {"a connect of no device id", [](vora::Backend& b) { b.connect("not an id"); },
     {"connection_changed(not an id, false, unknown device)"}},
    {"an operation on a device not connected names its canonical id",
     [](vora::Backend& b) { b.read("0a:0b:0c:0d:0e:0f", "2a37", 7); },
     {"op_completed(0A:0B:0C:0D:0E:0F, 7, false, not connected)"}},
    {"an operation on no device id names it as given",
     [](vora::Backend& b) { b.write("bogus", "2a37", {1}, true, 8); },
     {"op_completed(bogus, 8, false, not connected)"}},
    {"a subscribe on a device not connected", [](vora::Backend& b) { b.subscribe("0A:0B:0C:0D:0E:0F", "180D", true, 9); },
     {"op_completed(0A:0B:0C:0D:0E:0F, 9, false, not connected)"}},
    {"a discover on a device not connected", [](vora::Backend& b) { b.discover("0a:0b:0c:0d:0e:0f"); },
     {"diagnostic(discover 0a:0b:0c:0d:0e:0f: not connected)", "services_discovered(0a:0b:0c:0d:0e:0f, 0 services)"}},
    {"a disconnect of a device without a record", [](vora::Backend& b) { b.disconnect("0A:0B:0C:0D:0E:0F"); }, {}},
    {"a scan filter entry that is no UUID", [](vora::Backend& b) { b.start_scan({"xyz", "180d"}); },
     {"diagnostic(scan: ignoring malformed uuid 'xyz')", "adapter_state_changed(2)"}},
};

TEST(SharedBehaviour, EveryBackendAnswersTheTableAlike) {
    for (const auto& flavour : flavours) {
        SCOPED_TRACE(flavour.name);
        auto sink = std::make_shared<RecordingEvents>();
        auto backend = flavour.make(sink);
        backend->request_permission();
        ASSERT_TRUE(sink->wait_count("adapter_state_changed", 1));
        EXPECT_EQ(sink->lines(), std::vector<std::string>{"adapter_state_changed(2)"});
        EXPECT_EQ(backend->state(), 2);
        EXPECT_EQ(backend->state_name(), "powered_on");
        EXPECT_EQ(backend->authorization(), "allowed");
        int marks = 0;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            sink->clear();
            row.request(*backend);
            // A marker behind the request: its answer comes once the
            // request's have.
            const std::string marker = "mark " + std::to_string(++marks);
            backend->connect(marker);
            ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) {
                return !all.empty() && all.back().id == marker;
            }));
            auto lines = sink->lines();
            lines.pop_back();
            EXPECT_EQ(lines, row.events);
        }
        backend->shutdown();
        backend.reset();
        flavour.end();
    }
    EXPECT_TRUE(vora::stop_all_backends(std::chrono::seconds(5)));
}

} // namespace
