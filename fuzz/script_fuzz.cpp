// The script surface under random use: every input is one script object's
// life in a small simulated world. The bytes choose method calls by name
// with any number of arguments of any engine type (mostly the declared ones,
// so that calls get through the engine's checks and deep into the library),
// texts that are device ids, UUIDs or arbitrary UTF-8, radio-world events,
// held platform operations released in any order, and deliveries of the
// main thread's queue. Half of the inputs (chosen by the input) let events
// of one platform source overlap, as Windows may. At the end everything in
// flight is let finish and the object is dropped.
//
// What must hold: signals arrive only on the main thread, with exactly the
// argument types the class declares; adapter states are 0, 1 or 2; every
// read, write and subscribe that returned an id is answered once, and
// nothing else is; no signal reaches the object after it is gone; nothing
// the library attached to the platform survives it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <engine_sim/host.h>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/string.hpp>
#include <winrt_sim/world.h>

#include "core/backend.h"

extern "C" GDExtensionBool vora_ble_library_init(GDExtensionInterfaceGetProcAddress get_proc_address,
                                                 GDExtensionClassLibraryPtr library,
                                                 GDExtensionInitialization* initialization);

namespace {

using godot::Variant;

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "script_fuzz: %s\n", what);
    std::abort();
}

constexpr std::uint64_t kDevice = 0xC0FFEE000001ull;
const char* const kBarrier = "~barrier";

engine_sim::Host& host() {
    static engine_sim::Host* instance = [] {
        auto* h = new engine_sim::Host();  // lives for the process, like the engine
        require(h->load(&vora_ble_library_init), "the engine refused the library");
        h->initialize_all();
        return h;
    }();
    return *instance;
}

std::string text_of(const Variant& value) {
    const godot::String text = value;
    const auto bytes = text.utf8();
    return std::string(bytes.get_data(), static_cast<std::size_t>(bytes.length()));
}

Variant utf8(const std::string& text) {
    return godot::String::utf8(text.data(), static_cast<std::int64_t>(text.size()));
}

// What one object's signals told, checked as they arrive.
struct Observed {
    const engine_sim::ClassRecord* type = nullptr;
    std::map<std::int64_t, int> answers;  // op id -> op_completed count
    std::size_t signals = 0;
    bool barrier_seen = false;
    bool gone = false;
};

void on_signal(Observed& seen, const engine_sim::SignalRecord& declared, const engine_sim::Arguments& args) {
    require(!seen.gone, "a signal reached the object after it was dropped");
    require(std::this_thread::get_id() == host().main_thread(), "a signal off the main thread");
    require(args.size() == declared.arguments.size(), "a signal with the wrong number of arguments");
    for (std::size_t i = 0; i < args.size(); ++i)
        require(args[i].get_type() == declared.arguments[i].type, "a signal argument of the wrong type");
    const bool barrier_traffic =
        (declared.name == "services_discovered" && text_of(args[0]) == kBarrier) ||
        (declared.name == "diagnostic" && text_of(args[0]) == std::string("discover ") + kBarrier + ": not connected");
    if (!barrier_traffic) ++seen.signals;
    if (declared.name == "adapter_state_changed") {
        const auto state = static_cast<std::int64_t>(args[0]);
        require(state >= 0 && state <= 2, "adapter state out of range");
    } else if (declared.name == "op_completed") {
        const auto op_id = static_cast<std::int64_t>(args[1]);
        require(static_cast<bool>(args[2]) == text_of(args[3]).empty(), "ok and error disagree");
        ++seen.answers[op_id];
    } else if (declared.name == "services_discovered" && text_of(args[0]) == kBarrier) {
        seen.barrier_seen = true;
    } else if (declared.name == "device_found") {
        const godot::Dictionary adv = args[3];
        require(adv.size() == 4, "device_found without its four advertisement keys");
    }
}

class Life {
public:
    explicit Life(FuzzedDataProvider& in) : in_(in) {}

