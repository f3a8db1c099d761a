// vora_demo: a whole Bluetooth LE session as a game's script lives it, in a
// simulated radio world. `make demo` runs it; `--help` says what it can do.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

#include "radio_world.h"
#include "session.h"

namespace {

// Longer would only make the demo look stuck.
constexpr int max_listen_seconds = 3600;

// The listening limit is spliced in from max_listen_seconds, which the option check also uses, so
// the help cannot promise a different range than the one enforced.
const std::string usage = std::string() +
    "usage: vora_demo [--scenario NAME] [--seconds N] [--help]\n"
    "\n"
    "Plays a game's part through the script API of the VoraBle extension, loaded\n"
    "into a stand-in of the engine, against a simulated radio world with a\n"
    "heart-rate strap, a thermometer with a 128-bit service and a beacon.\n"
    "\n"
    "  --scenario heart-rate  (default) permission, an open scan listing what is\n"
    "                         around, a scan filtered on 180D, connect, discover,\n"
    "                         read the body sensor location, show the heart rate,\n"
    "                         unsubscribe, disconnect\n"
    "  --scenario faults      the link drops while a read waits, a device refuses a\n"
    "                         read, Bluetooth access is turned off for apps\n"
    "  --scenario no-adapter  the heart-rate session on a PC without Bluetooth; it\n"
    "                         cannot go ahead, and the demo says so and exits 1\n"
    "  --seconds N            how long to show the heart rate, above 0 and at most\n"
    "                         " + std::to_string(max_listen_seconds) + " (default 5)\n"
    "  --help                 this text\n"
    "\n"
    "Exits 0 when the session went as expected, 1 when it did not, 2 for bad options.\n"
    "Colours when the output is a terminal, unless NO_COLOR is set.\n";

// Writes to stderr and hands back the exit status, so main can return the result directly. Help
// that was asked for goes to stdout and exits 0 instead.
int bad_option(const std::string& text) {
    std::cerr << "vora_demo: " << text << "\n\n" << usage;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string scenario = "heart-rate";
    demo::Options options;
    // NO_COLOR counts as soon as it exists: the pointer is tested, not the text, so an empty value
    // also turns colours off.
    options.colour = isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr;

    // Arguments take effect from left to right and the first help or error ends the program:
    // "--help --bogus" exits 0, "--bogus --help" exits 2. A repeated option keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        }
        // Has to come before the branches that read argv[++i]; at the end of the list they would
        // build a string from the null pointer that closes argv.
        if ((arg == "--scenario" || arg == "--seconds") && i + 1 >= argc) {
            return bad_option(arg + " needs a value");
        }
        if (arg == "--scenario") {
            scenario = argv[++i];
        } else if (arg == "--seconds") {
            char* end = nullptr;
            options.listen_seconds = std::strtod(argv[++i], &end);
            // "abc" leaves end at the start and "5s" leaves it on the "s", so both are refused.
            // The range is tested as a negated "inside" because NaN fails both comparisons; a
            // plain "outside" test would let it through.
            if (end == argv[i] || *end != '\0' ||
                !(options.listen_seconds > 0 && options.listen_seconds <= max_listen_seconds)) {
                return bad_option("--seconds wants a number of seconds above 0 and at most " +
                                  std::to_string(max_listen_seconds) + ", not '" + argv[i] + "'");
            }
        } else {
            return bad_option("unknown option '" + arg + "'");
        }
    }

    // The name is resolved after the whole command line is read and before the simulated world is
    // touched, so a wrong one costs nothing but the message.
    std::unique_ptr<demo::Game> game;
    if (scenario == "heart-rate") {
        game = demo::make_heart_rate_game();
    } else if (scenario == "faults") {
        game = demo::make_faults_game();
    } else if (scenario == "no-adapter") {
        game = demo::make_no_adapter_game();
    } else {
        return bad_option("no scenario '" + scenario + "'; there are heart-rate, faults and no-adapter");
    }

    // Declared before the session, which keeps a reference to it, and therefore destroyed after
    // it.
    demo::RadioWorld world;
    demo::Report intro(options.colour);
    intro.title("Vora BLE demo: scenario " + scenario);
    intro.line("A simulated radio world with three peripherals:");
    for (const auto& peripheral : world.peripherals()) {
        std::string name = peripheral.name.empty() ? "(no name)" : peripheral.name;
        // Pads to 12 columns without cutting: "(no name)" gains three spaces, while a longer name
        // keeps its length because resize is given the larger size.
        name.resize(std::max<std::size_t>(name.size(), 12), ' ');
        intro.line("  " + winrt_sim::address_text(peripheral.address) + "  " + name + "  " + peripheral.what);
    }
    intro.line("The game's side goes through the script API only: the engine loads the extension");
    intro.line("by its entry, VoraBle is made by name, every signal is connected, methods are called");
    intro.line("by name, and the deferred calls run between frames, 60 times a second.");
    intro.line("  -> a call the script makes    <- a signal it receives    ~~ the world around it");

    demo::Session session(world, options);
    return session.run(*game) ? 0 : 1;
}
