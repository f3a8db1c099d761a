// The game's side of the demo. It plays exactly what a GDScript does: the
// engine (the stand-in's host) loads the extension through its entry, the
// game makes one VoraBle by class name, connects every signal, calls methods
// by name, and the engine runs the deferred calls between frames, about 60
// times a second. A Game is the script: it reacts to signals and to time.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <engine_sim/host.h>

#include "radio_world.h"
#include "report.h"

namespace demo {

struct Signal {
    std::string name;
    engine_sim::Arguments args;
    int frame = 0;
    double time = 0.0;

    std::string text(std::size_t index) const;
    int64_t integer(std::size_t index) const;
    bool flag(std::size_t index) const;
};

class Session;

// One thing the session must have seen happen for the demo to count as a
// success, in the order the game expects them.
struct Milestone {
    std::string what;
    bool reached = false;
    std::string detail;
};

class Game {
public:
    virtual ~Game() = default;

    virtual std::string name() const = 0;
    // Frame 0: the script's _ready().
    virtual void start(Session& session) = 0;
    // Every signal, after it has been printed; `note` is printed on its line.
    virtual std::string note(const Session&, const Signal&) { return {}; }
    virtual void react(Session& session, const Signal& signal) = 0;
    // Every frame after the deferred calls ran: timed steps.
    virtual void frame(Session&) {}
    virtual bool finished() const = 0;
    // What the game is waiting for, when it is stuck.
    virtual std::string waiting_for() const = 0;
    // Why the heart-rate session could not go ahead in this world, even
    // though everything the game saw was as expected; empty when it could.
    virtual std::string blocked() const { return {}; }
    // Lines of the summary after the signal counts.
    virtual std::vector<std::pair<std::string, std::string>> summary() const { return {}; }

    std::vector<Milestone>& milestones() { return milestones_; }

protected:
    void expect(std::initializer_list<const char*> milestones) {
        for (const char* what : milestones) {
            milestones_.push_back(Milestone{what, false, {}});
        }
    }
    // Marks the first milestone named `what` as reached.
    void reached(const std::string& what, const std::string& detail = {});
    std::vector<Milestone> milestones_;
};

struct Options {
    double listen_seconds = 5.0;
    bool colour = false;
};

class Session {
public:
    Session(RadioWorld& world, const Options& options);
    ~Session();

    // Runs the game to its end (or until it stalls); true when every
    // milestone was reached and nothing went wrong on the way.
    bool run(Game& game);

    // ---- for the game: what a script can do ----
    godot::Variant call(const std::string& method, const engine_sim::Arguments& args = {},
                        const std::string& note = {});
    int64_t constant(const std::string& name) const;
    // The world does something the game did not ask for.
    void world_event(const std::string& text);
    // A problem the game noticed; the session then fails.
    void problem(const std::string& text);
    // A line from the script itself (what a script would print()).
    void say(const std::string& text);

    RadioWorld& radio() { return world_; }
    const Report& report() const { return report_; }
    const Options& options() const { return options_; }
    double now() const { return time_; }
    int frame_number() const { return frame_; }
    // Time since the game entered its current step; reset by step().
    double in_step() const { return time_ - step_started_; }
    void step() { step_started_ = time_; }

private:
    void connect_signals(Game& game);
    void show_signal(Game& game, const Signal& signal);
    void show_advertisement(const Signal& signal);
    void show_services(const Signal& signal);
    void print_summary(Game& game, bool ok) const;

    RadioWorld& world_;
    Options options_;
    Report report_;
    std::unique_ptr<engine_sim::Host> host_;
    godot::Variant ble_;
    int frame_ = 0;
    double time_ = 0.0;
    double step_started_ = 0.0;
    std::map<std::string, int> counts_;
    std::map<std::string, std::string> shown_adverts_;  // device id -> last fields laid out
    std::vector<std::string> problems_;
};

std::unique_ptr<Game> make_heart_rate_game();
std::unique_ptr<Game> make_faults_game();
std::unique_ptr<Game> make_no_adapter_game();

} // namespace demo
