// The rows every backend answers alike: the answers the shared steps make
// (ids, UUID forms, refusals, texts, the ready state). Each build runs them
// against its flavours (behaviour_table.h).
#include "behaviour_table.h"

#include <chrono>

namespace vora_shared {

using namespace std::chrono_literals;
using vora_test::Event;
using Lines = std::vector<std::string>;

std::string flavour_name(const ::testing::TestParamInfo<Flavour>& info) { return info.param.name; }

void PrintTo(const Flavour& flavour, std::ostream* out) { *out << flavour.name; }

void SharedBehaviour::SetUp() { world = GetParam().make(); }

void SharedBehaviour::TearDown() {
    if (backend) {
        backend->shutdown();
        backend.reset();
    }
    EXPECT_TRUE(vora::wait_for_closing(10s)) << "the teardown never ended";
    sink->observer = nullptr;
    outlives_backend.reset();
    world.reset();
    EXPECT_TRUE(vora::stop_all_backends(5s));
}

void SharedBehaviour::start(std::function<void(const Event&)> observe) {
    sink->observer = std::move(observe);
    backend = world->make_backend(sink);
}

void SharedBehaviour::ready() {
    backend->request_permission();
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 1)) << "the adapter was never announced";
}

// A connect of an id that is no device id is answered at once, behind
// everything asked before it.
void SharedBehaviour::sync() {
    const std::string marker = "mark " + std::to_string(++marks);
    backend->connect(marker);
    ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) { return !all.empty() && all.back().id == marker; }))
        << "the worker is stuck";
}

namespace {

// ---- answers of the shared steps -------------------------------------------

struct AnswerRow {
    const char* what;
    std::function<void(vora::Backend&)> request;
    Lines events;  // one-line forms, in order
};

const AnswerRow answer_rows[] = {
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

TEST_P(SharedBehaviour, EveryBackendAnswersTheTableAlike) {
    start();
    ready();
    EXPECT_EQ(sink->lines(), Lines{"adapter_state_changed(2)"});
    EXPECT_EQ(backend->state(), 2);
    EXPECT_EQ(backend->state_name(), "powered_on");
    EXPECT_EQ(backend->authorization(), "allowed");
    for (const auto& row : answer_rows) {
        SCOPED_TRACE(row.what);
        sink->clear();
        row.request(*backend);
        sync();
        auto lines = sink->lines();
        lines.pop_back();
        EXPECT_EQ(lines, row.events);
    }
}

} // namespace

} // namespace vora_shared
