// The heart-rate example in the real engine, on the BlueZ build of the
// extension, against the scripted bluetoothd: a strap that advertises the
// Heart Rate service, is worn on the chest and sends its rate while
// subscribed, and a beacon beside it. The engine's output must show the
// whole session: the devices around, the connection, the services, the
// location, the rate, and the disconnect the script asked for.
//
//   bluez_engine_run <godot> <project folder>
//
// The project folder holds main.tscn and the addon with the Linux library
// in its bin/. Exit status 0 when the session was complete.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bluez_mock/mock_bus.h>

namespace {

using vora::bluez_mock::Bytes;
using vora::bluez_mock::MockBus;

const std::string kStrap = "C0:FF:EE:00:00:01";
const std::string kBeacon = "C0:FF:EE:00:00:02";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bluez_engine_run <godot> <project folder>\n";
        return 2;
    }
    MockBus bus;
    const std::string hci0 = bus.add_adapter("hci0", {{"Powered", true}});

    int out[2];
    if (pipe(out) != 0) return 2;
    const pid_t engine = fork();
    if (engine == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        execl(argv[1], argv[1], "--headless", "--path", argv[2], static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);

    // Advertises while the engine runs; the strap's services appear with its
    // object, and it sends its rate every 100 ms while the script listens.
    std::string output;
    std::string measurement;
    int status = -1;
    int beat = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        char chunk[4096];
        ssize_t got;
        while ((got = read(out[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<std::size_t>(got));
        if (waitpid(engine, &status, WNOHANG) == engine) break;
        // bluetoothd signals an advertisement that changes nothing not at
        // all; a real strap's RSSI moves.
        const int wobble = beat % 2;
        const std::string strap = bus.advertise(hci0, kStrap, -55 - wobble,
                                                {{"Name", "Vora Strap"}, {"UUIDs", std::vector<std::string>{"180d"}}});
        bus.advertise(hci0, kBeacon, -70 - wobble, {{"Name", "Beacon"}});
        if (measurement.empty() && strap != "/") {
            const std::string heart = bus.add_service(strap, "0000180d-0000-1000-8000-00805f9b34fb");
            bus.add_characteristic(heart, "00002a38-0000-1000-8000-00805f9b34fb", {"read"}, Bytes{0x01});
            measurement = bus.add_characteristic(heart, "00002a37-0000-1000-8000-00805f9b34fb", {"notify"});
        }
        if (!measurement.empty()) bus.notify(measurement, Bytes{0x00, static_cast<std::uint8_t>(70 + beat % 5)});
        ++beat;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (status == -1) {
        kill(engine, SIGKILL);
        waitpid(engine, &status, 0);
        std::cerr << "bluez_engine_run: the engine did not end within 90 s\n";
    }
    char chunk[4096];
    ssize_t got;
    while ((got = read(out[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<std::size_t>(got));
    std::cout << output;

    const std::vector<std::string> expected = {
        "  " + kStrap + "  Vora Strap",
        "  " + kBeacon + "  Beacon",
        "Connecting to Vora Strap (" + kStrap + ")",
        kStrap + " connected",
        "  service 0000180d-0000-1000-8000-00805f9b34fb",
        "    characteristic 00002a37-0000-1000-8000-00805f9b34fb [\"notify\"]",
        "Sensor worn on the chest",
        "Heart rate: 7",
        kStrap + " disconnected: local",
        "engine run: done",
    };
    int missing = 0;
    for (const auto& line : expected) {
        if (!contains(output, line)) {
            std::cerr << "bluez_engine_run: missing from the engine's output: " << line << "\n";
            ++missing;
        }
    }
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!exited) std::cerr << "bluez_engine_run: the engine ended with status " << status << "\n";
    const auto disconnects = bus.calls("Disconnect");
    if (disconnects.empty()) {
        std::cerr << "bluez_engine_run: the strap's link was never ended\n";
        ++missing;
    }
    std::cout << (missing == 0 && exited ? "bluez_engine_run: ok\n" : "bluez_engine_run: FAILED\n");
    return missing == 0 && exited ? 0 : 1;
}
