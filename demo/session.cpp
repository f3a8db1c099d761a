/*
 * Plays a game against the extension inside a host that stands in for the engine. Each frame moves
 * the radio world, runs the deferred calls and then lets the game act; signals arrive through
 * handlers that count them, print them and pass them to the game, which answers by calling back
 * into the session. Problems gathered on the way end the loop and, together with the milestones,
 * decide the result. Loading, initialising, instantiating, connecting and starting must happen in
 * that order, and the object must be let go before the engine shuts down.
 */
#include "session.h"

#include <chrono>
#include <cstdio>
#include <thread>

extern "C" GDExtensionBool vora_ble_library_init(GDExtensionInterfaceGetProcAddress get_proc_address,
                                                 GDExtensionClassLibraryPtr library,
                                                 GDExtensionInitialization* initialization);

namespace demo {

namespace {

constexpr double frame_seconds = 1.0 / 60.0;
// Long enough for anything the simulated world does; only a hang reaches it.
constexpr double stall_seconds = 10.0;
// After the game is done, frames in which nothing more may arrive.
constexpr int quiet_frames = 30;

// Drives both the connecting and the counts in the summary: a signal missing from this list is
// neither handled nor counted.
const char* const signal_names[] = {
    "adapter_state_changed", "device_found",  "connection_changed", "services_discovered",
    "value_received",        "op_completed", "diagnostic",
};

std::string joined_arguments(const engine_sim::Arguments& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        text += (i ? ", " : "") + show(args[i]);
    }
    return text;
}

} // namespace

// The three readers answer an index past the end with "", 0 or false, so a game can look at an
// argument without checking how many came.
std::string Signal::text(std::size_t index) const { return index < args.size() ? text_of(args[index]) : ""; }

int64_t Signal::integer(std::size_t index) const { return index < args.size() ? int64_t(args[index]) : 0; }

bool Signal::flag(std::size_t index) const { return index < args.size() && bool(args[index]); }

// Marks the first milestone of that name still open. If a name is listed twice, two calls are
// needed to complete it; a call with no open match changes nothing, so the first detail stays.
void Game::reached(const std::string& what, const std::string& detail) {
    for (auto& milestone : milestones_) {
        if (milestone.what == what && !milestone.reached) {
            milestone.reached = true;
            milestone.detail = detail;
            return;
        }
    }
}

Session::Session(RadioWorld& world, const Options& options)
    : world_(world), options_(options), report_(options.colour), host_(std::make_unique<engine_sim::Host>()) {}

Session::~Session() {
    // The object goes first: its backend stops and its worker ends before the
    // engine that it belongs to.
    ble_ = godot::Variant();
    if (host_) {
        host_->deinitialize_all();
    }
}

// The call is printed before a refusal is recorded, so the complaint stands under the line it
// concerns. A nil result is left out of that line, and the result is returned even after a
// refusal.
godot::Variant Session::call(const std::string& method, const engine_sim::Arguments& args, const std::string& note) {
    GDExtensionCallError error{};
    godot::Variant result = host_->call(ble_, method, args, &error);
    const std::string returned = result.get_type() == godot::Variant::NIL ? "" : " = " + show(result);
    report_.call(frame_, time_, method + "(" + joined_arguments(args) + ")" + returned, note);
    if (error.error != GDEXTENSION_CALL_OK) {
        problem("the engine refused the call " + method + "()");
    }
    return result;
}

// Looks the value up in what the extension registered with the engine, so a game compares states
// with the numbers a script would see.
int64_t Session::constant(const std::string& name) const {
    if (const auto* record = host_->find_class("VoraBle")) {
        for (const auto& constant : record->constants) {
            if (constant.name == name) {
                return constant.value;
            }
        }
    }
    return -1000;  // never a state value, so a missing constant shows up as a mismatch
}

void Session::world_event(const std::string& text) { report_.world(frame_, time_, text); }

// Does not stop anything by itself: run looks at the list once per frame, after the game's turn,
// and any entry makes the session fail.
void Session::problem(const std::string& text) {
    problems_.push_back(text);
    report_.failure(std::string(22, ' ') + "!! " + text);
}

void Session::say(const std::string& text) { report_.remark(text); }

