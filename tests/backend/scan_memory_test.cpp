// What the advertisement cache costs: it remembers the 10,000 addresses heard
// most recently, so its size per device times that bound is the most a
// crowded room (or a neighbour cycling random addresses) can make the
// backend hold.
//
// Measured as the heap the backend gives back when it is destroyed after
// hearing ten times as many distinct addresses; the sink records nothing
// meanwhile, since the scan's filter matches none of them. The figures are
// printed and kept as test properties.
#include <malloc.h>

#include "fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORA_SANITIZED 1
#endif
#endif

namespace vora_test {
namespace {

using winrt_sim::Advertisement;

using ScanMemoryTest = BackendTest;

TEST_F(ScanMemoryTest, CacheCostPerDeviceStaysSmall) {
#ifdef VORA_SANITIZED
    GTEST_SKIP() << "sanitizers replace the allocator whose figures this reads";
#else
    constexpr std::size_t devices = 100000;
    constexpr std::size_t remembered = 10000;
    struct Row {
        const char* name;
        Advertisement advertisement;
    };
    const Row rows[] = {
        {"bare", Advertisement{}},
        {"typical",
         Advertisement{}
             .with_name(u"Sensor 42")
             .with_services({winrt_sim::uuid16(0x181A)})
             .with_manufacturer(0x0059, {1, 2, 3, 4, 5, 6})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        scan({"180d"});
        auto advertisement = row.advertisement;
        for (std::size_t i = 0; i < devices; ++i) {
            advertisement.address = 0x100000000000ull + i;
            world().advertise(advertisement);
        }
        sync();
        ASSERT_TRUE(found().empty());

        const auto held = mallinfo2().uordblks;
        backend.reset();
        ASSERT_TRUE(vora::wait_for_closing(10s)) << "the teardown never ended";
        const auto freed = held - mallinfo2().uordblks;
        const double per_device = static_cast<double>(freed) / remembered;
        std::printf("seen_devices, %s advertisement: %zu bytes after %zu addresses, %.0f bytes for each of the %zu "
                    "remembered\n",
                    row.name, freed, devices, per_device, remembered);
        RecordProperty(std::string(row.name) + "_bytes_per_device", static_cast<int>(per_device));
        // Far above what a record needs, far below what a copy per report or a
        // leak per advertisement would cost.
        EXPECT_LT(per_device, 1024.0);
        EXPECT_GT(per_device, 0.0);
    }
#endif
}

} // namespace
} // namespace vora_test
