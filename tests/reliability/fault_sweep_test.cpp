// Every platform call can fail. For each call site the stand-in lists, a
// whole script session runs with that site failing: once, on its first
// call, and on every call; sites that start an asynchronous operation also
// get a run where the operation itself ends in failure. After each run the
// session's invariants are checked: every request answered while the
// backend runs, nothing left behind after the object is dropped, shutdown
// within its bound, and the failure reported in the library's one text form
// wherever the library has someone to report it to.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session.h"

namespace vora_reliability {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kFault = static_cast<std::int32_t>(0x80004005);  // E_FAIL

// Worker-side failures the library absorbs by design: closing and stopping
// are attempted and the object let go either way, extended advertisements
// are optional, and a thread that cannot enter the apartment runs anyway.
const std::set<std::string> kAbsorbed = {
    "CoInitializeEx",
    "BluetoothLEAdvertisementWatcher.AllowExtendedAdvertisements.set",
    "BluetoothLEAdvertisementWatcher.Stop",
    "BluetoothLEDevice.Close",
    "GattSession.Close",
    "GattDeviceService.Close",
};

// The discovery that starts by itself after every connection reports
// nothing when it fails; the next discover asks again. A site whose first
// call falls into it may therefore fail once without a word.
const std::set<std::string> kSilentFirstDiscovery = {
    "BluetoothLEDevice.GetGattServicesAsync",
    "GattDeviceServicesResult.Status",
    "GattDeviceServicesResult.ProtocolError",
    "GattDeviceServicesResult.Services",
    "GattDeviceService.Uuid",
    "GattCharacteristic.Uuid",
    "GattCharacteristic.CharacteristicProperties",
};

enum class Kind { call_once, call_always, completion_once, completion_always };

const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::call_once: return "call fails once";
    case Kind::call_always: return "call always fails";
    case Kind::completion_once: return "operation fails once";
    case Kind::completion_always: return "operation always fails";
    }
    return "?";
}

bool once(Kind kind) { return kind == Kind::call_once || kind == Kind::completion_once; }
bool completion(Kind kind) { return kind == Kind::completion_once || kind == Kind::completion_always; }