void Session::connect_signals(Game& game) {
    for (const char* name : signal_names) {
        const std::string signal_name = name;
        // The handler holds the session and the game by reference, so both must outlive the
        // connection; the name is copied because the loop's string is gone by then. Counting and
        // printing come before react, so calls the game makes in answer are logged below the
        // signal.
        const auto status = host_->connect(ble_, signal_name, [this, &game, signal_name](const engine_sim::Arguments& args) {
            Signal signal{signal_name, args, frame_, time_};
            // The signal is still counted and passed on after this; the recorded problem is what
            // fails the session.
            if (std::this_thread::get_id() != host_->main_thread()) {
                problem(signal_name + " arrived off the main thread");
            }
            ++counts_[signal_name];
            show_signal(game, signal);
            game.react(*this, signal);
        });
        if (status != godot::OK) {
            problem("cannot connect to the signal " + signal_name);
        }
    }
}

void Session::show_signal(Game& game, const Signal& signal) {
    // Asked before react runs, so the note reflects what the game knew before this signal.
    const std::string note = game.note(*this, signal);
    if (signal.name == "services_discovered") {
        const godot::Array services = signal.args.at(1);
        report_.signal(signal.frame, signal.time, signal.name,
                       show(signal.args.at(0)) + ", services: " + std::to_string(services.size()), note);
        show_services(signal);
        return;
    }
    if (signal.name != "device_found") {
        report_.signal(signal.frame, signal.time, signal.name, joined_arguments(signal.args), note);
        return;
    }
    // A device is reported again and again while the scan runs; its fields
    // are laid out when they are new.
    const std::string id = signal.text(0);
    // Argument 2 is left out of the comparison, so a report that differs in nothing else counts as
    // "nothing new" and does not lay the fields out again.
    const std::string known = show(signal.args.at(1)) + show(signal.args.at(3));
    const auto shown = shown_adverts_.find(id);
    const bool fresh = shown == shown_adverts_.end() || shown->second != known;
    const std::string args = show(signal.args.at(0)) + ", " + show(signal.args.at(1)) + ", " +
                             show(signal.args.at(2)) + ", adv";
    // A note from the game wins. Otherwise a first sighting gets none, and later ones say whether
    // the stored text changed. The map is updated after this, because the choice still needs the
    // old entry.
    report_.signal(signal.frame, signal.time, signal.name, args,
                   !note.empty()                   ? note
                   : shown == shown_adverts_.end() ? ""
                   : fresh                         ? "(more is known now)"
                                                   : "(nothing new)");
    if (fresh) {
        show_advertisement(signal);
        shown_adverts_[id] = known;
    }
}

// Missing keys fall back to empty values, so a sparse advertisement still prints its rows, with
// "[]", "{}" or "(none)" in place of data.
void Session::show_advertisement(const Signal& signal) {
    const godot::Dictionary adv = signal.args.at(3);
    const godot::Array uuids = adv.get("service_uuids", godot::Array());
    const godot::Dictionary data = adv.get("service_data", godot::Dictionary());
    const godot::PackedByteArray maker = adv.get("manufacturer_data", godot::PackedByteArray());

    if (uuids.size() == 0) {
        report_.detail("service_uuids", "[]");
    }
    for (int64_t i = 0; i < uuids.size(); ++i) {
        report_.detail(i == 0 ? "service_uuids" : "", text_of(uuids[i]));
    }

    const godot::Array keys = data.keys();
    if (keys.size() == 0) {
        report_.detail("service_data", "{}");
    }
    for (int64_t i = 0; i < keys.size(); ++i) {
        const godot::PackedByteArray bytes = data[keys[i]];
        report_.detail(i == 0 ? "service_data" : "", text_of(keys[i]) + ": " + hex_of(bytes));
    }

    // The first two bytes are the company number, low byte first: 34 12 prints as company 0x1234.
    // Shorter data cannot hold one and is shown as plain hex.
    if (maker.size() >= 2) {
        char company[24];
        std::snprintf(company, sizeof company, "company 0x%04x", maker[0] | (maker[1] << 8));
        report_.detail("manufacturer_data", hex_of(maker) + "   (" + company + ")");
    } else {
        report_.detail("manufacturer_data", maker.size() == 0 ? "(none)" : hex_of(maker));
    }
    report_.detail("connectable", show(adv.get("connectable", godot::Variant())));
}

void Session::show_services(const Signal& signal) {
    const godot::Array services = signal.args.at(1);
    for (int64_t i = 0; i < services.size(); ++i) {
        const godot::Dictionary service = services[i];
        const godot::Array characteristics = service.get("characteristics", godot::Array());
        report_.detail("uuid", text_of(service.get("uuid", godot::Variant())));
        for (int64_t j = 0; j < characteristics.size(); ++j) {
            const godot::Dictionary characteristic = characteristics[j];
            report_.detail("  characteristic", text_of(characteristic.get("uuid", godot::Variant())) + "  " +
                                                   show(characteristic.get("props", godot::Array())));
        }
    }
}

