// The scripts of the demo sessions. Each reacts to signals the way a GDScript
// connected to them would, and says what it expects to see on the way.
#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "session.h"

namespace demo {

namespace {

// Drives three scripted sessions as state machines: a full heart-rate session, one in which link,
// read and access fail, and one without an adapter. ScriptGame::react hands each signal to a
// handler by name; the handler checks step_, marks an expectation with reached(), moves step_ on
// and issues the next request, whose answer comes back as a later signal. Steps that depend on
// elapsed time are advanced in frame() instead. What a session did not foresee is reported with
// session.problem() or leaves its step waiting, and waiting_for() then names what is missing. The
// factories at the end hand out the sessions.
const char* const heart_rate_service = "180D";
const char* const heart_rate_measurement = "2A37";
// Requests are made with these short forms, while incoming signals are compared with the long
// forms below, so a characteristic used both ways needs both constants.
const char* const body_sensor_location = "2A38";
// Signals carry the full lower-case form of a UUID.
const std::string measurement_uuid = "00002a37-0000-1000-8000-00805f9b34fb";
// Compared as plain text with what signals and service lists carry, so a different letter case or
// the short form would never match.
const std::string location_uuid = "00002a38-0000-1000-8000-00805f9b34fb";
const std::string heart_rate_service_uuid = "0000180d-0000-1000-8000-00805f9b34fb";

// Indexed by the first byte of the body sensor location value, so the order is fixed: 1 is
// "chest", 2 is "wrist", 6 is "foot".
const char* const locations[] = {"other", "chest", "wrist", "finger", "hand", "ear lobe", "foot"};

// Device ids are compared as text with the ids in signals and passed back in requests, so both
// have to be spelled the way address_text spells them.
const std::string strap_id = winrt_sim::address_text(RadioWorld::heart_rate_address);
const std::string thermometer_id = winrt_sim::address_text(RadioWorld::thermometer_address);

// The length is passed along, so the conversion does not depend on a terminating zero.
godot::Variant str(const std::string& text) { return godot::String::utf8(text.data(), int64_t(text.size())); }

// An empty list is what the scripts pass to start_scan for an open scan; a list with entries
// filters on those services.
godot::Variant uuid_list(std::initializer_list<const char*> uuids) {
    godot::PackedStringArray list;
    for (const char* uuid : uuids) {
        list.push_back(godot::String::utf8(uuid));
    }
    return list;
}

std::vector<std::uint8_t> bytes_of(const godot::Variant& value) {
    // The array stays in a local while its pointer is read, and the vector returned is a copy that
    // no longer depends on the Variant. An empty array gives an empty vector, which callers have
    // to expect.
    const godot::PackedByteArray bytes = value;
    return std::vector<std::uint8_t>(bytes.ptr(), bytes.ptr() + bytes.size());
}

std::string name_or_placeholder(const std::string& name) { return name.empty() ? "(no name)" : name; }

// Whether a characteristic with these properties is listed under the service.
bool lists(const godot::Array& services, const std::string& service, const std::string& characteristic,
           const std::string& property) {
    // All comparisons are exact, so service and characteristic must come in the full lower-case
    // form. The search goes on after a matching UUID that lacks the property, since the same UUID
    // may be listed more than once; only a complete match of all three ends it early.
    for (int64_t i = 0; i < services.size(); ++i) {
        const godot::Dictionary entry = services[i];
        if (text_of(entry.get("uuid", godot::Variant())) != service) {
            continue;
        }
        // The default given to get() makes an entry without this key count as one with no
        // characteristics, so the inner loop simply does not run.
        const godot::Array characteristics = entry.get("characteristics", godot::Array());
        for (int64_t j = 0; j < characteristics.size(); ++j) {
            const godot::Dictionary c = characteristics[j];
            const godot::Array props = c.get("props", godot::Array());
            if (text_of(c.get("uuid", godot::Variant())) != characteristic) {
                continue;
            }
            for (int64_t k = 0; k < props.size(); ++k) {
                if (text_of(props[k]) == property) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Builds one line for the log and the summary. A service S with A (notify) and B (read) becomes "S
// (A notify, B read)", further services follow after a comma, and a service without
// characteristics shows as "S ()".
std::string service_tree(const godot::Array& services) {
    std::string text;
    for (int64_t i = 0; i < services.size(); ++i) {
        const godot::Dictionary entry = services[i];
        const godot::Array characteristics = entry.get("characteristics", godot::Array());
        text += (i ? ", " : "") + short_uuid(text_of(entry.get("uuid", godot::Variant()))) + " (";
        for (int64_t j = 0; j < characteristics.size(); ++j) {
            const godot::Dictionary c = characteristics[j];
            const godot::Array props = c.get("props", godot::Array());
            text += (j ? ", " : "") + short_uuid(text_of(c.get("uuid", godot::Variant())));
            for (int64_t k = 0; k < props.size(); ++k) {
                text += " " + text_of(props[k]);
            }
        }
        text += ")";
    }
    return text;
}

// Never returns an empty string, not even for an empty value. HeartRateGame::on_done relies on
// that: an empty location_ there means that no value has arrived.
std::string location_name(const std::vector<std::uint8_t>& value) {
    if (value.empty()) {
        return "(empty)";
    }
    // Seven names cover 0 to 6, so 2 gives "wrist" while 7 and above give "(reserved)" instead of
    // reading past the table. Bytes after the first are ignored.
    return value[0] < std::size(locations) ? locations[value[0]] : "(reserved)";
}

// What every session's script shares: the state names, the heart-rate
// readings and the steps with their stall detection.
class ScriptGame : public Game {
public:
    // Each signal has its own handler, as a script connects each to a function.
    void react(Session& session, const Signal& signal) final {
        // Signal names outside this chain are ignored without a report. A new signal needs a
        // branch here as well as a virtual handler, because react is final and the sessions
        // override only the handlers.
        if (signal.name == "adapter_state_changed") {
            on_state(session, signal);
        } else if (signal.name == "device_found") {
            on_device(session, signal);
        } else if (signal.name == "connection_changed") {
            on_connection(session, signal);
        } else if (signal.name == "services_discovered") {
            on_services(session, signal);
        } else if (signal.name == "value_received") {
            on_value(session, signal);
        } else if (signal.name == "op_completed") {
            on_done(session, signal);
        } else if (signal.name == "diagnostic") {
            on_diagnostic(session, signal);
        }
    }

    // The state's name and the decoded heart rate on their signal's line.
    std::string note(const Session& session, const Signal& signal) final {
        // Only the number is in the signal, so the name is looked up through the session's
        // constants.
        if (signal.name == "adapter_state_changed") {
            return state_name(signal.integer(0), session);
        }
        // Heart-rate values are taken here and never reach more_note, so an override there sees
        // only the remaining signals. This path also updates the statistics, so note has to be
        // called exactly once for each signal or readings are counted twice or missed.
        if (signal.name == "value_received" && signal.text(1) == measurement_uuid) {
            return heart_rate_note(signal);
        }
        return more_note(signal);
    }

protected:
    // Empty defaults let a session override only the signals it cares about; the others pass
    // without effect.
    virtual std::string more_note(const Signal&) { return {}; }
    virtual void on_state(Session&, const Signal&) {}
    virtual void on_device(Session&, const Signal&) {}
    virtual void on_connection(Session&, const Signal&) {}
    virtual void on_services(Session&, const Signal&) {}
    virtual void on_value(Session&, const Signal&) {}
    virtual void on_done(Session&, const Signal&) {}
    virtual void on_diagnostic(Session&, const Signal&) {}

    std::string state_name(int64_t state, const Session& session) const {
        // Asks the session for each constant's value rather than repeating the numbers here, so
        // the names stay right if the values change. A state outside these four gives "(not a
        // state)".
        for (const char* name : {"STATE_UNKNOWN", "STATE_OFF", "STATE_UNAUTHORIZED", "STATE_READY"}) {
            if (session.constant(name) == state) {
                return name;
            }
        }
        return "(not a state)";
    }

    // The note on a heart-rate value, and the count for the summary.
    std::string heart_rate_note(const Signal& signal) {
        const auto value = bytes_of(signal.args.at(2));
        const int bpm = heart_rate_bpm(value);
        // A negative rate marks a measurement that could not be decoded. Returning here keeps it
        // out of the statistics and comes before value[0] is read below, which an empty value
        // would not allow.
        if (bpm < 0) {
            return "heart rate: measurement too short";
        }
        ++readings_;
        // The first reading replaces both starting values: after 72 the range is 72-72, and after
        // a following 80 it is 72-80.
        lowest_ = std::min(lowest_, bpm);
        highest_ = std::max(highest_, bpm);
        (value[0] & 0x01 ? two_byte_ : one_byte_)++;
        return "heart rate " + std::to_string(bpm) + " bpm" + (value[0] & 0x01 ? " (16-bit value)" : " (8-bit value)");
    }

    // The check for no readings has to come first, otherwise the starting values would be printed
    // as the range 1000-0. With readings of 72 and 80 in one byte each the text is "2 readings,
    // 72-80 bpm (2 one-byte, 0 two-byte values)".
    std::string heart_rate_summary() const {
        if (readings_ == 0) {
            return "no readings";
        }
        return std::to_string(readings_) + (readings_ == 1 ? " reading, " : " readings, ") + std::to_string(lowest_) + "-" + std::to_string(highest_) +
               " bpm (" + std::to_string(one_byte_) + " one-byte, " + std::to_string(two_byte_) + " two-byte values)";
    }

    // Reads an op_completed signal: argument 1 is the request's id, 2 whether it succeeded, 3 the
    // error text. It only reports a failure; the caller goes on with its step either way.
    void expect_ok(Session& session, const Signal& signal) {
        if (!signal.flag(2)) {
            session.problem("request " + std::to_string(signal.integer(1)) + " failed: " + signal.text(3));
        }
    }

    int readings_ = 0;
    // Starts above any plausible heart rate so that the first reading becomes the minimum;
    // highest_ starts at 0 for the same reason.
    int lowest_ = 1000;
    int highest_ = 0;
    int one_byte_ = 0;
    int two_byte_ = 0;
};

// ---- the road of a typical request -------------------------------------

class HeartRateGame : public ScriptGame {
public:
    HeartRateGame() {
        // The same texts are repeated word for word in the reached() calls of this class, so a
        // change to one has to be made in both places.
        expect({"the adapter is ready", "an open scan lists the three devices around",
                                 "a scan filtered on 180D reports the heart-rate sensor and nothing else",
                                 "the sensor connects", "its services are discovered: 180D with 2A37 notify, 2A38 read",
                                 "the body sensor location is read", "the heart rate is shown",
                                 "unsubscribing stops the values", "the sensor disconnects for the reason \"local\""});
    }

    std::string name() const override { return "heart-rate"; }

    void start(Session& session) override {
        // The getters answer at once from what is known; before any request
        // that is nothing yet.
        session.call("get_state");
        session.call("get_state_name");
        session.call("get_authorization");
        session.call("request_permission");
        // A change of step_ is paired with session.step(), except the last one to done; in_step()
        // is then compared with the time limits in frame(). A new step without the call would be
        // measured from the wrong moment.
        session.step();
    }

    std::string more_note(const Signal& signal) override {
        // Uses the same decoding as on_value, so the note on the signal's line and the summary
        // show the same text.
        if (signal.name == "value_received" && signal.text(1) == location_uuid) {
            return "body sensor location: " + location_name(bytes_of(signal.args.at(2)));
        }
        return {};
    }

    void frame(Session& session) override {
        // Needs both the time and the devices: with two devices after one second the scan simply
        // continues until a third shows up. seen_ is keyed by id, so repeated reports of one
        // device do not add to the count.
        if (step_ == Step::looking && session.in_step() >= 1.0 && seen_.size() >= 3) {
            std::string names;
            for (const auto& [id, name] : seen_) {
                names += (names.empty() ? "" : ", ") + name_or_placeholder(name);
            }
            reached("an open scan lists the three devices around", names);
            step_ = Step::searching;
            // Set before the new scan is requested, so that reports still coming from the open
            // scan are not judged by the 180D filter. on_state clears it again.
            filter_pending_ = true;
            session.step();
            session.call("start_scan", {uuid_list({heart_rate_service})}, "now only heart-rate sensors");
        } else if (step_ == Step::listening && session.in_step() >= session.options().listen_seconds) {
            // The step moves on when the time is up, with or without readings; without any, the
            // expectation stays unmet and shows the failure.
            if (readings_ > 0) {
                reached("the heart rate is shown");
            }
            step_ = Step::unsubscribing;
            session.step();
            // The id can be stored only once the call has returned, so on_done must run after that
            // to recognise the answer. The same holds for the other request ids kept here.
            unsubscribe_op_ = session.call("subscribe", {str(strap_id), str(heart_rate_measurement), false});
        }
    }

    bool finished() const override { return step_ == Step::done; }

    std::string waiting_for() const override {
        // Indexed by the number of the step, so the entries must follow the order of Step exactly:
        // listening is 7 and gives "heart-rate values". A step added to the enum needs its text at
        // the same position.
        static const char* const what[] = {"the adapter",      "devices around",      "a heart-rate sensor",
                                           "the connection",   "the services",        "the body sensor location",
                                           "the subscription", "heart-rate values",   "the unsubscription",
                                           "the disconnection", "nothing"};
        return what[static_cast<int>(step_)];
    }

    std::vector<std::pair<std::string, std::string>> summary() const override {
        std::string filtered;
        // The entries are the names on_device stored, with a placeholder for nameless devices, not
        // ids.
        for (const auto& id : filtered_) {
            filtered += (filtered.empty() ? "" : ", ") + id;
        }
        return {
            {"looked around", std::to_string(seen_.size()) + " devices"},
            {"180D filter", filtered.empty() ? "nothing" : filtered},
            {"services", services_},
            {"body sensor", location_},
            {"heart rate", heart_rate_summary()},
        };
    }

private:
    // Runs from top to bottom without branches or returns to an earlier step. The order is shared
    // with the texts in waiting_for.
    enum class Step {
        permission,
        looking,
        searching,
        connecting,
        discovering,
        reading,
        subscribing,
        listening,
        unsubscribing,
        disconnecting,
        done
    };

    void on_state(Session& session, const Signal& signal) override {
        const int64_t state = signal.integer(0);
        // Any state but ready is a problem at every point of this session. The early return leaves
        // step_ and filter_pending_ as they were, so the session waits where it is.
        if (state != session.constant("STATE_READY")) {
            session.problem("the adapter is not ready: " + state_name(state, session));
            return;
        }
        // start_scan announces the state before it reports anything with its
        // new filter, so the reports queued before this announcement still
        // come from the open scan.
        filter_pending_ = false;
        // Later announcements of the ready state, such as those caused by start_scan, must not
        // start the open scan again; past the first step they only clear filter_pending_.
        if (step_ == Step::permission) {
            reached("the adapter is ready", text_of(session.call("get_state_name")));
            step_ = Step::looking;
            session.step();
            session.call("start_scan", {uuid_list({})}, "look around: every device");
        }
    }

    void on_device(Session& session, const Signal& signal) override {
        const std::string id = signal.text(0);
        if (step_ == Step::looking) {
            // A later report of the same device overwrites its name, so a name that arrives after
            // a first nameless report is kept.
            seen_[id] = signal.text(1);
        } else if (step_ == Step::searching && !filter_pending_) {
            // The advertisement's data is a dictionary; a report without service UUIDs gives an
            // empty array, so offers stays false and the device counts as wrongly let through.
            const godot::Dictionary adv = signal.args.at(3);
            const godot::Array uuids = adv.get("service_uuids", godot::Array());
            bool offers = false;
            for (int64_t i = 0; i < uuids.size(); ++i) {
                offers = offers || text_of(uuids[i]) == heart_rate_service_uuid;
            }
            // Recorded before the check, so the summary also names a device that should not have
            // passed.
            filtered_.push_back(name_or_placeholder(signal.text(1)));
            // Both conditions are needed: the device must advertise the service and be the strap.
            // After a mismatch the step stays at searching and later reports are still examined;
            // the first match ends the search.
            if (!offers || id != strap_id) {
                session.problem("the 180D filter let " + id + " through");
                return;
            }
            reached("a scan filtered on 180D reports the heart-rate sensor and nothing else", signal.text(1));
            step_ = Step::connecting;
            session.step();
            session.call("stop_scan");
            session.call("connect_device", {str(id)});
        }
    }

    void on_connection(Session& session, const Signal& signal) override {
        // Only the strap is ever connected in this session, so a change for another id is a
        // problem whatever the step.
        if (signal.text(0) != strap_id) {
            session.problem("a connection change for " + signal.text(0));
        } else if (signal.flag(1) && step_ == Step::connecting) {
            reached("the sensor connects");
            step_ = Step::discovering;
            session.step();
            session.call("discover", {str(strap_id)});
        } else if (!signal.flag(1) && step_ == Step::disconnecting && signal.text(2) == "local") {
            // Marked only now because the end of the link closes the time in which a late value
            // could come. Such a value is reported by on_value as a problem; it does not hold back
            // this mark.
            reached("unsubscribing stops the values");
            reached("the sensor disconnects for the reason \"local\"");
            step_ = Step::done;
        } else {
            session.problem("unexpected connection change: " + std::string(signal.flag(1) ? "up" : "down, " + signal.text(2)));
        }
    }

    void on_services(Session& session, const Signal& signal) override {
        const godot::Array services = signal.args.at(1);
        // Stored before the step is checked, so the summary shows the latest list even if it came
        // unasked.
        services_ = service_tree(services);
        if (step_ != Step::discovering) {
            return;
        }
        if (!lists(services, heart_rate_service_uuid, measurement_uuid, "notify") ||
            !lists(services, heart_rate_service_uuid, location_uuid, "read")) {
            // Without both characteristics the session stays in discovering instead of sending
            // requests that cannot succeed; the message carries the whole list to show what was
            // found.
            session.problem("the heart-rate service is not as expected: " + services_);
            return;
        }
        reached("its services are discovered: 180D with 2A37 notify, 2A38 read");
        step_ = Step::reading;
        session.step();
        read_op_ = session.call("read", {str(strap_id), str(body_sensor_location)});
    }

    void on_value(Session& session, const Signal& signal) override {
        if (signal.text(1) == location_uuid) {
            // on_done looks at location_ when the read completes, so the value has to arrive
            // before its op_completed signal. If it came after, the expectation would stay unmet
            // although the steps go on.
            location_ = location_name(bytes_of(signal.args.at(2)));
        } else if (signal.text(1) == measurement_uuid && unsubscribed_) {
            session.problem("a heart-rate value arrived after unsubscribing");
        }
    }

    void on_done(Session& session, const Signal& signal) override {
        // Every completion is checked for failure first, even one whose id matches none of the
        // branches below.
        expect_ok(session, signal);
        const int64_t op = signal.integer(1);
        if (op == int64_t(read_op_) && step_ == Step::reading) {
            if (!location_.empty()) {
                reached("the body sensor location is read", location_);
            }
            step_ = Step::subscribing;
            session.step();
            subscribe_op_ = session.call("subscribe", {str(strap_id), str(heart_rate_measurement), true});
        } else if (op == int64_t(subscribe_op_) && step_ == Step::subscribing) {
            step_ = Step::listening;
            session.step();
            char text[48];
            std::snprintf(text, sizeof text, "listening for %.1f s", session.options().listen_seconds);
            session.say(text);
        } else if (op == int64_t(unsubscribe_op_) && step_ == Step::unsubscribing) {
            // Set on the completion, not on the request: values that arrive while the
            // unsubscription is still under way are allowed, and only later ones are a problem.
            unsubscribed_ = true;
            step_ = Step::disconnecting;
            session.step();
            session.call("disconnect_device", {str(strap_id)});
        }
    }

    Step step_ = Step::permission;
    // True from the request for the filtered scan until the next announcement of the ready state;
    // on_device ignores reports in the searching step meanwhile.
    bool filter_pending_ = false;
    std::map<std::string, std::string> seen_;
    std::vector<std::string> filtered_;
    std::string services_;
    std::string location_;
    godot::Variant read_op_;
    godot::Variant subscribe_op_;
    godot::Variant unsubscribe_op_;
    bool unsubscribed_ = false;
};

// ---- what goes wrong ---------------------------------------------------

// The strap goes out of range while a read waits; the thermometer refuses a
// read; then the player turns off Bluetooth access for apps. Each is shown as
// the script receives it.
class FaultsGame : public ScriptGame {
public:
    FaultsGame() {
        // These texts recur word for word in the reached() calls below and have to be changed
        // together with them.
        expect({"connected to the heart-rate sensor and receiving its rate",
                                 "the read that waited when the link dropped is answered \"disconnected\"",
                                 "then the lost link is reported with the reason \"remote\"",
                                 "the thermometer connects by its id alone",
                                 "the read the device refuses is answered with its ATT error",
                                 "with access turned off: the scan stops, STATE_UNAUTHORIZED, authorization \"denied\"",
                                 "the open connection ends with the reason \"unauthorized\"",
                                 "a new connect is refused with \"unauthorized\""});
    }

    std::string name() const override { return "faults"; }

    void start(Session& session) override {
        session.call("request_permission");
        session.step();
    }

    std::string more_note(const Signal& signal) override {
        if (signal.name == "op_completed" && !signal.flag(2)) {
            // The text depends on step_ at the time of the call, so note must see the signal
            // before react does: handling the lost link moves step_ on from dropping, and the note
            // would then read "refused at once".
            return step_ == Step::dropping ? "the waiting read is answered before the link loss"
                                           : "the device said no";
        }
        if (signal.name == "connection_changed" && !signal.flag(1)) {
            return step_ == Step::dropping ? "the link is gone; the strap is not reconnected by itself"
                   : step_ == Step::refused ? "open connections end with the access"
                                            : "refused at once";
        }
        return {};
    }

    void frame(Session& session) override {
        // Unlike the heart-rate session, this one does not leave listening until at least one
        // reading has come, because the expectation marked next claims that the rate is received.
        if (step_ == Step::listening && session.in_step() >= session.options().listen_seconds && readings_ > 0) {
            reached("connected to the heart-rate sensor and receiving its rate");
            session.world_event("the strap's answers are slow today (the platform holds its completions)");
            // Must come before the read, so that its answer is held and the read is still open
            // when the link drops.
            session.radio().hold_completions();
            read_op_ = session.call("read", {str(strap_id), str(body_sensor_location)}, "this read will wait");
            step_ = Step::dropping;
            // The next branch counts its 0.2 seconds from here, which gives the read time to be
            // under way before the strap disappears.
            session.step();
        } else if (step_ == Step::dropping && !dropped_ && session.in_step() >= 0.2) {
            // The step stays at dropping until the lost link is reported, which may take several
            // frames; the flag keeps the link from being dropped again in each of them.
            dropped_ = true;
            session.world_event("HR Strap 7 goes out of range");
            session.radio().drop_heart_rate_link();
        } else if (step_ == Step::scanning && session.in_step() >= 0.5) {
            // The step changes before access is turned off, because the handlers accept the
            // resulting state and connection signals only in the refused step.
            step_ = Step::refused;
            session.step();
            session.world_event("the player turns off Bluetooth access for apps in the Windows settings");
            session.radio().turn_off_app_access();
        }
    }

    bool finished() const override { return step_ == Step::done; }

    std::string waiting_for() const override {
        // Indexed by the step's number, in the order of Step below: dropping is 6 and gives "the
        // effects of the dropped link".
        static const char* const what[] = {
            "the adapter",    "the heart-rate sensor", "its connection",       "its services",
            "the subscription", "heart-rate values",   "the effects of the dropped link",
            "the thermometer's connection", "its services", "the refused read", "devices around",
            "the effects of the refused access", "the refused connect", "nothing"};
        return what[static_cast<int>(step_)];
    }

    std::vector<std::pair<std::string, std::string>> summary() const override {
        return {{"heart rate", heart_rate_summary()}, {"read refused with", refusal_}};
    }

private:
    // Three parts in a row: the strap up to dropping, the thermometer up to reading_refused, then
    // the loss of access. The order must match the texts in waiting_for.
    enum class Step {
        permission,
        searching,
        connecting,
        discovering,
        subscribing,
        listening,
        dropping,
        connecting_thermometer,
        discovering_thermometer,
        reading_refused,
        scanning,
        refused,
        connecting_refused,
        done
    };

    void on_diagnostic(Session&, const Signal& signal) override {
        // rfind with position 0 tests whether the text begins with this phrase, so details after
        // it may vary.
        if (signal.text(0).rfind("scan stopped: Bluetooth access is turned off for apps", 0) == 0) {
            access_diagnostic_ = true;
        }
    }

    void on_state(Session& session, const Signal& signal) override {
        const int64_t state = signal.integer(0);
        if (step_ == Step::permission && state == session.constant("STATE_READY")) {
            step_ = Step::searching;
            session.step();
            session.call("start_scan", {uuid_list({heart_rate_service})});
        } else if (step_ == Step::refused && state == session.constant("STATE_UNAUTHORIZED")) {
            // The expectation covers three effects together, so the diagnostic must have arrived
            // before this state change for it to be marked. The step does not change here;
            // on_connection moves it when the thermometer's link ends.
            const std::string authorization = text_of(session.call("get_authorization"));
            session.call("get_state_name");
            if (access_diagnostic_ && authorization == "denied") {
                reached("with access turned off: the scan stops, STATE_UNAUTHORIZED, authorization \"denied\"");
            }
        }
    }

    void on_device(Session& session, const Signal& signal) override {
        if (step_ == Step::searching && signal.text(0) == strap_id) {
            step_ = Step::connecting;
            session.step();
            session.call("stop_scan");
            session.call("connect_device", {str(strap_id)});
        }
    }

    void on_connection(Session& session, const Signal& signal) override {
        const std::string id = signal.text(0);
        const bool up = signal.flag(1);
        const std::string reason = signal.text(2);
        if (step_ == Step::connecting && id == strap_id && up) {
            step_ = Step::discovering;
            session.step();
            session.call("discover", {str(id)});
        } else if (step_ == Step::dropping && id == strap_id && !up && reason == "remote") {
            // read_failed_ is set by on_done, so the expectation is met only if the waiting read
            // was answered before the link loss was reported. The session goes on in either case.
            if (read_failed_) {
                reached("then the lost link is reported with the reason \"remote\"");
            }
            session.world_event("the strap's late answers arrive; nothing of them reaches the script");
            // Released only after the loss is reported, so the answers really are late. Once step_
            // has moved on, a second answer to the read would end in the last branch of on_done
            // and be reported as a problem.
            session.radio().release_held();
            step_ = Step::connecting_thermometer;
            session.step();
            // The scan was filtered on the heart-rate service and has been stopped, so the id
            // comes from the constant and not from a device_found signal.
            session.call("connect_device", {str(thermometer_id)}, "never reported to the script: the id alone is enough");
        } else if (step_ == Step::connecting_thermometer && id == thermometer_id && up) {
            reached("the thermometer connects by its id alone");
            step_ = Step::discovering_thermometer;
            session.step();
            session.call("discover", {str(id)});
        } else if (step_ == Step::refused && id == thermometer_id && !up && reason == "unauthorized") {
            reached("the open connection ends with the reason \"unauthorized\"");
            step_ = Step::connecting_refused;
            session.step();
            session.call("connect_device", {str(strap_id)}, "try again");
        } else if (step_ == Step::connecting_refused && id == strap_id && !up && reason == "unauthorized") {
            reached("a new connect is refused with \"unauthorized\"");
            step_ = Step::done;
        } else {
            // Anything that does not fit the step, the device, the direction and the reason
            // together ends here, including a right change with a wrong reason.
            session.problem("unexpected connection change for " + id + ": " + (up ? "up" : "down, " + reason));
        }
    }

    void on_services(Session& session, const Signal& signal) override {
        const godot::Array services = signal.args.at(1);
        if (step_ == Step::discovering) {
            step_ = Step::subscribing;
            session.step();
            subscribe_op_ = session.call("subscribe", {str(strap_id), str(heart_rate_measurement), true});
        } else if (step_ == Step::discovering_thermometer) {
            step_ = Step::reading_refused;
            session.step();
            // read_op_ is used again: the strap's read is finished by now, and on_done tells the
            // two apart by the step.
            read_op_ = session.call("read", {str(thermometer_id), str(RadioWorld::calibration_characteristic)},
                                    "the device wants a bonded link for this one");
        }
    }

    void on_done(Session& session, const Signal& signal) override {
        const int64_t op = signal.integer(1);
        if (step_ == Step::subscribing && op == int64_t(subscribe_op_)) {
            // Only the subscription is meant to succeed; the two reads are supposed to fail, so
            // expect_ok is not used for them.
            expect_ok(session, signal);
            step_ = Step::listening;
            session.step();
        } else if (step_ == Step::dropping && op == int64_t(read_op_)) {
            // Both parts count: a read that succeeds, or that fails with another text, leaves
            // read_failed_ false, and then neither this expectation nor the one for the lost link
            // is marked.
            read_failed_ = !signal.flag(2) && signal.text(3) == "disconnected";
            if (read_failed_) {
                reached("the read that waited when the link dropped is answered \"disconnected\"");
            }
        } else if (step_ == Step::reading_refused && op == int64_t(read_op_)) {
            // Kept for the summary whatever it says; the expectation is marked only for this exact
            // error text, and the session scans on regardless.
            refusal_ = signal.text(3);
            if (!signal.flag(2) && refusal_ == "att 0x05 insufficient authentication") {
                reached("the read the device refuses is answered with its ATT error", refusal_);
            }
            step_ = Step::scanning;
            session.step();
            session.call("start_scan", {uuid_list({})}, "look around; the strap is out of range now");
        } else {
            session.problem("an answer nobody waits for: request " + std::to_string(op));
        }
    }

    Step step_ = Step::permission;
    godot::Variant subscribe_op_;
    godot::Variant read_op_;
    bool dropped_ = false;
    bool read_failed_ = false;
    bool access_diagnostic_ = false;
    // Shown in the summary if the session ends before the thermometer has answered.
    std::string refusal_ = "(nothing)";
};

// ---- a PC without Bluetooth -----------------------------------------------

// The heart-rate session on a PC without an adapter: what the player's game
// gets to know, and that the session cannot go ahead.
class NoAdapterGame : public ScriptGame {
public:
    NoAdapterGame() {
        expect({"the missing adapter is explained by a diagnostic",
                                 "the state becomes STATE_OFF with the name \"no_adapter\"",
                                 "a connect is refused with \"unsupported\""});
    }

    std::string name() const override { return "no-adapter"; }

    void start(Session& session) override {
        session.world_event("this PC has no Bluetooth adapter");
        // Removed before the first request, so that request_permission already meets a PC without
        // an adapter.
        session.radio().remove_adapter();
        session.call("request_permission");
        session.step();
    }

    void on_diagnostic(Session&, const Signal& signal) override {
        if (signal.text(0).rfind("Bluetooth off: no Bluetooth adapter", 0) == 0) {
            reached("the missing adapter is explained by a diagnostic");
        }
    }

    void on_state(Session& session, const Signal& signal) override {
        // Only the first state is handled. Without the flag every further announcement would send
        // another connect request.
        if (asked_) {
            return;
        }
        asked_ = true;
        const std::string name = text_of(session.call("get_state_name"));
        // The number and the name are checked together, since STATE_OFF alone does not say why
        // Bluetooth is off.
        if (signal.integer(0) == session.constant("STATE_OFF") && name == "no_adapter") {
            reached("the state becomes STATE_OFF with the name \"no_adapter\"");
        }
        session.say("the game would now ask the player to plug in a Bluetooth 4.0+ dongle");
        session.call("connect_device", {str(strap_id)}, "try anyway");
    }

    void on_connection(Session&, const Signal& signal) override {
        if (!signal.flag(1) && signal.text(2) == "unsupported") {
            reached("a connect is refused with \"unsupported\"");
        }
        // Any report that the device is not connected ends the session, whatever its reason; a
        // reason other than "unsupported" shows only as an unmet expectation.
        done_ = !signal.flag(1);
    }

    bool finished() const override { return done_; }
    // There are only two phases here, so asked_ takes the place of the Step enum the other
    // sessions use.
    std::string waiting_for() const override { return asked_ ? "the refused connect" : "the adapter state"; }
    std::string blocked() const override { return "no usable Bluetooth adapter, so there is no heart rate to show"; }

private:
    bool asked_ = false;
    bool done_ = false;
};

} // namespace

// The session classes are local to this file, so these functions are how other code obtains them.
// Each call creates a new object owned by the caller; a session never resets its step or its
// counts, so every run needs its own.
std::unique_ptr<Game> make_heart_rate_game() { return std::make_unique<HeartRateGame>(); }
std::unique_ptr<Game> make_faults_game() { return std::make_unique<FaultsGame>(); }
std::unique_ptr<Game> make_no_adapter_game() { return std::make_unique<NoAdapterGame>(); }

} // namespace demo
