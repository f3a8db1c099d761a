// Random schedules: a seeded mix of script calls, radio-world events (links
// going up and down, the radio switching, watchers stopping, notifications,
// services changing, devices vanishing and coming back), held platform
// operations released, failed or cancelled in random order, and now and
// then a platform call that fails. Somewhere in the middle everything is
// let run to rest and the running invariants are checked; later the script
// object is dropped at a random moment, with whatever is in flight, and the
// teardown invariants are checked, including that no signal reached the
// object after it was gone. Odd seeds let events of one source overlap, as
// Windows may deliver them.
//
// A seed replays: every step starts once the one before it has come to
// rest (the closer's calls made too), and held operations are picked in an
// order of what they are rather than of when they were called, so what the
// schedule does and the signals it brings follow from the seed, not from
// thread timing. Some things do not, and the replay leaves them out: a
// device_found that repeats an earlier one of the same device and name (an
// unfiltered scan reports a device again once a quarter second has passed on
// the clock), any but the last of a device's reports within one step
// (reports that wait for the same frame leave only the newest), the order
// between different devices' signals within one step (each device's own keep
// theirs), with overlapping events the order of the signals within one step,
// and everything from a step on where a one-shot fault met more than one call
// of its site, where the platform's timing chose the one that failed.
//
// A failing seed is printed with its schedule. Replay one with
//   VORA_SEED=<seed> reliability_tests --gtest_filter='RandomSchedules.*'
// and run more with VORA_SEEDS=<count>.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "session.h"

namespace vora_reliability {
namespace {

using namespace std::chrono_literals;
using winrt_sim::BluetoothError;
using winrt_sim::RadioState;

class Chooser {
public:
    explicit Chooser(std::uint64_t seed) : rng_(seed) {}
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <class T>
    const T& one_of(const std::vector<T>& items) {
        return items[below(items.size())];
    }
    Bytes bytes() {
        Bytes out(below(5));
        for (auto& b : out) b = static_cast<std::uint8_t>(below(256));
        return out;
    }

private:
    std::mt19937_64 rng_;
};

// Weighted by repetition: mostly the devices and characteristics that exist.
const std::vector<std::string> kIds = {Scene::monitor_id, Scene::monitor_id, Scene::monitor_id, Scene::monitor_id,
                                       "c0:ff:ee:00:00:01", Scene::stranger_id, Scene::stranger_id,
                                       "C0:FF:EE:00:00:0", ""};
const std::vector<std::string> kUuids = {Scene::heart_rate, Scene::heart_rate, Scene::control, Scene::control,
                                         Scene::battery, Scene::battery, "2a1c", "ffff", "2a3"};
const std::vector<std::vector<std::string>> kFilters = {{}, {"180D"}, {"180f", "1809"}, {"bogus"}};

// Everything a schedule does, one step after another, each with the signals
// it brought.
class Schedule {
public:
    Schedule(Session& session, Scene& scene, Chooser& choose, bool overlap)
        : s(session), scene(scene), choose(choose), overlap(overlap) {}

    // One step, once everything the one before it set off has run: held
    // operations stay held, so the seed alone decides what is in flight.
    bool step() {
        if (!come_to_rest()) return false;
        follow_faults();
        const std::size_t kind = choose.below(20);
        if (kind < 9) script_step();
        else if (kind < 14) world_step();
        else completion_step();
        return true;
    }

    // Lets everything in flight finish and every waiting connect meet its
    // device: completions are released until none is held, the devices come
    // back in range, and a scan runs while they advertise (a connect to a
    // device the system did not know waits for exactly that).
    bool rest() {
        auto& w = winrt_sim::world();
        // The step before comes to rest first: faults it meets are its own.
        if (!come_to_rest()) return false;
        follow_faults();
        note("rest");
        w.clear_faults();
        armed_.clear();
        w.hold_completions(false);
        if (!run_dry()) return false;
        scene.monitor.known(true);
        scene.monitor.link_mode(winrt_sim::LinkMode::on_maintain);
        scene.monitor.link_up();
        if (!run_dry()) return false;
        s.start_scan({});
        if (!run_dry()) return false;
        w.advertise(Scene::monitor_packet());
        w.advertise(winrt_sim::Advertisement{Scene::kStranger});
        if (!run_dry()) return false;
        s.stop_scan();
        return run_dry();
    }

