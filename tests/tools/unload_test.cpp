// The engine ends the scene level and unloads the extension while platform
// calls are still under way: a session's Close() hangs in a background
// teardown and a connect that cannot be cancelled is still in flight. What
// still runs once the platform lets go must find the library's code mapped.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include <engine_sim/host.h>
#include <godot_cpp/variant/variant.hpp>
#include <winrt_sim/world.h>

namespace {

using namespace std::chrono_literals;

const std::string library_path = VORA_BLE_SHARED_SIM_LIBRARY;

constexpr std::uint64_t kConnected = 0xA1B2C3D4E5F6;
constexpr std::uint64_t kConnecting = 0x112233445566;
const char* const kLookup = "BluetoothLEDevice.FromBluetoothAddressAsync";

bool loaded() {
    void* handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

TEST(Unload, CodeThatStillRunsAfterTheUnloadFindsTheLibraryKeptLoaded) {
    auto& w = winrt_sim::world();
    w.reset();
    for (auto address : {kConnected, kConnecting}) {
        auto p = w.add_peripheral(address);
        p.known(true);
        p.add_service(winrt_sim::uuid16(0x180D)).add_characteristic(winrt_sim::uuid16(0x2A37), winrt_sim::Props::Read);
    }

    void* handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto entry = reinterpret_cast<GDExtensionInitializationFunction>(dlsym(handle, "vora_ble_library_init"));
    ASSERT_NE(entry, nullptr);
    {
        engine_sim::Host host;
        ASSERT_TRUE(host.load(entry));
        host.initialize_all();
        godot::Variant dropped = host.instantiate("VoraBle");
        godot::Variant kept = host.instantiate("VoraBle");  // still referenced at exit
        bool up = false;
        ASSERT_EQ(host.connect(dropped, "connection_changed", [&](const engine_sim::Arguments& args) {
            up = args.at(1) == godot::Variant(true);
        }), godot::OK);
        host.call(dropped, "connect_device", {godot::Variant(winrt_sim::address_text(kConnected).c_str())});
        ASSERT_TRUE(w.wait_until([&] {
            host.flush();
            return up;
        })) << "the first device never connected";

        host.call(kept, "request_permission");
        ASSERT_TRUE(w.wait_until([&] { return host.call(kept, "get_state") == godot::Variant(2); }))
            << "the second object's adapter never became ready";

        w.block_calls("GattSession.Close");
        w.hold_completions(true);
        w.ignore_cancel(kLookup, true);
        host.call(kept, "connect_device", {godot::Variant(winrt_sim::address_text(kConnecting).c_str())});
        ASSERT_TRUE(w.wait_until([&] {
            for (const auto& op : w.held())
                if (op.site == kLookup) return true;
            return false;
        })) << "the second connect never started";

        dropped = godot::Variant();
        ASSERT_TRUE(w.wait_until([&] { return w.blocked_calls() == 1; })) << "the session was never closed";
        host.deinitialize_all();
        kept = godot::Variant();
        EXPECT_EQ(host.live_objects(), 0u);
    }
    dlclose(handle);
    EXPECT_TRUE(loaded()) << "the library was unloaded while its code can still run";
    bool lookup_cancelled = false;
    for (const auto& op : w.cancelled()) lookup_cancelled |= op.site == kLookup;
    EXPECT_TRUE(lookup_cancelled) << "the exit did not stop the object still referenced";

    // The platform lets go: the teardown resumes and the connect ends.
    w.unblock_calls("GattSession.Close");
    const auto held = w.held();
    ASSERT_EQ(held.size(), 1u) << "only the connect may ignore the cancel";
    ASSERT_EQ(held[0].site, kLookup);
    ASSERT_TRUE(w.release(held[0].id));
    ASSERT_TRUE(w.wait_until([&] {
        return w.peripheral(kConnected).device_closes() == 1 && w.apartments_open() == 0 && w.blocked_calls() == 0;
    })) << "the teardown never ended";
    ASSERT_TRUE(w.drain());
    EXPECT_TRUE(w.peripheral(kConnected).sessions().at(0).closed);
    EXPECT_EQ(w.attached_handlers(), 0);

    // The library, still loaded, serves the engine again; its next exit
    // finds everything over and joins the threads the first one left.
    void* again = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(again, nullptr) << dlerror();
    {
        engine_sim::Host host;
        ASSERT_TRUE(host.load(reinterpret_cast<GDExtensionInitializationFunction>(dlsym(again, "vora_ble_library_init"))));
        host.initialize_all();
        host.deinitialize_all();
    }
    dlclose(again);
    w.reset();
}

} // namespace
