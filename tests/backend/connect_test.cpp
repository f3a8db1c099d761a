// Connection lifecycle: ids, waiting for the adapter, one attempt per
// device, devices the system has not seen yet, the two sources of link
// status, every way a connection ends, and the release of what it held.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gatt_fixture.h"

namespace vora_test {
namespace {

using winrt_sim::LinkMode;
using Lines = std::vector<std::string>;

// Text and numeric form of one address: tests give the id to the backend and the number to the
// simulated world, so change both together. The text has to sort after kId, because the radio-off
// test expects kId's line first.
const std::string kOtherId = "F1:F2:F3:F4:F5:F6";
constexpr std::uint64_t kOtherAddress = 0xF1F2F3F4F5F6;

// Events other than diagnostics, whose wording belongs to the adapter.
Lines without_diagnostics(const Lines& all) {
    Lines out;
    // rfind with position 0 can match only at the start of a line, so an event that merely
    // contains the word further on is kept. Order is preserved, which the exact list comparisons
    // rely on.
    for (const auto& line : all)
        if (line.rfind("diagnostic(", 0) != 0) out.push_back(line);
    return out;
}

using ConnectTest = GattTest;

// The three ids fail in different ways: a last octet one digit short, a dash in place of a colon,
// and a G that is no hex digit. Each is answered in the spelling it came in, and ready() isn't
// called because the adapter request count has to stay at zero.
TEST_F(ConnectTest, UnparsableIdIsAnsweredAsGivenWithoutAskingForTheAdapter) {
    for (const char* id : {"A1:B2:C3:D4:E5:F", "A1-B2:C3:D4:E5:F6", "A1:B2:C3:D4:E5:FG"}) backend->connect(id);
    settle();
    EXPECT_EQ(lines(), (Lines{down("A1:B2:C3:D4:E5:F", "unknown device"), down("A1-B2:C3:D4:E5:F6", "unknown device"),
                              down("A1:B2:C3:D4:E5:FG", "unknown device")}));
    EXPECT_EQ(world().calls_of("BluetoothAdapter.GetDefaultAsync"), 0u);
}

// The connect uses the lower-case spelling, yet its answer and the disconnect both use kId. That
// works only if both spellings lead to the same record; otherwise the disconnect would find
// nothing to end.
TEST_F(ConnectTest, LowerCaseConnectAndUpperCaseDisconnectEndOneRecord) {
    ready();
    auto p = add_peripheral();
    backend->connect(kLowerId);
    ASSERT_TRUE(wait_line(up(kId)));
    backend->disconnect(kId);
    ASSERT_TRUE(wait_line(down(kId, "local")));
    backend->disconnect(kLowerId);  // nothing left to end: silent
    settle();

    EXPECT_EQ(lines(), (Lines{up(kId), down(kId, "local")}));
    EXPECT_EQ(p.devices_created(), 1u);
    EXPECT_EQ(p.device_closes(), 1u);
    ASSERT_EQ(p.sessions().size(), 1u);
    // Every write to the session's maintain flag, in order: set once for the connection, cleared
    // once at its end. A second true would mean a repeated hold, a missing false a link still
    // being held when the session goes.
    EXPECT_EQ(p.sessions()[0].maintain_history, (std::vector<bool>{true, false}));
    EXPECT_TRUE(p.sessions()[0].closed);
    EXPECT_EQ(device_handlers(), 0);
}

// ---- before the adapter is known --------------------------------------------

struct EarlyConnect {
    const char* name;
    // Runs before the connect to put the simulated adapter in its state. The empty function of the
    // "ready" row leaves the world's default.
    std::function<void()> adapter;
    // The whole event list once diagnostics are removed, so it also fixes the order: the adapter's
    // state is announced before the connect is answered.
    Lines expected;
};

class EarlyConnectTest : public GattTest, public ::testing::WithParamInterface<EarlyConnect> {};

// There is no ready() here: the connect is the first call made on the backend and has to wait for
// the adapter itself. That is why the adapter is arranged before it.
TEST_P(EarlyConnectTest, WaitsForTheAdapterThenProceedsOrIsRefused) {
    GetParam().adapter();
    add_peripheral();
    backend->connect(kId);
    // Accepts an up or a down, so one body serves all rows. The settle after it gives an unwanted
    // second event time to arrive before the exact comparison.
    ASSERT_TRUE(wait_for_event([](const Event& e) { return e.kind == "connection_changed"; }));
    settle();
    EXPECT_EQ(without_diagnostics(lines()), GetParam().expected);
}

// The row's name becomes the test's suffix, so it must be unique in the suite and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Adapter, EarlyConnectTest,
    ::testing::Values(
        EarlyConnect{"ready", [] {}, {"adapter_state_changed(2)", up(kId)}},
        EarlyConnect{"no_adapter", [] { winrt_sim::world().no_adapter(); },
                     {"adapter_state_changed(0)", down(kId, "unsupported")}},
        EarlyConnect{"radio_off", [] { winrt_sim::world().radio(winrt_sim::RadioState::Off); },
                     {"adapter_state_changed(0)", down(kId, "adapter off")}}),
    [](const auto& info) { return std::string(info.param.name); });

// Answered as it would be had the adapter been known first, and only once:
// the adapter that turns up later neither resumes nor refuses it.
TEST_F(ConnectTest, DisconnectWhileWaitingForTheAdapterAnswersTheRequestLocal) {
    add_peripheral();
    // Holding completions keeps the adapter unknown, so the connect is still waiting when the
    // disconnect arrives.
    world().hold_completions(true);
    backend->connect(kLowerId);
    backend->disconnect(kId);
    ASSERT_TRUE(wait_line(down(kId, "local")));
    ASSERT_TRUE(release_until(kAdapterSites, [&] { return !of_kind("adapter_state_changed").empty(); }));
    settle();
    EXPECT_EQ(lines(), (Lines{down(kId, "local"), "adapter_state_changed(2)"}));
    // No lookup was ever started, which shows that the adapter's arrival did not resume the
    // request already answered.
    EXPECT_EQ(world().calls_of("BluetoothLEDevice.FromBluetoothAddressAsync"), 0u);
}

// A request made while the radio's state is unknown joins the connection
// the device already has: when the radio turns off, the connection's end
// answers both, once.
TEST_F(ConnectTest, RequestWaitingBesideAConnectionIsAnsweredByItsEndOnce) {
    ready();
    add_peripheral();
    connect();
    world().set_radio_state(winrt_sim::RadioState::Unknown);
    // The move to unknown sends no event, as the expected list shows, so the state is polled
    // instead. Without this wait the connect could run while the adapter still counts as ready and
    // be answered at once with a second up.
    ASSERT_TRUE(eventually([&] { return backend->state_name() == "unknown"; }));
    backend->connect(kId);
    world().set_radio_state(winrt_sim::RadioState::Off);
    ASSERT_TRUE(wait_line(down(kId, "adapter off")));
    settle();
    EXPECT_EQ(lines(), (Lines{up(kId), "adapter_state_changed(0)", down(kId, "adapter off")}));
}

// Three connects, two answers, one lookup: the first two share a single attempt and its one up,
// while the third finds the device connected and gets an up of its own without opening anything.
TEST_F(ConnectTest, OneAttemptPerDeviceAndARepeatOnceConnected) {
    ready();
    add_peripheral();
    world().hold_completions(true);
    backend->connect(kId);
    backend->connect(kLowerId);
    held_op("BluetoothLEDevice.FromBluetoothAddressAsync");
    settle();
    // With the lookup held, neither connect may be answered yet; a repeat during an attempt is
    // absorbed in silence.
    EXPECT_TRUE(lines().empty());
    ASSERT_TRUE(release_until(kConnectSites, [&] { return count("connection_changed") == 1; }));

    backend->connect(kId);
    ASSERT_TRUE(sink->wait_count("connection_changed", 2));
    settle();
    EXPECT_EQ(lines(), (Lines{up(kId), up(kId)}));
    EXPECT_EQ(world().calls_of("BluetoothLEDevice.FromBluetoothAddressAsync"), 1u);
    EXPECT_EQ(world().calls_of("GattSession.FromDeviceIdAsync"), 1u);
}

// ---- a device the system has not seen ---------------------------------------

enum class Unseen { advertises, advertises_after_stop_scan, disconnected };

std::string unseen_name(Unseen row) {
    switch (row) {
    case Unseen::advertises: return "advertises";
    case Unseen::advertises_after_stop_scan: return "advertises_after_stop_scan";
    case Unseen::disconnected: return "disconnected";
    }
    // None of the three enumerators gets here. Without it, any other value would run off the end
    // of a function that must return a string, which is undefined behaviour.
    return "";
}

class UnseenTest : public GattTest, public ::testing::WithParamInterface<Unseen> {};

TEST_P(UnseenTest, RecordRunsTheWatcherUntilTheDeviceAdvertises) {
    ready();
    // The system doesn't know this peripheral, so the first lookup, by address alone, can't open
    // it and the record has to wait for an advertisement.
    add_peripheral().known(false);
    const bool scanning = GetParam() == Unseen::advertises_after_stop_scan;
    if (scanning) backend->start_scan({});
    backend->connect(kId);
    ASSERT_TRUE(world().wait_until([&] {
        return world().calls_of("BluetoothLEDevice.FromBluetoothAddressAsync") == 1 && world().started_watchers() == 1;
    }));
    // Takes away one of the two reasons for running the watcher. The record still waiting for its
    // device is the other, so the count below must stay at 1.
    if (scanning) backend->stop_scan();
    settle();
    EXPECT_EQ(world().started_watchers(), 1u) << "an unseen record keeps the watcher running";
    EXPECT_EQ(count("connection_changed"), 0u);

    if (GetParam() == Unseen::disconnected) {
        backend->disconnect(kId);
        ASSERT_TRUE(wait_line(down(kId, "local")));
    } else {
        winrt_sim::Advertisement ad;
        ad.address = kAddress;
        ad.second.address_type = winrt_sim::BluetoothAddressType::Random;
        world().advertise(ad);
        ASSERT_TRUE(wait_line(up(kId)));
        // Two lookups are expected: the first has only the address, the second adds the address
        // type learned from the advertisement. Losing the type between the two would show here.
        EXPECT_EQ(world().call_args("BluetoothLEDevice.FromBluetoothAddressAsync"),
                  (Lines{"address=" + kId, "address=" + kId + " type=Random"}));
    }
    settle();
    // started_watchers() counts those running now, not those ever started: it was 1 above and has
    // to fall to 0 once the record is connected or dropped.
    EXPECT_EQ(world().started_watchers(), 0u) << "nothing wants the watcher any more";
    // The advertisement served the waiting connect only. No scan is on when it arrives, so nothing
    // may be reported as found.
    EXPECT_EQ(count("device_found"), 0u);
    EXPECT_EQ(count("connection_changed"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Device, UnseenTest,
                         ::testing::Values(Unseen::advertises, Unseen::advertises_after_stop_scan,
                                           Unseen::disconnected),
                         [](const auto& info) { return unseen_name(info.param); });

// Differs from the unseen case above: this address has been heard, so a failed lookup is answered
// at once instead of waiting for an advertisement.
TEST_F(ConnectTest, SeenDeviceTheSystemCannotOpenIsUnknown) {
    scan();
    winrt_sim::Advertisement ad;
    ad.address = 0x112233445566;  // advertises, but nothing answers at the address
    advertise(ad);
    ASSERT_TRUE(wait_for_event([](const Event& e) { return e.kind == "device_found"; }));
    // Has to come after device_found. Before it the address would count as unheard, and the
    // request would wait rather than be refused.
    backend->connect("11:22:33:44:55:66");
    ASSERT_TRUE(wait_line(down("11:22:33:44:55:66", "unknown device")));
}

// ---- link status ---------------------------------------------------------------

enum class FirstUp { device, session };

class LateLinkTest : public GattTest, public ::testing::WithParamInterface<FirstUp> {};

TEST_P(LateLinkTest, EitherSourceConnectsOnceAndADownWhileLinkingIsIgnored) {
    using Status = winrt_sim::BluetoothConnectionStatus;
    ready();
    auto p = add_peripheral();
    // In manual mode the link's statuses change only when the test sets them, so the order of the
    // two sources is under its control.
    p.link_mode(LinkMode::manual);
    world().hold_completions(true);
    backend->connect(kId);
    world().release(held_op("BluetoothLEDevice.FromBluetoothAddressAsync").id);
    const auto session = held_op("GattSession.FromDeviceIdAsync");
    // The device blinks: up while the session is still being opened (too
    // early to count), then down once the session is held but not yet up.
    p.set_connection_status(Status::Connected);
    // Lets the early up be handled in full while the session's open is still held.
    settle();
    // With the worker held, the session's completion and then the down are queued in that order.
    // Each drain makes sure one is queued before the next step, so the down is handled only once
    // the session is in place.
    hold_worker();
    world().release(session.id);
    ASSERT_TRUE(world().drain());
    p.set_connection_status(Status::Disconnected);  // queued behind the session's completion
    ASSERT_TRUE(world().drain());
    open_worker();
    settle();
    EXPECT_TRUE(lines().empty());
    // Proves that the attempt got past the session step and is still alive; the empty event list
    // alone would also fit an attempt that had stalled earlier.
    EXPECT_EQ(world().calls_of("GattSession.MaintainConnection.set"), 1u) << "the session is held";

    const auto device_up = [&] { p.set_connection_status(Status::Connected); };
    const auto session_up = [&] { p.set_session_status(winrt_sim::GattSessionStatus::Active); };
    if (GetParam() == FirstUp::device) device_up(); else session_up();
    ASSERT_TRUE(wait_line(up(kId)));
    // The second source only confirms a link already reported, so it must not add another up.
    if (GetParam() == FirstUp::device) session_up(); else device_up();
    settle();
    EXPECT_EQ(lines(), (Lines{up(kId)}));
}

INSTANTIATE_TEST_SUITE_P(Link, LateLinkTest, ::testing::Values(FirstUp::device, FirstUp::session),
                         [](const auto& info) {
                             return std::string(info.param == FirstUp::device ? "device_first" : "session_first");
                         });

// ---- one link, two owners -------------------------------------------------------

// A second object of the same process, with its own backend and sink; the
// link to a device is one for the whole process.
struct OtherOwner {
    // Must stay declared before backend: members are initialised in declaration order and
    // backend's initialiser uses the sink. Destruction runs in reverse, so the backend goes first.
    std::shared_ptr<RecordingEvents> sink = std::make_shared<RecordingEvents>();
    std::unique_ptr<vora::Backend> backend = vora::make_backend(sink);

    // Searches all events recorded so far on each check, so a line that arrived before the call
    // counts too.
    bool saw(const std::string& line) {
        return sink->wait_for([&](const std::vector<Event>& all) {
            return std::any_of(all.begin(), all.end(), [&](const Event& e) { return e.str() == line; });
        });
    }
};

TEST_F(ConnectTest, DownFromAnotherOwnersLinkEndingIsNotTheLossOfTheLinkAfterIt) {
    using Status = winrt_sim::BluetoothConnectionStatus;
    ready();
    auto p = add_peripheral();
    OtherOwner other;
    other.backend->connect(kId);
    ASSERT_TRUE(other.saw(up(kId)));

    // Switched on only after the other owner is connected, or that owner's own lookup would be
    // held as well.
    world().hold_completions(true);
    backend->connect(kId);
    ASSERT_TRUE(world().release(held_op("BluetoothLEDevice.FromBluetoothAddressAsync").id));
    const auto session = held_op("GattSession.FromDeviceIdAsync");
    hold_worker();
    ASSERT_TRUE(world().release(session.id));
    ASSERT_TRUE(world().drain());
    // The other owner lets go before our session maintains the link: it
    // drops, and our device object's report of that queues behind the
    // session, which brings the link back up.
    other.backend->disconnect(kId);
    ASSERT_TRUE(other.saw(down(kId, "local")));
    ASSERT_TRUE(world().drain());
    // The premise of the test: the old link is really down before our worker resumes, so the up
    // that follows can only come from the link our session brought back.
    ASSERT_EQ(p.connection_status(), Status::Disconnected);
    open_worker();
    ASSERT_TRUE(wait_line(up(kId)));
    settle();
    EXPECT_EQ(lines(), (Lines{up(kId)}));
    EXPECT_EQ(p.connection_status(), Status::Connected);

    // The loss of the link we hold is reported.
    p.link_down();
    // The counterpart to the ignored report: once our connection is up, a down does end it, so the
    // rule can't be to ignore every down.
    ASSERT_TRUE(wait_line(down(kId, "remote")));
}

// ---- a session that comes when nobody takes it ----------------------------------

enum class Gone { attempt_dropped, owner_stopped, dropped_unrun };

class LateSessionTest : public GattTest, public ::testing::WithParamInterface<Gone> {};

// In each row a session is opened successfully after its attempt has ended or can no longer take
// it. It must be closed exactly as a used one would be, but never told to maintain the link.
TEST_P(LateSessionTest, IsClosed) {
    ready();
    auto p = add_peripheral();
    world().hold_completions(true);
    // As a connect does, the session's open goes on whatever the cancel.
    world().ignore_cancel("GattSession.FromDeviceIdAsync", true);
    backend->connect(kId);
    ASSERT_TRUE(world().release(held_op("BluetoothLEDevice.FromBluetoothAddressAsync").id));
    const auto session = held_op("GattSession.FromDeviceIdAsync");
    switch (GetParam()) {
    case Gone::attempt_dropped:
        backend->disconnect(kId);
        ASSERT_TRUE(wait_line(down(kId, "local")));
        // Released only after the down was seen, so the session arrives for a record that is
        // already gone.
        ASSERT_TRUE(world().release(session.id));
        settle();
        break;
    case Gone::owner_stopped:
        backend.reset();
        // Torn down: the device closed, the session's open asked to stop.
        ASSERT_TRUE(world().wait_until([&] { return !world().cancelled().empty() && p.device_closes() == 1; }));
        ASSERT_TRUE(world().release(session.id));
        break;
    case Gone::dropped_unrun:
        // The answer is queued behind a task when the owner stops; the
        // worker drops it unrun.
        hold_worker();
        ASSERT_TRUE(world().release(session.id));
        ASSERT_TRUE(world().drain());
        // The backend is destroyed while its worker is still held, so reset() can't wait for the
        // worker. When the worker is let go, the stop has already been requested and the queued
        // answer is dropped.
        backend.reset();
        open_worker();
        break;
    }
    ASSERT_TRUE(world().drain());
    ASSERT_TRUE(vora::wait_for_closing(10s)) << "the teardown never ended";
    ASSERT_EQ(p.sessions().size(), 1u);
    EXPECT_TRUE(p.sessions()[0].closed);
    // Empty, not {false}: the flag was never written, so the late session had no effect on the
    // link.
    EXPECT_TRUE(p.sessions()[0].maintain_history.empty());
    EXPECT_EQ(p.device_closes(), 1u);
    EXPECT_EQ(device_handlers(), 0);
}

INSTANTIATE_TEST_SUITE_P(Session, LateSessionTest,
                         ::testing::Values(Gone::attempt_dropped, Gone::owner_stopped, Gone::dropped_unrun),
                         [](const auto& info) {
                             // Each branch returns a std::string because the lambda's return type
                             // is deduced and must be the same on every path. The default covers
                             // dropped_unrun and leaves no path without a return.
                             switch (info.param) {
                             case Gone::attempt_dropped: return std::string("attempt_dropped");
                             case Gone::owner_stopped: return std::string("owner_stopped");
                             default: return std::string("dropped_unrun");
                             }
                         });

// ---- endings ---------------------------------------------------------------

TEST_F(ConnectTest, LinkLossFailsWaitingReadsInIdOrderThenReportsRemote) {
    ready();
    auto p = add_peripheral();
    connect_discovered();
    world().hold_completions(true);
    // Issued as 5 then 2, so the expected order, 2 then 5, can't come from the order of the calls.
    backend->read(kId, "2A37", 5);
    backend->read(kId, "2A19", 2);
    // Both reads must be under way before the link drops, or one might be refused instead of
    // failed by the loss.
    ASSERT_TRUE(world().wait_until([&] { return world().held().size() == 2; }));
    p.link_down();
    ASSERT_TRUE(wait_line(down(kId, "remote")));
    // The reads' own completions arrive after both were answered as disconnected; they must not
    // produce a second op_completed.
    world().release_all();
    settle();
    EXPECT_EQ(lines(), (Lines{"op_completed(" + kId + ", 2, false, disconnected)",
                              "op_completed(" + kId + ", 5, false, disconnected)", down(kId, "remote")}));
}

// A link that can no longer be read counts as lost: once its status reads
// fail, the down report that still gets through ends the connection as the
// device's own loss.
TEST_F(ConnectTest, LinkWhoseStatusReadsFailStillEndsRemoteWhenItDrops) {
    const Sites rows[] = {{"BluetoothLEDevice.ConnectionStatus"},
                          {"GattSession.SessionStatus"},
                          {"BluetoothLEDevice.ConnectionStatus", "GattSession.SessionStatus"}};
    for (const auto& failing : rows) {
        SCOPED_TRACE(join(failing));
        restart();
        ready();
        auto p = add_peripheral();
        connect();
        sink->clear();
        // Denied only after connecting, since connecting reads these statuses too and would fail.
        for (const auto& site : failing) deny(site.c_str(), winrt_sim::always());
        p.link_down();
        ASSERT_TRUE(wait_line(down(kId, "remote")));
        settle();
        EXPECT_EQ(without_diagnostics(lines()), (Lines{down(kId, "remote")}));
        // Faults set with always() would otherwise carry over and stop the next row from
        // connecting.
        world().clear_faults();
    }
}

TEST_F(ConnectTest, RadioOffEndsEveryConnectionInIdOrderAfterTheStateEvent) {
    ready();
    add_peripheral(kOtherAddress);
    add_peripheral(kAddress);
    // The other id connects first, so the expected order, kId before kOtherId, shows sorting by id
    // and not by time of connection.
    connect(kOtherId);
    connect(kId);
    sink->clear();
    world().set_radio_state(winrt_sim::RadioState::Off);
    ASSERT_TRUE(sink->wait_count("connection_changed", 2));
    settle();
    EXPECT_EQ(lines(), (Lines{"adapter_state_changed(0)", down(kId, "adapter off"), down(kOtherId, "adapter off")}));
}

TEST_F(ConnectTest, TeardownWhileConnectedSendsNothingAndReleasesEverything) {
    ready();
    auto p = add_peripheral();
    connect_discovered();
    backend->subscribe(kId, "2A37", true, 1);
    ASSERT_TRUE(wait_line("op_completed(" + kId + ", 1, true, )"));
    ASSERT_EQ(characteristic(0x180D, 0x2A37).value_changed_handlers(), 1);
    ASSERT_EQ(device_handlers(), 4) << "device, services changed, session, value";
    // Drops the events of the setup, so the empty check below covers the teardown alone.
    sink->clear();

    backend.reset();
    // The teardown goes on after reset() returns, so the counts below are final only once it has
    // ended.
    ASSERT_TRUE(vora::wait_for_closing(10s)) << "the teardown never ended";
    EXPECT_TRUE(sink->events().empty());
    ASSERT_EQ(p.sessions().size(), 1u);
    EXPECT_EQ(p.sessions()[0].maintain_history, (std::vector<bool>{true, false}));
    EXPECT_TRUE(p.sessions()[0].closed);
    EXPECT_EQ(p.device_closes(), 1u);
    EXPECT_EQ(p.service(winrt_sim::uuid16(0x180D)).closes(), 1u);
    EXPECT_EQ(p.service(winrt_sim::uuid16(0x180F)).closes(), 1u);
    // Counts handlers across the whole simulated world, not just those on the device, so a leaked
    // adapter or watcher handler would show as well.
    EXPECT_EQ(world().attached_handlers(), 0);
}

TEST_F(ConnectTest, LateLookupOfADroppedAttemptIsIgnoredAlthoughANewerRecordExists) {
    ready();
    add_peripheral();
    world().hold_completions(true);
    backend->connect(kId);
    const auto first = held_op("BluetoothLEDevice.FromBluetoothAddressAsync");
    backend->disconnect(kId);
    ASSERT_TRUE(wait_line(down(kId, "local")));
    backend->connect(kId);
    // Two lookups for the same id are now held, the first from the dropped attempt. The id alone
    // can't tell their results apart.
    ASSERT_TRUE(world().wait_until([&] { return world().held().size() == 2; }));

    ASSERT_TRUE(world().release(first.id));
    settle();
    // The old result must not advance the newer record: no session is opened until that record's
    // own lookup is released.
    EXPECT_EQ(world().calls_of("GattSession.FromDeviceIdAsync"), 0u);

    ASSERT_TRUE(release_until(kConnectSites, [&] { return count("connection_changed") == 2; }));
    settle();
    EXPECT_EQ(lines(), (Lines{down(kId, "local"), up(kId)}));
}

// ---- failures of the connect sequence -----------------------------------------

struct ConnectFailure {
    const char* name;
    // Runs after the link mode is set and before the connect. It either injects a fault into the
    // world or changes the peripheral it is given.
    std::function<void(winrt_sim::Peripheral&)> arrange;
    std::string reason;
};

class ConnectFailureTest : public GattTest, public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(ConnectFailureTest, DropsTheRecordWithTheFailureAndReleasesIt) {
    ready();
    auto p = add_peripheral();
    // Manual, so that both the session's and the device's status are read.
    p.link_mode(LinkMode::manual);
    GetParam().arrange(p);
    backend->connect(kId);
    ASSERT_TRUE(wait_for_event([](const Event& e) { return e.kind == "connection_changed"; }));
    settle();

    EXPECT_EQ(lines(), (Lines{down(kId, GetParam().reason)}));
    // Compared with the number created rather than with 1, because rows that fail at the lookup
    // may never create a device: 0 closes for 0 devices is right there.
    EXPECT_EQ(p.device_closes(), p.devices_created());
    for (const auto& session : p.sessions()) {
        EXPECT_TRUE(session.closed);
        EXPECT_FALSE(session.maintain);
    }
    EXPECT_EQ(device_handlers(), 0);

    // The failed attempt leaves nothing behind that blocks a new one.
    world().clear_faults();
    // Undoes the no_session row, whose change is made on the peripheral itself and not as a fault.
    // The immediate link mode then lets connect() finish without the test moving any status.
    p.session_unavailable(false);
    p.link_mode(LinkMode::immediate);
    connect();
}

// The reason for every row but no_session, where the call succeeds yet yields no session and so
// has a text of its own.
const std::string kFailed = "connection failed (" + kDenied + ")";

// The rows follow the steps of a connect. deny() makes the call itself fail, deny_completion()
// lets it start and fails its result, so both the start and the result of each asynchronous step
// are covered.
INSTANTIATE_TEST_SUITE_P(
    Sequence, ConnectFailureTest,
    ::testing::Values(
        ConnectFailure{"lookup_start", [](auto&) { deny("BluetoothLEDevice.FromBluetoothAddressAsync"); },
                       kFailed},
        ConnectFailure{"lookup_result",
                       [](auto&) { deny_completion("BluetoothLEDevice.FromBluetoothAddressAsync"); }, kFailed},
        ConnectFailure{"status_handler", [](auto&) { deny("BluetoothLEDevice.ConnectionStatusChanged.add"); },
                       kFailed},
        ConnectFailure{"services_changed_handler",
                       [](auto&) { deny("BluetoothLEDevice.GattServicesChanged.add"); }, kFailed},
        ConnectFailure{"device_id", [](auto&) { deny("BluetoothLEDevice.BluetoothDeviceId"); }, kFailed},
        ConnectFailure{"session_start", [](auto&) { deny("GattSession.FromDeviceIdAsync"); }, kFailed},
        ConnectFailure{"session_result", [](auto&) { deny_completion("GattSession.FromDeviceIdAsync"); }, kFailed},
        ConnectFailure{"no_session", [](auto& p) { p.session_unavailable(); }, "connection failed (no GATT session)"},
        ConnectFailure{"session_handler", [](auto&) { deny("GattSession.SessionStatusChanged.add"); },
                       kFailed},
        ConnectFailure{"maintain", [](auto&) { deny("GattSession.MaintainConnection.set"); }, kFailed},
        ConnectFailure{"session_status", [](auto&) { deny("GattSession.SessionStatus"); }, kFailed},
        ConnectFailure{"connection_status", [](auto&) { deny("BluetoothLEDevice.ConnectionStatus"); },
                       kFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectTest, CancelledLookupFailsTheConnection) {
    ready();
    add_peripheral();
    world().hold_completions(true);
    backend->connect(kId);
    // The operation is cancelled from the platform's side, not through disconnect(), so it ends as
    // a failed connection and not as "local".
    ASSERT_TRUE(world().cancel(held_op("BluetoothLEDevice.FromBluetoothAddressAsync").id));
    ASSERT_TRUE(wait_line(down(kId, "connection failed (cancelled)")));
}

} // namespace
} // namespace vora_test