    // One script call as a step of its own, for a fixed start.
    template <class Call>
    bool call_alone(const std::string& what, Call call) {
        if (!come_to_rest()) return false;
        note(what);
        call();
        return true;
    }

    void note(const std::string& what) { steps.push_back({what, s.signals().size()}); }

    // The steps, each followed by its signals. `replayable` leaves out what
    // the clock and overlapping events decide (see the top of the file).
    std::string trace(bool replayable, bool overlap) const {
        std::ostringstream out;
        std::set<std::pair<std::string, std::string>> reported;
        const auto& signals = s.signals();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            out << "  " << steps[i].what << "\n";
            if (replayable && undecided_ && undecided_->first == i) {
                out << "  (the fault at " << undecided_->second << " met more than one call here, and which of them "
                    << "failed was the platform's choice: the seed decides no more)\n";
                break;
            }
            std::vector<std::pair<std::string, std::string>> lines;  // the device, the signal
            // Of reports of one device that waited for the same frame only
            // the newest is emitted, and whether a frame ran between two of
            // them is up to the clock: only the last one of a step replays.
            std::map<std::string, std::size_t> last_report;
            for (std::size_t k = steps[i].first_signal; k < end_of(i); ++k) {
                if (signals[k].name == "device_found") last_report[signals[k].id] = k;
            }
            for (std::size_t k = steps[i].first_signal; k < end_of(i); ++k) {
                const Signal& signal = signals[k];
                if (replayable && signal.name == "device_found" && last_report[signal.id] != k) continue;
                const bool repeat = signal.name == "device_found" && !reported.insert({signal.id, signal.text}).second;
                const bool raced = signal.name == "device_found" && overlap;
                if (!(replayable && (repeat || raced))) lines.emplace_back(signal.id, signal.str());
            }
            // Different devices are different sources: within a step their
            // signals interleave as their events and completions happened to
            // reach the worker. Each device's own keep their order, unless
            // events of one source overlap.
            if (replayable && overlap) {
                std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
            } else if (replayable) {
                std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            }
            for (const auto& line : lines) out << "      " << line.second << "\n";
        }
        return out.str();
    }

    // Where events of one source keep their order, the notifications of a
    // burst reach the script in the order the device sent them.
    Violations burst_order() const {
        Violations out;
        const auto& signals = s.signals();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].what != "heart rate burst") continue;
            std::int64_t last = 0;
            for (std::size_t k = steps[i].first_signal; k < end_of(i); ++k) {
                if (signals[k].name != "value_received") continue;
                if (signals[k].count <= last) out.push_back("notifications out of order: " + signals[k].str());
                last = signals[k].count;
            }
        }
        return out;
    }