// Returns true if no problem was recorded, the milestones were reached and the game was not
// blocked. A failure to load or to create the object returns early, without a summary.
bool Session::run(Game& game) {
    if (!host_->load(&vora_ble_library_init)) {
        problem("the engine could not load the extension");
        return false;
    }
    host_->initialize_all();
    ble_ = host_->instantiate("VoraBle");
    if (ble_.get_type() != godot::Variant::OBJECT) {
        problem("the engine has no class VoraBle");
        return false;
    }
    // Connected before the game starts, so that signals caused by its first calls are not missed.
    connect_signals(game);

    report_.line("");
    report_.line(" frame    time");
    const auto start = std::chrono::steady_clock::now();
    game.start(*this);
    // -1 means the game is still running; from 0 upwards it is the number of quiet frames left.
    int quiet = -1;
    while (true) {
        ++frame_;
        // The deadline is worked out from the start, not from the last frame, so oversleeping does
        // not add up: frame 60 is due at 1.0 s. After a slow frame the sleep is short or absent
        // until the count has caught up.
        std::this_thread::sleep_until(start + std::chrono::duration<double>(frame_ * frame_seconds));
        time_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // The order lets an event travel through in one frame: the world acts, the flush runs what
        // was deferred, and the game's turn comes with those signals already handled.
        world_.tick(time_);
        host_->flush();
        game.frame(*this);

        if (!problems_.empty()) {
            break;
        }
        if (quiet < 0 && game.finished()) {
            quiet = quiet_frames;
        }
        // The frame that finishes takes the counter from 30 to 29, and the loop ends when a test
        // finds 0, which is 30 frames later. A problem that turns up in that time still fails the
        // session.
        if (quiet >= 0 && quiet-- == 0) {
            break;
        }
        // Skipped once the game has finished, since silence is what the quiet frames expect.
        if (quiet < 0 && in_step() > stall_seconds) {
            problem("nothing happened for " + std::to_string(static_cast<int>(stall_seconds)) +
                    " s while waiting for " + game.waiting_for());
            break;
        }
    }

    // Dropping the last reference is how a script lets the object go; the
    // signals still queued for it must not reach anyone.
    ble_ = godot::Variant();
    host_->flush();
    // Collected after the object is gone and the queue flushed, so that errors raised by the
    // release count too. This has to precede the verdict below.
    for (const auto& error : host_->errors()) {
        problem("engine error: " + error);
    }

    bool ok = problems_.empty();
    for (const auto& milestone : game.milestones()) {
        ok = ok && milestone.reached;
    }
    print_summary(game, ok);
    // A blocked game can meet its milestones and have no problems, yet the session it was meant to
    // show did not happen; it therefore returns false and the program exits 1.
    return ok && game.blocked().empty();
}

void Session::print_summary(Game& game, bool ok) const {
    report_.line("");
    char heading[96];
    // snprintf cuts a long game name to fit the buffer instead of running past it.
    std::snprintf(heading, sizeof heading, "Summary: %s, %.1f s, %d frames", game.name().c_str(), time_, frame_);
    report_.title(heading);

    std::string counts;
    for (const char* name : signal_names) {
        // Looked up with find because the method is const; a signal that never came has no entry
        // and is shown as 0.
        const auto found = counts_.find(name);
        counts += std::string(counts.empty() ? "" : ", ") + name + " " +
                  std::to_string(found == counts_.end() ? 0 : found->second);
    }
    report_.detail("signals", counts);
    for (const auto& [label, value] : game.summary()) {
        report_.detail(label, value);
    }
    for (const auto& milestone : game.milestones()) {
        const std::string mark = milestone.reached ? "ok    " : "MISSED";
        report_.detail(mark, milestone.what + (milestone.detail.empty() ? "" : " — " + milestone.detail));
    }
    for (const auto& problem : problems_) {
        report_.detail("PROBLEM", problem);
    }
    // Blocked is tested together with ok, so a session that also had a problem or missed a
    // milestone gets the general failure message instead.
    if (ok && !game.blocked().empty()) {
        report_.failure("The heart-rate session could not go ahead: " + game.blocked() + ".");
    } else if (ok) {
        report_.success("The session went as expected.");
    } else {
        report_.failure("The session did not go as expected.");
    }
}

} // namespace demo
