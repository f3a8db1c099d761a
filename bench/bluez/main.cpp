// Runs the BlueZ backend's benchmarks, then prints their table: the worker's
// instructions per advertisement and per notification through its whole
// loop beside the Linux floor (the same signals through sd-bus and its
// leanest read), a libdbus-1 peer, the floor the Windows rows use (counted
// in the Windows benchmark program, see make bench-bluez), and the decode
// of one signal.
#include <vector>

#include "names.h"
#include "table.h"

namespace vora_bench {
namespace {

std::vector<Row> rows() {
    using namespace names;
    const auto instr = Unit::instructions;
    const Cell floor_notes{floor_notify_queued, worker_instructions};
    const Cell floor_adverts{floor_advert_queued, worker_instructions};
    const Cell linux_adverts{linux_floor_advert_queued, worker_instructions};
    const Cell linux_notes{linux_floor_notify_queued, worker_instructions};
    return {
        {"floor: bare queue, 1 consumer", "consumer instr./notification", floor_notes, instr},
        {"", "consumer instr./advertisement", floor_adverts, instr},
        {"Linux floor: sd-bus, leanest read", "consumer instr./adv., 1,000 dev.", linux_adverts, instr, floor_adverts},
        {"", "consumer instr./notification", linux_notes, instr, floor_notes},
        {"peer: libdbus-1, same signals", "consumer instr./adv., 1,000 dev.", {libdbus_advert_queued, worker_instructions},
         instr, linux_adverts},
        {"", "consumer instr./notification", {libdbus_notify_queued, worker_instructions}, instr, linux_notes},
        {"advertisement, BlueZ worker", "worker instr./adv., 1,000 dev.", {bluez_advert_queued, worker_instructions}, instr,
         linux_adverts, "<= 1.3x", at_most_x(1.3)},
        {"notification -> sink, BlueZ", "worker instr./notification", {bluez_notify_queued, worker_instructions}, instr,
         linux_notes, "<= 1.3x", at_most_x(1.3)},
        {"one D-Bus signal -> value", "instr./signal decoded", {bluez_decode_value, driver_instructions}, instr, floor_notes},
        {"", "signals/s decoded", {bluez_decode_value, rate}, Unit::rate},
        {"advertisement decode + merge", "signals/s, 1 device", {bluez_decode_advert_1, rate},
         Unit::rate},
        {"", "signals/s, 100 devices", {bluez_decode_advert_100, rate}, Unit::rate},
        {"Linux floor, back to back", "advertisements/s", {linux_floor_advert_queued, rate}, Unit::rate},
        {"", "notifications/s", {linux_floor_notify_queued, rate}, Unit::rate},
        {"BlueZ worker, back to back", "advertisements/s", {bluez_advert_queued, rate}, Unit::rate},
        {"", "notifications/s", {bluez_notify_queued, rate}, Unit::rate},
    };
}

} // namespace
} // namespace vora_bench

int main(int argc, char** argv) {
    return vora_bench::run_and_print(argc, argv, "Vora BLE, BlueZ backend, against the floor", vora_bench::rows());
}