private:
    struct Step {
        std::string what;
        std::size_t first_signal = 0;
    };

    bool come_to_rest() {
        if (s.settle()) return true;
        note("(the system never came to rest)");
        return false;
    }

    // The held operations in an order the seed decides. Operations that
    // different sources started within one step (two devices connecting, the
    // services of one discovery) reach the platform in whatever order their
    // completions reached the worker, so the order of the calls is not the
    // seed's; what was called, and with what, is.
    static std::vector<winrt_sim::HeldOp> held_in_seed_order() {
        auto held = winrt_sim::world().held();
        std::sort(held.begin(), held.end(), [](const winrt_sim::HeldOp& a, const winrt_sim::HeldOp& b) {
            return std::tie(a.site, a.args, a.id) < std::tie(b.site, b.args, b.id);
        });
        return held;
    }

    // One past the last signal step `i` brought.
    std::size_t end_of(std::size_t i) const {
        return i + 1 < steps.size() ? steps[i + 1].first_signal : s.signals().size();
    }

    // Releases what is held one operation at a time, so that completions
    // reach the system in an order the seed decides.
    bool run_dry() {
        auto& w = winrt_sim::world();
        for (int round = 0; round < 1000; ++round) {
            if (!s.settle()) return false;
            const auto held = held_in_seed_order();
            if (held.empty()) return true;
            w.release(held.front().id);
        }
        return false;
    }

    void script_step() {
        const std::string& id = choose.one_of(kIds);
        const std::string& uuid = choose.one_of(kUuids);
        switch (choose.below(10)) {
        case 0: note("request_permission"); s.request_permission(); break;
        case 1: note("start_scan"); s.start_scan(choose.one_of(kFilters)); break;
        case 2: note("stop_scan"); s.stop_scan(); break;
        case 3:
        case 4: note("connect_device " + id); s.connect(id); break;
        case 5: note("disconnect_device " + id); s.disconnect(id); break;
        case 6: note("discover " + id); s.discover(id); break;
        case 7: note("read " + id + " " + uuid); s.read(id, uuid); break;
        case 8: {
            const bool with_response = choose.chance(0.5);
            note("write " + id + " " + uuid + (with_response ? " with response" : ""));
            s.write(id, uuid, choose.bytes(), with_response);
            break;
        }
        default: {
            const bool enable = choose.chance(0.7);
            note("subscribe " + id + " " + uuid + (enable ? " on" : " off"));
            s.subscribe(id, uuid, enable);
            break;
        }
        }
    }

    void world_step() {
        auto& w = winrt_sim::world();
        switch (choose.below(12)) {
        case 0: note("monitor link down"); scene.monitor.link_down(); break;
        case 1: note("monitor link up"); scene.monitor.link_up(); break;
        case 2: {
            static const std::vector<RadioState> states = {RadioState::On, RadioState::On, RadioState::Off,
                                                           RadioState::Unknown, RadioState::Disabled};
            const RadioState state = choose.one_of(states);
            note("radio " + std::to_string(static_cast<int>(state)));
            w.set_radio_state(state);
            break;
        }
        case 3: {
            static const std::vector<BluetoothError> errors = {BluetoothError::Success, BluetoothError::RadioNotAvailable,
                                                               BluetoothError::DisabledByUser, BluetoothError::OtherError};
            const BluetoothError error = choose.one_of(errors);
            note("watchers stop " + std::to_string(static_cast<int>(error)));
            w.stop_watchers(error);
            break;
        }
        case 4: note("notify heart rate"); scene.rate.notify(choose.bytes()); break;
        case 5: note("notify battery"); scene.level.notify(choose.bytes()); break;
        case 6: note("monitor services changed"); scene.monitor.services_changed(); break;
        case 7: note("advertise monitor"); w.advertise(Scene::monitor_packet()); w.advertise(Scene::monitor_response()); break;
        case 8: note("advertise stranger"); w.advertise(winrt_sim::Advertisement{Scene::kStranger}); break;
        case 9:
            // Out of range and forgotten: the link drops and stays down, and
            // the system no longer finds the device.
            note("monitor vanishes");
            scene.monitor.link_mode(winrt_sim::LinkMode::manual);
            scene.monitor.link_down(BluetoothError::RadioNotAvailable);
            scene.monitor.known(false);
            break;
        case 10:
            note("monitor comes back");
            scene.monitor.known(true);
            scene.monitor.link_mode(winrt_sim::LinkMode::on_maintain);
            scene.monitor.link_up();
            break;
        default: {
            // Three in a row, told apart by their length: where events
            // overlap, they may reach the script in any order.
            note("heart rate burst");
            for (std::size_t n = 1; n <= 3; ++n) {
                Bytes value(n);
                for (auto& b : value) b = static_cast<std::uint8_t>(choose.below(256));
                scene.rate.notify(value);
            }
            break;
        }
        }
    }

    // One platform call fails, the next time it is made. Left out: a
    // failing Completed leaves an operation that never reports back (which
    // costs shutdown its full wait), and failing closes leave objects open
    // on purpose; the fault sweep covers both.
    void fault_step() {
        static const std::vector<std::string> sites = [] {
            std::vector<std::string> usable;
            for (const auto& site : winrt_sim::world().list_call_sites()) {
                const bool closes = site.size() > 6 && site.compare(site.size() - 6, 6, ".Close") == 0;
                if (!closes && site != "IAsyncOperation.Completed" && site != "GattSession.MaintainConnection.set")
                    usable.push_back(site);
            }
            return usable;
        }();
        const std::string& site = choose.one_of(sites);
        note("fault once at " + site);
        armed_.insert_or_assign(site, winrt_sim::world().calls_of(site));
        winrt_sim::world().fail_call(site, winrt::hresult(static_cast<std::int32_t>(0x80004005)), L"random fault");
    }

    void completion_step() {
        auto& w = winrt_sim::world();
        const auto held = held_in_seed_order();
        const std::size_t kind = choose.below(6);
        if (kind == 5) return fault_step();
        if (kind == 0 || held.empty()) {
            const bool hold = choose.chance(0.6);
            note(hold ? "hold completions" : "prompt completions");
            w.hold_completions(hold);
            return;
        }
        const auto& op = held[choose.below(held.size())];
        if (kind == 1) {
            note("fail " + op.site);
            w.fail(op.id, winrt::hresult(static_cast<std::int32_t>(0x8007048F)), L"the device went away");
        } else if (kind == 2) {
            note("cancel " + op.site);
            w.cancel(op.id);
        } else {
            note("release " + op.site);
            w.release(op.id);
        }
    }

    // Called once the step before has come to rest: finds the one-shot
    // faults it met. Where a site was called more than once in that step,
    // the calls may have come from different sources (the services of one
    // discovery, two devices connecting), and which one failed is up to the
    // order their completions came in. An advertisement is read where its
    // watcher delivers it, and the watcher is one source: its reads keep
    // their order unless events of one source overlap.
    void follow_faults() {
        auto& w = winrt_sim::world();
        for (auto it = armed_.begin(); it != armed_.end();) {
            const std::size_t calls = w.calls_of(it->first) - it->second;
            if (calls == 0) {
                ++it;
                continue;
            }
            const bool one_source = !overlap && it->first.rfind("BluetoothLEAdvertisement", 0) == 0;
            if (calls > 1 && !one_source && !undecided_) undecided_.emplace(steps.size() - 1, it->first);
            it = armed_.erase(it);
        }
    }

    Session& s;
    Scene& scene;
    Chooser& choose;
    const bool overlap;
    std::vector<Step> steps;
    std::map<std::string, std::size_t> armed_;  // one-shot faults not met yet: the site and its calls until then
    std::optional<std::pair<std::size_t, std::string>> undecided_;  // the step and the site of a fault's choice
};

