// Hostile radio input: a flood of advertisements from addresses that never
// repeat, as phones and trackers rotating their random addresses produce in
// a crowded room, or as someone could produce on purpose. The library
// remembers at most 10,000 addresses, forgetting the one heard least
// recently, so once the cache is full the flood must not grow the heap: the
// figures (the cache's size, and what the second half of the flood added)
// are printed and kept as test properties.
//
// What is asserted: the flood reaches the worker and is digested, the heap
// stays flat over its second half, a connect that waits for its device to
// advertise still goes through after it, and the memory is given back when
// the object goes.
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
    packet.second.address_type = winrt_sim::BluetoothAddressType::Random;
    packet.type = winrt_sim::AdvertisementType::NonConnectableUndirected;
    packet.with_manufacturer(0x004C, {0x10, 0x05, 0x01, 0x18, 0x44, 0x7A, 0x2C, 0x3E});
    std::size_t halfway = 0;
    for (std::size_t i = 0; i < addresses; ++i) {
        // Static random addresses have their two top bits set.
        packet.address = (random() & 0x3FFFFFFFFFFFull) | 0xC00000000000ull;
        packet.manufacturer_data[0].data[4] = static_cast<std::uint8_t>(i);
        ASSERT_EQ(w.advertise(packet), 1u) << "the watcher went away during the flood";
        if (i + 1 == addresses / 2) {
            ASSERT_TRUE(session->settle()) << "the worker never digested the first half of the flood";
            halfway = heap_in_use();
        }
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
        const double cache = static_cast<double>(held) - static_cast<double>(without_object);
        const double second_half = static_cast<double>(held) - static_cast<double>(halfway);
        std::printf("advertisement flood: %zu distinct addresses, the object held %.1f MB for them at the end "
                    "(%.0f bytes for each of the 10,000 it remembers); the second half of the flood added %.0f bytes\n",
                    addresses, cache / 1e6, cache / 10000, second_half);
        ::testing::Test::RecordProperty("cache_bytes", static_cast<int>(cache));
        ::testing::Test::RecordProperty("second_half_bytes", static_cast<int>(second_half));
        // Flat once full: the second half replaces entries and adds none; a
        // little slack for allocator caches.
        EXPECT_LT(second_half, static_cast<double>(1u << 20)) << "the cache still grows with the flood";
        // Everything the flood added comes back once the object and the
        // world's records are gone; a little slack for allocator caches.
        EXPECT_LE(at_end, before + (held - before) / 100 + (1u << 20));
    }
}

} // namespace
} // namespace vora_reliability
