// The engine as a script meets it: the library loaded through its entry,
// VoraBle objects made by name, every signal connected to a log, and the
// main thread's deferred queue run on request. The radio world starts fresh.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <engine_sim/host.h>
#include <godot_cpp/classes/object.hpp>
#include <winrt_sim/world.h>

extern "C" GDExtensionBool vora_ble_library_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                 GDExtensionClassLibraryPtr p_library,
                                                 GDExtensionInitialization *r_initialization);

namespace script_test {

using engine_sim::Arguments;
using godot::Variant;

inline std::string text(const Variant &value) {
    const godot::CharString bytes = static_cast<godot::String>(value).utf8();
    return std::string(bytes.get_data(), static_cast<size_t>(bytes.length()));
}

inline uint64_t id_of(const Variant &object) { return static_cast<godot::Object *>(object)->get_instance_id(); }

// One signal as a handler saw it.
struct Emission {
    uint64_t object = 0;
    std::string signal;
    Arguments args;
    std::thread::id thread;
};

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        winrt_sim::world().reset();
        ASSERT_TRUE(host.load(&vora_ble_library_init));
        host.initialize_all();
    }

    void TearDown() override {
        EXPECT_EQ(host.live_objects(), 0u) << "every object is released by the end of a test";
        std::string errors;
        for (const auto &e : host.errors()) errors += e + "\n";
        EXPECT_TRUE(errors.empty()) << "the engine reported:\n" << errors;
        std::string late;
        for (const auto &call : host.late_deferred_calls()) {
            late += call.method + "(" + call.first_argument + ") on " + std::to_string(call.object_id) + "\n";
        }
        EXPECT_TRUE(late.empty()) << "queued for objects already being freed:\n" << late;
    }

    // A new VoraBle with every one of its signals logged.
    Variant make_ble() {
        Variant ble = host.instantiate("VoraBle");
        const uint64_t object = id_of(ble);
        for (const auto &signal : host.find_class("VoraBle")->signals) {
            const std::string name = signal.name;
            EXPECT_EQ(host.connect(ble, name,
                                   [this, object, name](const Arguments &args) {
                                       log.push_back({object, name, args, std::this_thread::get_id()});
                                   }),
                      godot::OK);
        }
        return ble;
    }

    Variant call(const Variant &object, const std::string &method, const Arguments &args = {}) {
        GDExtensionCallError error{};
        Variant result = host.call(object, method, args, &error);
        EXPECT_EQ(error.error, GDEXTENSION_CALL_OK) << method;
        return result;
    }

    // Runs the deferred queue as frames would until `done` holds; false only
    // when nothing satisfied it within the bound.
    bool flush_until(const std::function<bool()> &done,
                     std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            host.flush();
            if (done()) return true;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            host.wait_for_deferred(std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                   std::chrono::milliseconds(1));
        }
    }

    std::vector<Emission> of(const std::string &signal) const {
        std::vector<Emission> out;
        for (const auto &e : log) {
            if (e.signal == signal) out.push_back(e);
        }
        return out;
    }

    bool flush_until_count(const std::string &signal, size_t count) {
        return flush_until([&] { return of(signal).size() >= count; });
    }

    engine_sim::Host host;
    std::vector<Emission> log;
};

} // namespace script_test