bool starts_operation(const std::string& site) {
    return site.size() > 5 && site.compare(site.size() - 5, 5, "Async") == 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// permission, scan, connect, discover, read, write, subscribe,
// notifications, a services change, unsubscribe and disconnect; then a new
// connection whose work is still in flight when the object is dropped.
struct Outcome {
    Violations violations;
    std::vector<Signal> signals;
    std::size_t calls_before_shutdown = 0;
    std::string transcript;
};

Outcome whole_session(Engine& engine, Scene& scene, const TeardownExpectations& expect) {
    auto& w = winrt_sim::world();
    Violations out;
    Session s(engine);
    const auto step = [&](const char* what) {
        if (!s.settle()) out.push_back(std::string("hung after ") + what);
    };

    s.request_permission();
    step("request_permission");
    if (s.state() != kStateReady) {  // as a script would: ask once more
        s.request_permission();
        step("the second request_permission");
    }

    s.start_scan({"180D", "not-a-uuid"});
    step("start_scan");
    w.advertise(Scene::monitor_packet());
    w.advertise(Scene::monitor_response());
    step("the advertisements");
    w.advertise(Scene::beacon_packet());
    step("a beacon's advertisement");
    w.stop_watchers(winrt_sim::BluetoothError::Success);
    step("the watcher's stop");
    s.start_scan({});  // a new watcher, stopped by the script this time
    step("the second start_scan");
    w.advertise(Scene::monitor_packet());
    step("the advertisement to the second watcher");
    s.stop_scan();
    step("stop_scan");

    s.connect(Scene::monitor_id);
    step("connect_device");
    s.discover("c0:ff:ee:00:00:01");
    step("discover");

    s.read(Scene::monitor_id, Scene::heart_rate);
    s.write(Scene::monitor_id, Scene::control, {0x01, 0x02, 0x03}, true);
    s.write(Scene::monitor_id, Scene::control, {0x04}, false);
    s.subscribe(Scene::monitor_id, Scene::heart_rate, true);
    s.subscribe(Scene::monitor_id, Scene::battery, true);
    step("the characteristic requests");
    scene.rate.notify({0x00, 0x50});
    scene.level.notify({0x63});
    step("the notifications");

    scene.monitor.services_changed();
    step("the services change");
    s.discover(Scene::monitor_id);
    step("the second discover");
    s.read(Scene::monitor_id, Scene::battery);
    s.subscribe(Scene::monitor_id, Scene::heart_rate, false);
    step("the second requests");
    s.disconnect(Scene::monitor_id);
    step("disconnect_device");

    for (auto& v : check_running(s)) out.push_back(v);

    // Shutdown in the middle of work: operations held in flight on the
    // platform, and a request still queued for the worker.
    s.connect(Scene::monitor_id);
    step("the second connect_device");
    w.hold_completions(true);
    s.read(Scene::monitor_id, Scene::heart_rate);
    s.write(Scene::monitor_id, Scene::control, {0x09}, true);
    s.subscribe(Scene::monitor_id, Scene::battery, true);
    step("the requests left in flight");
    s.read(Scene::monitor_id, Scene::battery);
    const auto shutdown_took = s.destroy();
    w.hold_completions(false);

    for (auto& v : check_teardown(s, scene, expect)) out.push_back(v);
    if (shutdown_took > expect.bound)
        out.push_back("shutdown took " + std::to_string(shutdown_took.count()) + " ms");

    return Outcome{out, s.signals(), s.calls_at_destroy(), s.transcript()};
}

struct SweepRun {
    std::string site;
    Kind kind;
};

// What teardown must leave behind: an object whose Close fails stays open.
TeardownExpectations expectations_for(const std::string& site) {
    TeardownExpectations expect;
    // The worker ends at once; then shutdown waits at most 3 s for the
    // cancelled operations. The margin covers a slow (sanitized) machine.
    expect.bound = 3000ms + (sanitized() ? 5000ms : 2000ms);
    expect.sessions_closed = site != "GattSession.Close";
    expect.devices_closed = site != "BluetoothLEDevice.Close";
    expect.services_closed = site != "GattDeviceService.Close";
    return expect;
}

class FaultSweep : public ::testing::Test {
protected:
    Engine engine;
};

// The failure must reach the script in the one text form wherever it was
// raised on the worker (or fetched for a continuation) and the library has
// a request or a diagnostic to report it with.
Violations check_failure_text(const SweepRun& run, const std::string& message, const Outcome& outcome) {
    Violations out;
    const std::string expected = failure_text(kFault, message);
    bool reported = false;
    for (const auto& s : outcome.signals) {
        if (!contains(s.text, message)) continue;
        if (contains(s.text, expected)) {
            reported = true;
        } else {
            out.push_back("the failure in another form: " + s.str());
        }
    }
    auto& w = winrt_sim::world();
    const auto calls = w.calls();
    bool must_report = false;
    const std::size_t end = std::min(calls.size(), outcome.calls_before_shutdown);
    if (completion(run.kind)) {
        for (std::size_t i = 0; i < end && !must_report; ++i) must_report = calls[i].site == run.site;
        if (once(run.kind) && kSilentFirstDiscovery.count(run.site)) must_report = false;
    } else {
        for (std::size_t i = 0; i < end; ++i) {
            const auto& call = calls[i];
            if (call.site != run.site) continue;
            const bool on_worker = !w.is_pool_thread(call.thread);
            // A completion handler fetches results on the pool and hands the
            // failure on; event handlers there drop or substitute by design.
            const bool handed_on = run.site == "IAsyncOperation.GetResults";
            const bool absorbed = kAbsorbed.count(run.site) ||
                                  (run.site == "GattSession.MaintainConnection.set" && contains(call.args, "value=false")) ||
                                  (once(run.kind) && kSilentFirstDiscovery.count(run.site));
            must_report = (on_worker || handed_on) && !absorbed;
            if (once(run.kind)) break;  // only the first call failed
            if (must_report) break;
        }
    }
    if (must_report && !reported) out.push_back("the failure never reached the script as '" + expected + "'");
    return out;
}

TEST_F(FaultSweep, EverySiteFailingKeepsEverySessionWhole) {
    auto& w = winrt_sim::world();
    const auto sites = w.list_call_sites();
    ASSERT_FALSE(sites.empty());

    std::vector<SweepRun> runs;
    for (const auto& site : sites) {
        runs.push_back({site, Kind::call_once});
        runs.push_back({site, Kind::call_always});
        if (starts_operation(site)) {
            runs.push_back({site, Kind::completion_once});
            runs.push_back({site, Kind::completion_always});
        }
    }

    std::set<std::string> reached;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.site + ": " + kind_name(run.kind));
        Scene scene;
        const std::string message = "injected at " + run.site;
        const auto mode = once(run.kind) ? winrt_sim::once() : winrt_sim::always();
        if (completion(run.kind)) {
            w.fail_completion(run.site, winrt::hresult(kFault), winrt::to_hstring(message), mode);
        } else {
            w.fail_call(run.site, winrt::hresult(kFault), winrt::to_hstring(message), mode);
        }
        const Outcome outcome = whole_session(engine, scene, expectations_for(run.site));
        Violations found = outcome.violations;
        for (auto& v : check_failure_text(run, message, outcome)) found.push_back(v);
        if (w.calls_of(run.site) > 0) reached.insert(run.site);
        w.clear_faults();
        if (!found.empty()) {
            std::string all;
            for (const auto& v : found) all += "\n  - " + v;
            ADD_FAILURE() << "with " << run.site << " (" << kind_name(run.kind) << "):" << all << "\nsignals:\n"
                          << outcome.transcript;
        }
    }

    std::printf("fault sweep: %zu call sites, %zu runs\n", sites.size(), runs.size());
    for (const auto& site : sites)
        if (!reached.count(site)) std::printf("  not reached by any session: %s\n", site.c_str());
}

} // namespace
} // namespace vora_reliability