    void run() {
        auto& w = winrt_sim::world();
        w.reset();
        build_world();
        seen_.type = host().find_class("VoraBle");
        require(seen_.type != nullptr, "no VoraBle class");
        object_ = host().instantiate("VoraBle");
        for (const auto& declared : seen_.type->signals) {
            const engine_sim::SignalRecord* record = &declared;
            host().connect(object_, declared.name,
                           [this, record](const engine_sim::Arguments& args) { on_signal(seen_, *record, args); });
        }
        if (in_.ConsumeBool()) {
            // A script's usual start, let run to its end, so that most inputs
            // get to play with a connected, discovered device.
            call("request_permission", {});
            call("connect_device", {Variant("C0:FF:EE:00:00:01")});
            rest();
        }
        for (int steps = 0; steps < 64 && in_.remaining_bytes() > 0; ++steps) step();
        finish();
    }

private:
    void build_world() {
        auto& w = winrt_sim::world();
        w.concurrent_events(in_.ConsumeBool());
        switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: w.no_adapter(); break;
        case 1: w.adapter(false); break;
        case 2: w.no_radio(); break;
        case 3: w.radio(winrt_sim::RadioState::Off); break;
        default: break;  // an adapter with its radio on
        }
        auto device = w.add_peripheral(kDevice);
        device.known(in_.ConsumeBool());
        auto service = device.add_service(winrt_sim::uuid16(0x180D));
        service.add_characteristic(winrt_sim::uuid16(0x2A37), winrt_sim::Props::Read | winrt_sim::Props::Notify, {1});
        service.add_characteristic(winrt_sim::uuid16(0x2A39),
                                   winrt_sim::Props::Write | winrt_sim::Props::WriteWithoutResponse | winrt_sim::Props::Indicate);
        if (in_.ConsumeBool()) w.hold_completions(true);
    }

    std::string some_text() {
        static const char* const known[] = {"C0:FF:EE:00:00:01", "c0:ff:ee:00:00:01", "C0:FF:EE:00:00:0",
                                            "2a37", "2A39", "0000180d-0000-1000-8000-00805f9b34fb", "", " 2a37 "};
        if (in_.ConsumeBool()) return known[in_.ConsumeIntegralInRange<std::size_t>(0, 7)];
        return in_.ConsumeRandomLengthString(40);
    }

    Variant value_of(godot::Variant::Type type) {
        switch (type) {
        case Variant::BOOL: return in_.ConsumeBool();
        case Variant::INT: return in_.ConsumeIntegral<std::int64_t>();
        case Variant::STRING: return utf8(some_text());
        case Variant::PACKED_BYTE_ARRAY: {
            godot::PackedByteArray bytes;
            for (auto b : in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 16))) bytes.push_back(b);
            return bytes;
        }
        case Variant::PACKED_STRING_ARRAY: {
            godot::PackedStringArray list;
            const auto n = in_.ConsumeIntegralInRange<int>(0, 3);
            for (int i = 0; i < n; ++i) list.push_back(static_cast<godot::String>(utf8(some_text())));
            return list;
        }
        case Variant::DICTIONARY: return godot::Dictionary();
        case Variant::ARRAY: return godot::Array();
        default: return Variant();
        }
    }

    static const std::string& recording_path() {
        static const std::string path = [] {
            char folder[] = "/tmp/vora_script_fuzz.XXXXXX";
            if (mkdtemp(folder) == nullptr) std::abort();
            static const std::string kept = folder;
            std::atexit([] { std::filesystem::remove_all(kept); });
            return kept + "/session.jsonl";
        }();
        return path;
    }

    Variant any_value() {
        static const Variant::Type types[] = {Variant::NIL,    Variant::BOOL,  Variant::INT,
                                              Variant::STRING, Variant::ARRAY, Variant::DICTIONARY,
                                              Variant::PACKED_BYTE_ARRAY, Variant::PACKED_STRING_ARRAY};
        return value_of(types[in_.ConsumeIntegralInRange<std::size_t>(0, 7)]);
    }

    void call_method() {
        const auto& methods = seen_.type->methods;
        // Exhausted input reads as zeros, which choose the ordinary path.
        const bool bogus = in_.ConsumeIntegralInRange<int>(0, 15) == 15;
        const engine_sim::MethodRecord& method = methods[in_.ConsumeIntegralInRange<std::size_t>(0, methods.size() - 1)];
        engine_sim::Arguments args;
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 7) {
            const auto n = in_.ConsumeIntegralInRange<std::size_t>(0, 5);
            for (std::size_t i = 0; i < n; ++i) args.push_back(any_value());
        } else {
            for (const auto& argument : method.arguments) args.push_back(value_of(argument.type));
        }
        // A recording goes to a file of this run's own folder, never to a
        // path the input names: that could be anywhere the fuzzer may write.
        if (method.name == "start_recording" && !args.empty() && args[0].get_type() == Variant::STRING) {
            args[0] = utf8(recording_path());
        }
        GDExtensionCallError error{};
        const Variant result = host().call(object_, bogus ? "no_such_method" : method.name, args, &error);
        // A wrong argument type is reported, and the method still runs with
        // the converted value, as in the engine; other refusals run nothing.
        if (error.error != GDEXTENSION_CALL_OK && error.error != GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT) return;
        require(!bogus, "the engine ran a method the class does not have");
        if (method.name == "read" || method.name == "write" || method.name == "subscribe") {
            const auto op_id = static_cast<std::int64_t>(result);
            require(issued_.insert(op_id).second, "an op id handed out twice");
        }
    }

    void world_event() {
        auto& w = winrt_sim::world();
        auto device = w.peripheral(kDevice);
        switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: {
            winrt_sim::Advertisement packet{kDevice};
            packet.with_name(u"fuzz").with_services({winrt_sim::uuid16(0x180D)});
            w.advertise(packet);
            break;
        }
        case 1: device.link_down(); break;
        case 2: device.link_up(); break;
        case 3: device.service(winrt_sim::uuid16(0x180D)).characteristic(winrt_sim::uuid16(0x2A37)).notify({2, 3}); break;
        case 4: device.services_changed(); break;
        case 5: w.set_radio_state(static_cast<winrt_sim::RadioState>(in_.ConsumeIntegralInRange<int>(0, 3))); break;
        case 6: w.stop_watchers(static_cast<winrt_sim::BluetoothError>(in_.ConsumeIntegralInRange<int>(0, 9))); break;
        case 7: w.hold_completions(in_.ConsumeBool()); break;
        default: {
            const auto held = w.held();
            if (held.empty()) break;
            const auto& op = held[in_.ConsumeIntegralInRange<std::size_t>(0, held.size() - 1)];
            switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: w.release(op.id); break;
            case 1: w.fail(op.id, winrt::hresult(static_cast<std::int32_t>(0x8007048F))); break;
            default: w.cancel(op.id); break;
            }
        }
        }
    }

    void step() {
        switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: call_method(); break;
        case 5:
        case 6: world_event(); break;
        case 7: host().flush(); break;
        default:
            winrt_sim::world().drain();
            host().flush();
            break;
        }
    }

    Variant call(const std::string& method, const engine_sim::Arguments& args) {
        GDExtensionCallError error{};
        const Variant result = host().call(object_, method, args, &error);
        require(error.error == GDEXTENSION_CALL_OK, "the engine refused a well-formed call");
        return result;
    }

    // Lets everything in flight finish: held operations released, the pool
    // and the worker run dry, until a round changes nothing.
    void rest() {
        auto& w = winrt_sim::world();
        w.hold_completions(false);
        bool rested = false;
        for (int round = 0; round < 200 && !rested; ++round) {
            w.release_all();
            const std::size_t calls = w.call_count();
            const std::size_t signals = seen_.signals;
            require(w.drain(), "platform pool stuck");
            barrier();
            rested = w.held().empty() && w.call_count() == calls && seen_.signals == signals;
        }
        require(rested, "the session never came to rest");
    }

    // Then every op id handed out must have had its one answer; then the
    // object goes.
    void finish() {
        auto& w = winrt_sim::world();
        rest();
        for (const auto op_id : issued_) require(seen_.answers[op_id] == 1, "an op id not answered exactly once");
        for (const auto& entry : seen_.answers) require(issued_.count(entry.first), "an answer to an op never issued");

        object_ = Variant();
        seen_.gone = true;
        require(vora::wait_for_closing(std::chrono::seconds(10)), "the teardown never ended");
        w.drain();
        host().flush();
        require(w.attached_handlers() == 0, "a platform handler outlived the object");
        require(w.orphaned_handlers() == 0, "a handler died attached");
        require(w.started_watchers() == 0, "a watcher outlived the object");
        require(w.apartments_open() == 0, "the worker never left its apartment");
        host().clear_errors();
        w.reset();  // the logs go with the input that made them
    }

    // Returns once the worker has run everything queued before it and its
    // signals have been delivered.
    void barrier() {
        seen_.barrier_seen = false;
        call("discover", {Variant(kBarrier)});
        while (!seen_.barrier_seen) {
            host().wait_for_deferred(std::chrono::seconds(30));
            require(host().flush() > 0 || seen_.barrier_seen, "the worker is stuck");
        }
    }

    FuzzedDataProvider& in_;
    Observed seen_;
    Variant object_;
    std::set<std::int64_t> issued_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Life(in).run();
    return 0;
}
