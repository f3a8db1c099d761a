// The adapter and radio state: looking the adapter up, following the radio,
// publishing the script value, and the getters on other threads.
#include <atomic>
#include <functional>
#include <set>

#include <gmock/gmock.h>

#include "fixture.h"

namespace vora_test {
namespace {

using ::testing::ElementsAre;
using winrt_sim::RadioState;

constexpr std::int32_t e_accessdenied = static_cast<std::int32_t>(0x80070005u);
constexpr std::int32_t e_outofmemory = static_cast<std::int32_t>(0x8007000Eu);

const char* const no_adapter_text = "Bluetooth off: no Bluetooth adapter (plug in a Bluetooth 4.0+ dongle)";

class AdapterTest : public BackendTest {
protected:
    // Waits for the single held operation of `site` and lets it finish.
    static void release(const std::string& site) {
        std::uint64_t id = 0;
        ASSERT_TRUE(world().wait_until([&] {
            for (const auto& op : winrt_sim::world().held())
                if (op.site == site) id = op.id;
            return id != 0;
        })) << site << " was never started";
        ASSERT_TRUE(world().release(id));
    }
};

TEST_F(AdapterTest, LookupPassesThroughUnknownAndAnnouncesReadyOnce) {
    world().hold_completions(true);
    backend->request_permission();
    ASSERT_TRUE(eventually([&] { return backend->state_name() == "unknown"; }));
    EXPECT_EQ(backend->state(), -1);
    release("BluetoothAdapter.GetDefaultAsync");
    release("BluetoothAdapter.GetRadioAsync");
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 1));
    EXPECT_EQ(backend->state_name(), "powered_on");
    EXPECT_EQ(backend->state(), 2);
    EXPECT_EQ(backend->authorization(), "allowed");
    EXPECT_THAT(sink->lines(), ElementsAre("adapter_state_changed(2)"));

    // Asking again repeats the known state at once, without a new lookup.
    backend->request_permission();
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 2));
    EXPECT_THAT(sink->lines(), ElementsAre("adapter_state_changed(2)", "adapter_state_changed(2)"));
    EXPECT_EQ(world().calls_of("BluetoothAdapter.GetDefaultAsync"), 1u);
    EXPECT_EQ(world().calls_of("BluetoothAdapter.GetRadioAsync"), 1u);
    EXPECT_TRUE(world().held().empty());
}

TEST_F(AdapterTest, AdapterThatCannotBeUsedTurnsTheStateOff) {
    struct Row {
        std::string name;
        std::function<void()> arrange;
        bool cancel_lookup;
        std::string diagnostic;
        std::string state_name;
        // A lookup that fails at once leaves a known state for the request's
        // own announcement.
        bool announced;
    };
    const Row rows[] = {
        {"no adapter", [] { world().no_adapter(); }, false, no_adapter_text, "no_adapter", false},
        {"no Low Energy", [] { world().adapter(false); }, false,
         "Bluetooth off: the adapter has no Bluetooth Low Energy", "unsupported", false},
        {"lookup cannot start", [] { world().fail_call("BluetoothAdapter.GetDefaultAsync", e_accessdenied); }, false,
         "Bluetooth unsupported: platform 0x80070005: Access is denied.", "unsupported", true},
        {"lookup fails",
         [] { world().fail_completion("BluetoothAdapter.GetDefaultAsync", e_accessdenied, L"Stack crashed"); }, false,
         "Bluetooth unsupported: platform 0x80070005: Stack crashed", "unsupported", false},
        {"lookup runs out of memory",
         [] { world().fail_completion("BluetoothAdapter.GetDefaultAsync", e_outofmemory); }, false,
         "Bluetooth unsupported: failed", "unsupported", false},
        {"lookup cancelled", [] { world().hold_completions(true); }, true, "Bluetooth unsupported: cancelled",
         "unsupported", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        row.arrange();
        backend->request_permission();
        if (row.cancel_lookup) {
            ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().held().size() == 1; }));
            ASSERT_TRUE(world().cancel(world().held()[0].id));
        }
        std::vector<std::string> expected{"diagnostic(" + row.diagnostic + ")", "adapter_state_changed(0)"};
        if (row.announced) expected.push_back("adapter_state_changed(0)");
        ASSERT_TRUE(sink->wait_count("adapter_state_changed", expected.size() - 1));
        sync();
        auto lines = sink->lines();
        ASSERT_FALSE(lines.empty());
        lines.pop_back();  // the sync's own answer
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(backend->state_name(), row.state_name);
        EXPECT_EQ(backend->state(), 0);
    }
}

TEST_F(AdapterTest, MissingAdapterIsLookedForAgainAndFoundOncePluggedIn) {
    world().no_adapter();
    backend->request_permission();
    ASSERT_TRUE(sink->wait_count("diagnostic", 1));
    backend->request_permission();
    ASSERT_TRUE(sink->wait_count("diagnostic", 2));
    EXPECT_THAT(sink->lines(),
                ElementsAre("diagnostic(" + std::string(no_adapter_text) + ")", "adapter_state_changed(0)",
                            "adapter_state_changed(0)", "diagnostic(" + std::string(no_adapter_text) + ")"));
    EXPECT_EQ(world().calls_of("BluetoothAdapter.GetDefaultAsync"), 2u);

    world().adapter(true);
    make_ready();
    EXPECT_EQ(backend->state_name(), "powered_on");
    EXPECT_THAT(states(), ElementsAre(0, 0, 0, 2));
}

