// Service discovery: the automatic fetch after each connection, discover
// answered from it, joining it or fetching anew, the per-service failures,
// invalidation, and results that arrive for a connection that is gone.
#include <string>
#include <vector>

#include "gatt_fixture.h"

namespace vora_test {
namespace {

using winrt_sim::Answer;
using winrt_sim::LinkMode;
using Lines = std::vector<std::string>;


// One line per service: "<service>: <char>(<props>) <char>(<props>)".
Lines describe(const std::vector<vora::ServiceInfo>& services) {
    // A service without characteristics gives its uuid and the colon alone, which is what the
    // per-service failure test compares with.
    Lines out;
    for (const auto& service : services) {
        std::string line = service.uuid + ":";
        for (const auto& c : service.characteristics) {
            line += " " + c.uuid + "(";
            // The comma goes before each property but the first, so {read, notify} becomes
            // read,notify.
            for (std::size_t i = 0; i < c.props.size(); ++i) line += (i ? "," : "") + c.props[i];
            line += ")";
        }
        out.push_back(line);
    }
    return out;
}

// What a complete discovery of the fixture's peripheral looks like, one string per service in
// platform order. Tests use element 0 or 1 alone when the other service has been removed or has
// failed.
const Lines kDatabase = {
    uuid36("180d") + ": " + uuid36("2a37") + "(read,notify) " + uuid36("2a39") + "(write)",
    uuid36("180f") + ": " + uuid36("2a19") + "(read,indicate) " + uuid36("2a1a") +
        "(write_no_response,notify,indicate)",
};


class DiscoveryTest : public GattTest {
protected:
    // The text (no report) keeps a missing event apart from a report with no services, which gives
    // an empty list.
    Lines last_report() const {
        const auto reports = of_kind("services_discovered");
        return reports.empty() ? Lines{"(no report)"} : describe(reports.back().services);
    }
    // Adds 1 for each exact match of the id, so a report sent under another spelling is not
    // counted for kId.
    std::size_t reports_for(const std::string& id) const {
        std::size_t n = 0;
        for (const auto& e : of_kind("services_discovered")) n += e.id == id;
        return n;
    }
    // Counts all reports for kId in the sink, so callers pass a running total: 1 for the first
    // answer, 2 for the next. More than n also satisfies it, and tests that need an exact number
    // settle and count afterwards.
    bool wait_reports(std::size_t n) {
        return sink->wait_for([&](const std::vector<Event>& all) {
            std::size_t k = 0;
            for (const auto& e : all) k += e.kind == "services_discovered" && e.id == kId;
            return k >= n;
        });
    }
    // Connected with the automatic fetch held at its services query.
    void connect_with_fetch_held() {
        // Completions are held before the connect so that the fetch cannot slip past. The
        // connect's own operations are then released until the up event, and the last line waits
        // for the services query without releasing it. Completions are still held on return.
        world().hold_completions(true);
        backend->connect(kId);
        ASSERT_TRUE(release_until(kConnectSites, [&] { return count("connection_changed") == 1; }));
        held_op("BluetoothLEDevice.GetGattServicesAsync");
    }
};

// Whether discover meets the automatic fetch still running or already finished, it leads to one
// report and one services query. The listener gets the canonical id although it asked in lower
// case.
TEST_F(DiscoveryTest, LowerCaseIdIsAnsweredWithTheCanonicalIdInPlatformOrderUncached) {
    ready();
    add_peripheral();
    connect();
    backend->discover(kLowerId);
    ASSERT_TRUE(wait_reports(1));
    settle();

    EXPECT_EQ(lines(), (Lines{up(kId), "services_discovered(" + kId + ", 2 services)"}));
    EXPECT_EQ(last_report(), kDatabase);
    EXPECT_EQ(world().call_args("BluetoothLEDevice.GetGattServicesAsync"), (Lines{"device=" + kId + " mode=Uncached"}));
    const auto queries = world().call_args("GattDeviceService.GetCharacteristicsAsync");
    ASSERT_EQ(queries.size(), 2u);
    // The walk queries each service on its own, so the mode is checked per call; a single cached
    // query could return a database the device no longer has.
    for (const auto& args : queries) EXPECT_NE(args.find("mode=Uncached"), std::string::npos) << args;
}

// Without a connection there is no record to take a canonical id from, so both the diagnostic and
// the report repeat the caller's text, even for kLowerId, which does parse. A refused discover
// still gets an empty report, so the caller is not left waiting.
TEST_F(DiscoveryTest, NotConnectedIsAnsweredWithTheIdExactlyAsGiven) {
    ready();
    backend->discover("nonsense");
    backend->discover(kLowerId);  // parses, but nothing is connected
    settle();
    EXPECT_EQ(lines(), (Lines{"diagnostic(discover nonsense: not connected)", "services_discovered(nonsense, 0 services)",
                              "diagnostic(discover " + kLowerId + ": not connected)",
                              "services_discovered(" + kLowerId + ", 0 services)"}));
}

// The fetch starts as soon as the session is held, before the link is up. A discover in this time
// is refused and not joined to it, but the fetched result is kept: after the up event the next
// discover is answered without a second services query.
TEST_F(DiscoveryTest, WhileConnectingDiscoverIsNotConnectedAndTheFetchReportsNothing) {
    ready();
    auto p = add_peripheral();
    p.link_mode(LinkMode::manual);
    world().hold_completions(true);
    backend->connect(kId);
    held_op("BluetoothLEDevice.FromBluetoothAddressAsync");
    backend->discover(kId);  // opening
    ASSERT_TRUE(
        release_until(kConnectSites, [&] { return world().calls_of("GattSession.MaintainConnection.set") == 1; }));
    backend->discover(kId);  // linking, with the automatic fetch under way
    ASSERT_TRUE(release_until(kFetchSites, [&] {
        // Two characteristics queries, one per service, with nothing left pending, mean that the
        // walk has run to its end while the link is still down.
        return world().calls_of("GattDeviceService.GetCharacteristicsAsync") == 2 && world().held().empty();
    }));
    settle();
    const Lines not_connected = {"diagnostic(discover " + kId + ": not connected)",
                                 "services_discovered(" + kId + ", 0 services)"};
    EXPECT_EQ(lines(), (Lines{not_connected[0], not_connected[1], not_connected[0], not_connected[1]}));

    p.set_session_status(winrt_sim::GattSessionStatus::Active);
    ASSERT_TRUE(wait_line(up(kId)));
    backend->discover(kId);
    // Three in total: the two refusals above were reports as well, each with 0 services.
    ASSERT_TRUE(wait_reports(3));
    EXPECT_EQ(last_report(), kDatabase);
    EXPECT_EQ(world().calls_of("BluetoothLEDevice.GetGattServicesAsync"), 1u) << "answered from the record";
}

// Requests made during the fetch share its single answer, while later ones get an answer each: 1
// for the first two, then 2 more, 3 in all, with one services query throughout.
TEST_F(DiscoveryTest, DiscoverJoinsTheRunningFetchAndLaterOnesAreAnsweredFromTheRecord) {
    ready();
    add_peripheral();
    connect_with_fetch_held();
    backend->discover(kId);
    backend->discover(kId);
    settle();
    // Shows that both requests are waiting and that neither was answered early with an empty
    // result.
    EXPECT_EQ(reports_for(kId), 0u);

    ASSERT_TRUE(release_until(kFetchSites, [&] { return reports_for(kId) == 1; }));
    settle();
    EXPECT_EQ(reports_for(kId), 1u) << "one answer serves both requests";

    backend->discover(kId);
    backend->discover(kId);
    ASSERT_TRUE(wait_reports(3));
    settle();
    EXPECT_EQ(reports_for(kId), 3u);
    EXPECT_EQ(last_report(), kDatabase);
    EXPECT_EQ(world().calls_of("BluetoothLEDevice.GetGattServicesAsync"), 1u);
}

TEST_F(DiscoveryTest, DeviceWithoutServicesIsDiscoveredEmpty) {
    ready();
    // Added through the world directly, because the fixture's own helper gives the peripheral the
    // two services of kDatabase.
    world().add_peripheral(kAddress).known(true);
    connect();
    backend->discover(kId);
    ASSERT_TRUE(wait_reports(1));
    backend->discover(kId);  // from the record: the empty result counts as discovered
    ASSERT_TRUE(wait_reports(2));
    settle();
    EXPECT_EQ(lines(), (Lines{up(kId), "services_discovered(" + kId + ", 0 services)",
                              "services_discovered(" + kId + ", 0 services)"}));
    // Were an empty list taken to mean not discovered yet, the second discover would have queried
    // again and this would be 2.
    EXPECT_EQ(world().calls_of("BluetoothLEDevice.GetGattServicesAsync"), 1u);
}

struct ServiceFailure {
    const char* name;
    // Runs before the connect, as the automatic fetch may reach the characteristics query straight
    // after it.
    std::function<void(winrt_sim::Peripheral&)> arrange;
    // What the diagnostic says after the service's uuid.
    std::string text;
};

class ServiceFailureTest : public DiscoveryTest, public ::testing::WithParamInterface<ServiceFailure> {};

// One service failing does not fail the discovery. The service is still counted in the report, its
// diagnostic comes before that report, and the other service keeps its characteristics.
TEST_P(ServiceFailureTest, ServiceStaysListedWithoutCharacteristics) {
    ready();
    auto p = add_peripheral();
    GetParam().arrange(p);
    connect();
    backend->discover(kId);
    ASSERT_TRUE(wait_reports(1));
    settle();
    EXPECT_EQ(lines(), (Lines{up(kId), "diagnostic(discover " + kId + " service " + uuid36("180d") + ": " +
                                           GetParam().text + ")",
                              "services_discovered(" + kId + ", 2 services)"}));
    EXPECT_EQ(last_report(), (Lines{uuid36("180d") + ":", kDatabase[1]}));
}

// The two ways a query goes wrong: an answer whose status is not success, and a call that is
// refused. The expected lines show the refusal hitting just one query, that of 180d.
INSTANTIATE_TEST_SUITE_P(
    Characteristics, ServiceFailureTest,
    ::testing::Values(
        ServiceFailure{"answered_unreachable",
                       [](auto& p) { p.service(winrt_sim::uuid16(0x180D)).characteristics_answer(Answer::unreachable()); },
                       "unreachable"},
        ServiceFailure{"query_fails",
                       [](auto&) { deny("GattDeviceService.GetCharacteristicsAsync"); },
                       kDenied}),
    [](const auto& info) { return std::string(info.param.name); });

// The queries of the two services run side by side and may be answered in any order. Each result
// has to go to the place of its service, not to the end of the list.
TEST_F(DiscoveryTest, CharacteristicsArrivingOutOfOrderKeepThePlatformOrder) {
    ready();
    add_peripheral();
    connect_with_fetch_held();
    backend->discover(kId);
    world().release(held_op("BluetoothLEDevice.GetGattServicesAsync").id);
    ASSERT_TRUE(world().wait_until([&] { return world().held().size() == 2; }));
    auto ops = world().held();
    // The order of the held operations is not relied on: after this, ops[0] belongs to 180d and
    // ops[1] to 180f.
    if (ops[0].args.find(uuid36("180d")) == std::string::npos) std::swap(ops[0], ops[1]);
    ASSERT_NE(ops[0].args.find(uuid36("180d")), std::string::npos);

    ASSERT_TRUE(world().release(ops[1].id));  // the second service answers first
    // Lets the worker take in the second service's answer before the first one is released;
    // otherwise the two could be handled together.
    settle();
    ASSERT_TRUE(world().release(ops[0].id));
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(last_report(), kDatabase);
}

// Three services queries in the end: the first fetch, its repeat because of the change seen while
// it ran, and the one for the discover after the invalidation. Only a finished discovery had
// something to lose, so only the later changes produce a diagnostic, and just one between them.
TEST_F(DiscoveryTest, ServicesChangedInvalidatesOnlyAFinishedDiscovery) {
    ready();
    auto p = add_peripheral();
    connect_with_fetch_held();
    p.services_changed();  // nothing finished yet: nothing to invalidate, but the fetch asks again
    settle();
    backend->discover(kId);
    ASSERT_TRUE(release_until(kFetchSites, [&] { return reports_for(kId) == 1; }));
    settle();
    // The change seen during the fetch was absorbed by asking again, without a word to the
    // listener.
    EXPECT_EQ(count("diagnostic"), 0u);
    world().hold_completions(false);

    p.remove_service(winrt_sim::uuid16(0x180F));
    p.services_changed();
    p.services_changed();  // already stale: no second word
    ASSERT_TRUE(wait_line("diagnostic(" + kId + " invalidated services (discover again))"));
    settle();
    EXPECT_EQ(of_kind("diagnostic").size(), 1u);
    // 2A37 belongs to 180d, which the device still has. That it is not found shows the whole
    // record being put aside on a change, not just the service that went away.
    backend->read(kId, "2A37", 1);
    ASSERT_TRUE(wait_line("op_completed(" + kId + ", 1, false, not found)"));

    backend->discover(kId);
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(last_report(), (Lines{kDatabase[0]}));
    EXPECT_EQ(world().calls_of("BluetoothLEDevice.GetGattServicesAsync"), 3u);
}

// The device changes its database while the first discovery runs, and the
// services answer on its way still lists the service it dropped. Whether the
// change reaches the worker before that answer or during the walk that
// follows it, the discovery asks again before it counts as current.
struct ChangeDuringFetch {
    const char* name;
    // True queues the change ahead of the services answer; false delivers it when the
    // characteristics queries are already pending.
    bool before_services_answer;
};

class ChangeDuringFetchTest : public DiscoveryTest, public ::testing::WithParamInterface<ChangeDuringFetch> {};

// In both rows the first services answer lists two services although 180f is gone by the time it
// is used. The discover must not be answered from it: a second services query follows, and the one
// report lists 180d alone.
TEST_P(ChangeDuringFetchTest, TheDiscoveryFetchesAgainBeforeItAnswers) {
    ready();
    auto p = add_peripheral();
    connect_with_fetch_held();
    backend->discover(kId);
    const auto services_query = held_op("BluetoothLEDevice.GetGattServicesAsync");
    if (GetParam().before_services_answer) {
        // With the worker held, the change and then the answer wait in its queue, so it sees the
        // change first and has to remember it when the answer comes.
        hold_worker();
        p.services_changed();
        ASSERT_TRUE(world().release(services_query.id));
        ASSERT_TRUE(world().drain());  // the answer is made, with both services
        // Removed only after the answer was made, so that the answer still lists it; removed
        // earlier, the first query would already be right and the test would prove nothing.
        p.remove_service(winrt_sim::uuid16(0x180F));
        open_worker();
    } else {
        ASSERT_TRUE(world().release(services_query.id));
        // Two held operations are the characteristics queries of both services, so the walk is
        // under way when the change arrives.
        ASSERT_TRUE(world().wait_until([&] { return world().held().size() == 2; })) << "the walk never started";
        p.remove_service(winrt_sim::uuid16(0x180F));
        p.services_changed();
        settle();
    }
    ASSERT_TRUE(release_until(kFetchSites, [&] { return reports_for(kId) == 1; }));
    world().hold_completions(false);
    // Checks the record as well as the report: a leftover from the first answer would let this
    // read go to a service that no longer exists.
    backend->read(kId, "2A19", 1);  // of the dropped service
    ASSERT_TRUE(sink->wait_count("op_completed", 1));
    settle();
    // Nothing had been discovered that the change could invalidate: no word of it.
    EXPECT_EQ(lines(), (Lines{up(kId), "services_discovered(" + kId + ", 1 services)",
                              "op_completed(" + kId + ", 1, false, not found)"}));
    EXPECT_EQ(last_report(), (Lines{kDatabase[0]}));
    EXPECT_EQ(world().calls_of("BluetoothLEDevice.GetGattServicesAsync"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Discovery, ChangeDuringFetchTest,
                         ::testing::Values(ChangeDuringFetch{"change_before_the_services_answer", true},
                                           ChangeDuringFetch{"change_during_the_characteristics_walk", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Nobody had asked for the automatic fetch, so its failure is not reported. A failure is not kept
// as a result either, which gives three services queries: the automatic one, the discover that
// fails, and the one that succeeds.
TEST_F(DiscoveryTest, FailedFetchIsSilentUnlessAskedAndTheNextDiscoverFetchesAgain) {
    ready();
    auto p = add_peripheral();
    p.services_answer(Answer::unreachable());
    connect();
    // The automatic fetch must have failed before the first discover. A discover that came earlier
    // could join it, and there would be one query fewer.
    settle();
    EXPECT_EQ(lines(), (Lines{up(kId)}));

    backend->discover(kId);
    ASSERT_TRUE(wait_reports(1));
    p.services_answer(Answer::success());
    backend->discover(kId);
    ASSERT_TRUE(wait_reports(2));
    settle();
    EXPECT_EQ(lines(), (Lines{up(kId), "diagnostic(discover " + kId + ": unreachable)",
                              "services_discovered(" + kId + ", 0 services)",
                              "services_discovered(" + kId + ", 2 services)"}));
    EXPECT_EQ(last_report(), kDatabase);
    EXPECT_EQ(world().calls_of("BluetoothLEDevice.GetGattServicesAsync"), 3u);
}

// A change seen while a fetch runs makes that fetch ask again; a fetch that
// fails instead keeps nothing the change could make stale, so the next
// discover asks once.
TEST_F(DiscoveryTest, FailedFetchClearsTheChangeSeenWhileItRan) {
    ready();
    auto p = add_peripheral();
    connect_with_fetch_held();
    // The id is kept so that this very query can be failed after the change has been seen.
    const auto query = held_op("BluetoothLEDevice.GetGattServicesAsync");
    p.services_changed();
    settle();  // the change reaches the worker while the fetch waits
    ASSERT_TRUE(world().fail(query.id, winrt::hresult(E_ACCESSDENIED)));
    world().hold_completions(false);
    settle();
    // Taken after the failure, so the difference below counts the new discover's queries alone: 1
    // when the change was forgotten, 2 if it had outlived the failed fetch.
    const auto before = world().calls_of("BluetoothLEDevice.GetGattServicesAsync");
    backend->discover(kId);
    ASSERT_TRUE(wait_reports(1));
    settle();
    EXPECT_EQ(last_report(), kDatabase);
    EXPECT_EQ(world().calls_of("BluetoothLEDevice.GetGattServicesAsync") - before, 1u)
        << "the failed fetch's change made the next discovery ask again";
    EXPECT_EQ(lines(), (Lines{up(kId), "services_discovered(" + kId + ", 2 services)"}))
        << "an automatic fetch fails silently";
}

// An answer of the first connection's discovery, held until the device has
// been disconnected and connected again: at the services query, or at the
// characteristics queries of the walk that followed it.
struct StaleAnswer {
    const char* name;
    // Chooses the stage at which the old answers are held: false for the one services query, true
    // for the two characteristics queries.
    bool at_characteristics;
};

class StaleAnswerTest : public DiscoveryTest, public ::testing::WithParamInterface<StaleAnswer> {};

// Both connections have the same device id, so an answer has to be matched to the connection it
// was asked for. An old one must neither answer the waiting discover, nor report an error, nor
// start or continue a walk in the new record.
TEST_P(StaleAnswerTest, ResultOfAnEarlierConnectionChangesNothing) {
    ready();
    add_peripheral();
    connect_with_fetch_held();
    std::vector<std::uint64_t> stale = {held_op("BluetoothLEDevice.GetGattServicesAsync").id};
    if (GetParam().at_characteristics) {
        ASSERT_TRUE(world().release(stale[0]));
        ASSERT_TRUE(world().wait_until([&] { return world().held().size() == 2; })) << "the walk never started";
        // The services query has been answered by now; the operations to hold back are the queries
        // of the walk.
        stale.clear();
        for (const auto& op : world().held()) stale.push_back(op.id);
    }
    backend->disconnect(kId);
    backend->connect(kId);
    // Only the new connection's lookup and session are released here; the operations in stale
    // remain pending.
    world().release(held_op("BluetoothLEDevice.FromBluetoothAddressAsync").id);
    world().release(held_op("GattSession.FromDeviceIdAsync").id);
    // Three connection events: the first up, the down of the disconnect, and the second up.
    ASSERT_TRUE(sink->wait_count("connection_changed", 3));
    backend->discover(kId);  // waits for the new connection's fetch
    held_op("BluetoothLEDevice.GetGattServicesAsync");
    // The new connection's services query is still held, so it has started no walk. The count is 0
    // in the services row and 2 in the characteristics row, and a rise after the release could
    // only come from an old answer.
    const auto walks_started = world().calls_of("GattDeviceService.GetCharacteristicsAsync");

    for (const auto id : stale) ASSERT_TRUE(world().release(id));
    settle();
    EXPECT_EQ(reports_for(kId), 0u);
    EXPECT_EQ(count("diagnostic"), 0u);
    EXPECT_EQ(world().calls_of("GattDeviceService.GetCharacteristicsAsync"), walks_started);

    // The new fetch then completes as usual, which shows that the old answers did not use up the
    // waiting request.
    ASSERT_TRUE(release_until(kFetchSites, [&] { return reports_for(kId) == 1; }));
    settle();
    EXPECT_EQ(reports_for(kId), 1u);
    EXPECT_EQ(last_report(), kDatabase);
}

INSTANTIATE_TEST_SUITE_P(Discovery, StaleAnswerTest,
                         ::testing::Values(StaleAnswer{"services", false}, StaleAnswer{"characteristics", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A discover that waits on a fetch is still owed an answer when the connection ends. It gets the
// reason and an empty report before the down event, so the listener hears of the device's end
// last.
TEST_F(DiscoveryTest, DiscoverWaitingWhenTheDeviceIsDroppedIsAnsweredFirst) {
    ready();
    add_peripheral();
    connect_with_fetch_held();
    backend->discover(kId);
    backend->disconnect(kId);
    ASSERT_TRUE(wait_line(down(kId, "local")));
    // The fetch's answer arrives after the end and has to add nothing to the three expected lines.
    world().release_all();
    settle();
    EXPECT_EQ(lines(), (Lines{up(kId), "diagnostic(discover " + kId + ": disconnected)",
                              "services_discovered(" + kId + ", 0 services)", down(kId, "local")}));
}

// Platform failures while the finished walk is read end the discovery as a
// failed one rather than leaving it running for ever.
struct ReadFailure {
    const char* name;
    // Runs once the fetch is held, so the fault strikes the walk and leaves the connect alone.
    std::function<void(winrt_sim::Peripheral&)> arrange;
};

class ReadFailureTest : public DiscoveryTest, public ::testing::WithParamInterface<ReadFailure> {};

// These faults strike when the finished walk's objects are read for their uuids and properties.
// The discover gets one diagnostic and an empty report, the services opened by the walk are
// closed, and the next discover starts afresh.
TEST_P(ReadFailureTest, FailsTheDiscoveryAndTheNextDiscoverFetchesAgain) {
    ready();
    auto p = add_peripheral();
    connect_with_fetch_held();
    backend->discover(kId);
    settle();
    // Drops the up event, so the expected list holds just the answer and the counts of reports
    // start from 0.
    sink->clear();
    GetParam().arrange(p);
    ASSERT_TRUE(release_until(kFetchSites, [&] { return reports_for(kId) == 1; }));
    settle();
    EXPECT_EQ(lines(), (Lines{"diagnostic(discover " + kId + ": " + kDenied + ")",
                              "services_discovered(" + kId + ", 0 services)"}));
    EXPECT_EQ(p.service(winrt_sim::uuid16(0x180D)).closes(), 1u) << "the failed walk's services are closed";
    EXPECT_EQ(p.service(winrt_sim::uuid16(0x180F)).closes(), 1u);

    world().clear_faults();
    // Needed for the last row, whose unreachable answer belongs to the service and not to the
    // faults cleared above.
    p.service(winrt_sim::uuid16(0x180D)).characteristics_answer(Answer::success());
    backend->discover(kId);
    // Completions are still held here, so the second fetch has to be released step by step. The
    // count is 2 because the failed answer was the first report.
    ASSERT_TRUE(release_until(kFetchSites, [&] { return reports_for(kId) == 2; }));
    EXPECT_EQ(last_report(), kDatabase);
}

// The first three rows refuse a single property read each. The last combines two faults, as the
// first of them alone would only cost the service its characteristics.
INSTANTIATE_TEST_SUITE_P(
    Walk, ReadFailureTest,
    ::testing::Values(
        ReadFailure{"service_uuid", [](auto&) { deny("GattDeviceService.Uuid"); }},
        ReadFailure{"characteristic_uuid", [](auto&) { deny("GattCharacteristic.Uuid"); }},
        ReadFailure{"characteristic_properties", [](auto&) { deny("GattCharacteristic.CharacteristicProperties"); }},
        // The one service that failed cannot be named in its own diagnostic.
        ReadFailure{"uuid_for_service_diagnostic",
                    [](auto& p) {
                        // On its own this gives a diagnostic for the service and a report that
                        // still lists it; the refused uuid below turns it into the failure of the
                        // whole discovery.
                        p.service(winrt_sim::uuid16(0x180D)).characteristics_answer(Answer::unreachable());
                        deny("GattDeviceService.Uuid");
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vora_test