constexpr std::size_t kSteps = 120;

// What one seed did, and what of it must come out the same every time.
struct SeedRun {
    Violations violations;
    bool overlap = false;  // events of one source overlapped
    std::string trace;     // every step with every signal it brought
    std::string replay;    // the same, less what the seed does not decide
};

// Said with every replay: what of a run the seed does not decide.
std::string not_replayed(bool overlap) {
    if (overlap) {
        return "not replayed (events of one source overlap): the order of signals within a step, device_found "
               "(a packet and its scan response race, and an unfiltered scan's repeats follow the clock), and the "
               "steps from one where a one-shot fault met more than one call on";
    }
    return "not replayed: device_found repeating one of the same device and name, and any but the last of a "
           "device's reports in one step (the clock decides), the order between different devices' signals in one "
           "step, and the steps from one where a one-shot fault met calls from more than one source on";
}

// One seed: a schedule with a rest point where the running invariants are
// checked, then more of it until the object is dropped.
SeedRun run_seed(Engine& engine, std::uint64_t seed) {
    Chooser choose(seed);
    Scene scene;
    SeedRun run;
    run.overlap = seed % 2 == 1;
    winrt_sim::world().concurrent_events(run.overlap);
    Violations& out = run.violations;
    {
        Session s(engine);
        Schedule schedule(s, scene, choose, run.overlap);
        const std::size_t rest_at = choose.below(kSteps);
        const std::size_t drop_at = rest_at + 1 + choose.below(kSteps - rest_at);
        // A script's usual start, so that most schedules have a device to
        // play with; everything after it is random. Each call waits for the
        // one before it to come to rest, like every step: whether the adapter
        // was found before start_scan decides whether start_scan repeats its
        // state.
        const bool started = schedule.call_alone("request_permission", [&] { s.request_permission(); }) &&
                             schedule.call_alone("start_scan", [&] { s.start_scan({}); }) &&
                             schedule.call_alone(std::string("connect_device ") + Scene::monitor_id,
                                                 [&] { s.connect(Scene::monitor_id); });
        if (!started) out.push_back("never came to rest at the start");
        for (std::size_t i = 0; started && i < drop_at; ++i) {
            if (i == rest_at) {
                if (!schedule.rest()) out.push_back("never came to rest");
                for (auto& v : check_running(s)) out.push_back(v);
                // The running checks hold for what was asked so far; whatever
                // follows is left in flight.
            }
            if (!schedule.step()) {
                out.push_back("never came to rest before step " + std::to_string(i + 1));
                break;
            }
        }
        schedule.note("drop the object");
        TeardownExpectations expect;
        expect.bound = 3000ms + (sanitized() ? 5000ms : 2000ms);
        // Answers that arrive after their attempt was dropped hand out
        // objects the library never took up; it only releases those.
        expect.devices_closed = false;
        expect.services_closed = false;
        const auto took = s.destroy();
        for (auto& v : check_teardown(s, scene, expect)) out.push_back(v);
        if (took > expect.bound) out.push_back("shutdown took " + std::to_string(took.count()) + " ms");
        if (!run.overlap) {
            for (auto& v : schedule.burst_order()) out.push_back(v);
        }
        run.trace = schedule.trace(false, run.overlap);
        run.replay = schedule.trace(true, run.overlap);
    }
    winrt_sim::world().hold_completions(false);
    winrt_sim::world().concurrent_events(false);
    return run;
}