TEST_F(AdapterTest, RadioThatCannotBeObtainedIsAssumedOn) {
    struct Row {
        std::string name;
        std::function<void()> arrange;
        std::string detail;
    };
    const Row rows[] = {
        {"no radio", [] { world().no_radio(); }, "none"},
        {"radio request cannot start", [] { world().fail_call("BluetoothAdapter.GetRadioAsync", e_accessdenied); },
         "platform 0x80070005: Access is denied."},
        {"radio request fails",
         [] { world().fail_completion("BluetoothAdapter.GetRadioAsync", e_accessdenied, L"No radio driver"); },
         "platform 0x80070005: No radio driver"},
        {"radio changes cannot be followed",
         [] { world().fail_call("Radio.StateChanged.add", e_accessdenied, L"No events"); },
         "platform 0x80070005: No events"},
        {"radio state cannot be read", [] { world().fail_call("Radio.State", e_accessdenied); },
         "platform 0x80070005: Access is denied."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        row.arrange();
        make_ready();
        EXPECT_THAT(sink->lines(), ElementsAre("diagnostic(Bluetooth radio unknown (" + row.detail + "); assuming on)",
                                               "adapter_state_changed(2)"));
        EXPECT_EQ(backend->state_name(), "powered_on");
        EXPECT_EQ(world().attached_handlers("Radio.StateChanged"), 0);
    }
}

TEST_F(AdapterTest, RadioChangesArePublishedWhenTheScriptValueChanges) {
    scan();
    sink->clear();
    const auto step = [&](RadioState state, const std::string& name) {
        world().set_radio_state(state);
        ASSERT_TRUE(eventually([&] { return backend->state_name() == name; })) << name;
    };

    // Unknown while ready: nothing is published and scanning goes on.
    step(RadioState::Unknown, "unknown");
    EXPECT_EQ(world().started_watchers(), 1u);
    step(RadioState::On, "powered_on");
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 1));
    EXPECT_EQ(world().calls_of("BluetoothLEAdvertisementWatcher.ctor"), 1u) << "the running watcher was replaced";

    step(RadioState::Off, "powered_off");
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 2));
    sync();  // the watcher's stop is handed over after the event, and made by the closer
    EXPECT_EQ(world().started_watchers(), 0u);
    step(RadioState::Disabled, "radio_disabled");
    step(RadioState::Unknown, "unknown");
    step(RadioState::On, "powered_on");
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 3));
    ASSERT_TRUE(world().wait_until([] { return winrt_sim::world().started_watchers() == 1; }))
        << "the watcher did not follow the state back to ready";
    EXPECT_THAT(states(), ElementsAre(2, 0, 2));
}

TEST_F(AdapterTest, RadioChangeWhoseStateCannotBeReadIsIgnored) {
    make_ready();
    world().fail_call("Radio.State", e_accessdenied);
    world().set_radio_state(RadioState::Off);
    sync();
    EXPECT_EQ(backend->state_name(), "powered_on");
    world().set_radio_state(RadioState::Disabled);
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 2));
    EXPECT_EQ(backend->state_name(), "radio_disabled");
    EXPECT_THAT(states(), ElementsAre(2, 0));
    EXPECT_THAT(diagnostics(), ::testing::IsEmpty());
}

TEST_F(AdapterTest, GettersOnOtherThreadsSeeOnlyWholeStates) {
    make_ready();
    std::atomic<bool> done{false};
    std::atomic<bool> saw_off{false};
    std::thread reader([&] {
        const std::set<std::int32_t> values{-1, 0, 2};
        const std::set<std::string> names{"unknown", "powered_on", "powered_off"};
        while (!done) {
            const auto value = backend->state();
            const auto name = backend->state_name();
            const auto authorization = backend->authorization();
            EXPECT_TRUE(values.count(value)) << value;
            EXPECT_TRUE(names.count(name)) << name;
            EXPECT_EQ(authorization, "allowed");
            if (name == "powered_off") saw_off = true;
        }
    });
    bool changes_delivered = true;
    for (int i = 0; i < 25 && changes_delivered; ++i) {
        world().set_radio_state(RadioState::Off);
        changes_delivered = sink->wait_count("adapter_state_changed", 2 + 2 * i);
        // The reader must catch at least one change in the act, however the
        // threads happen to be scheduled.
        if (changes_delivered && i == 0) changes_delivered = eventually([&] { return saw_off.load(); });
        world().set_radio_state(RadioState::On);
        changes_delivered = changes_delivered && sink->wait_count("adapter_state_changed", 3 + 2 * i);
    }
    done = true;
    reader.join();
    EXPECT_TRUE(changes_delivered) << "a state change was not published, or the reader never saw one";
}

} // namespace
} // namespace vora_test
