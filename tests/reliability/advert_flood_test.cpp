// Hostile radio input: a flood of advertisements from addresses that never
// repeat, as phones and trackers rotating their random addresses produce in
// a crowded room, or as someone could produce on purpose. The library keeps
// what it learned about every address for its whole life, so the flood
// shows what that cache costs per address. The figure is printed (and kept
// as a test property), not asserted: it is for the README and for deciding
// about the cache's lifetime later.
//
// What is asserted: the flood reaches the worker and is digested, a connect
// that waits for its device to advertise still goes through after it, and
// the memory is given back when the object goes.
//
// No scan runs: the watcher is kept running by that waiting connect alone,
// so nothing is reported and the cache is the only thing that grows.
//   VORA_FLOOD=<addresses> sets the flood's size (100,000 unless set).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "session.h"

namespace vora_reliability {
namespace {

std::size_t heap_in_use() { return mallinfo2().uordblks; }

TEST(AdvertisementFlood, CacheOfRotatingAddressesIsDigestedAndGivenBack) {
    const char* size = std::getenv("VORA_FLOOD");
    // Sanitizers make every advertisement many times dearer and replace the
    // allocator whose figures are read here; they still check the rest.
    const std::size_t addresses = size && *size ? std::strtoull(size, nullptr, 10) : sanitized() ? 20000 : 100000;
    auto& w = winrt_sim::world();
    Engine engine;
    Scene scene;
    auto session = std::make_unique<Session>(engine);
    session->request_permission();
    session->connect(Scene::stranger_id);  // unknown to the system: waits for an advertisement
    ASSERT_TRUE(session->settle());
    ASSERT_EQ(w.started_watchers(), 1u) << "the waiting connect did not start the watcher";
    const std::size_t before = heap_in_use();

    // What a phone's continuity beacon looks like: a random address, no
    // name, a short manufacturer section.
    std::mt19937_64 random(2024);
    winrt_sim::Advertisement packet{0};
    packet.second->address_type = winrt_sim::BluetoothAddressType::Random;
    packet.type = winrt_sim::AdvertisementType::NonConnectableUndirected;
    packet.with_manufacturer(0x004C, {0x10, 0x05, 0x01, 0x18, 0x44, 0x7A, 0x2C, 0x3E});
    for (std::size_t i = 0; i < addresses; ++i) {
        // Static random addresses have their two top bits set.
        packet.address = (random() & 0x3FFFFFFFFFFFull) | 0xC00000000000ull;
        packet.manufacturer_data[0].data[4] = static_cast<std::uint8_t>(i);
        ASSERT_EQ(w.advertise(packet), 1u) << "the watcher went away during the flood";
    }
    ASSERT_TRUE(session->settle()) << "the worker never digested the flood";
    const std::size_t held = heap_in_use();

    w.advertise(winrt_sim::Advertisement{Scene::kStranger});
    ASSERT_TRUE(session->settle());
    bool connected = false;
    for (const auto& s : session->signals())
        connected |= s.name == "connection_changed" && s.id == Scene::stranger_id && s.flag;
    EXPECT_TRUE(connected) << "the waiting connect did not survive the flood\n" << session->transcript();
    for (const auto& s : session->signals())
        EXPECT_NE(s.name, "device_found") << "a report without a scan: " << s.str();

    session->destroy();
    const std::size_t without_object = heap_in_use();
    session.reset();
    w.reset();  // the world's own record of the calls goes too
    const std::size_t at_end = heap_in_use();

    if (!sanitized()) {
        const double per_address =
            (static_cast<double>(held) - static_cast<double>(without_object)) / static_cast<double>(addresses);
        std::printf("advertisement flood: %zu distinct addresses, the object held %.1f MB for them, "
                    "%.0f bytes per address\n",
                    addresses, per_address * static_cast<double>(addresses) / 1e6, per_address);
        ::testing::Test::RecordProperty("bytes_per_address", static_cast<int>(per_address));
        // Everything the flood added comes back once the object and the
        // world's records are gone; a little slack for allocator caches.
        EXPECT_LE(at_end, before + (held - before) / 100 + (1u << 20));
    }
}

} // namespace
} // namespace vora_reliability