std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : otherwise;
}

// VORA_SEED when set, else `count` seeds from 1 (odd ones overlap).
std::vector<std::uint64_t> seeds_to_run(std::uint64_t count) {
    if (const char* one = std::getenv("VORA_SEED"); one && *one) return {std::strtoull(one, nullptr, 10)};
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = 1; seed <= count; ++seed) seeds.push_back(seed);
    return seeds;
}

const char* events_word(bool overlap) { return overlap ? "events overlap" : "events of one source in order"; }

TEST(RandomSchedules, EverySeedKeepsItsInvariants) {
    Engine engine;
    const auto seeds = seeds_to_run(env_number("VORA_SEEDS", sanitized() ? 600 : 2000));
    std::size_t failed = 0;
    std::size_t ran = 0;
    for (const auto seed : seeds) {
        ++ran;
        const SeedRun run = run_seed(engine, seed);
        if (seeds.size() == 1) {
            std::printf("seed %llu (%s):\n%s%s\n", static_cast<unsigned long long>(seed), events_word(run.overlap),
                        run.replay.c_str(), not_replayed(run.overlap).c_str());
        }
        if (run.violations.empty()) continue;
        ++failed;
        std::string all;
        for (const auto& v : run.violations) all += "\n  - " + v;
        ADD_FAILURE() << "seed " << seed << " (" << events_word(run.overlap) << "; replay: VORA_SEED=" << seed
                      << "):" << all << "\nschedule:\n" << run.trace;
        if (failed == 5) break;  // enough to go on with
    }
    std::printf("random schedules: %zu seed(s) run, %zu failed\n", ran, failed);
}

// The same seed twice: the same steps and the same signals, less what the
// seed does not decide.
TEST(RandomSchedules, ASeedReplaysItsStepsAndSignals) {
    Engine engine;
    for (const auto seed : seeds_to_run(env_number("VORA_REPLAYS", sanitized() ? 6 : 20))) {
        const SeedRun first = run_seed(engine, seed);
        const SeedRun second = run_seed(engine, seed);
        EXPECT_EQ(first.replay, second.replay)
            << "seed " << seed << " (" << events_word(first.overlap) << ") ran differently the second time; "
            << not_replayed(first.overlap);
    }
    std::printf("%s\n%s\n", not_replayed(false).c_str(), not_replayed(true).c_str());
}

} // namespace
} // namespace vora_reliability
