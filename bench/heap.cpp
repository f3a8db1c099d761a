// Counts what operator new hands out and delete takes back, by the size the
// allocator really reserves, so a figure includes its rounding as a real
// heap would.
#include "heap.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace vora_bench {

namespace {

// One balance per thread (threads beyond the slots share), summed on
// reading: a single shared counter would bounce between the cores of every
// producer and consumer and slow the very paths being measured.
struct alignas(64) Slot {
    std::atomic<std::int64_t> bytes{0};
};
constexpr unsigned slot_count = 64;
Slot slots[slot_count];
std::atomic<unsigned> next_slot{0};
std::atomic<bool> counting{false};

std::atomic<std::int64_t>& balance() {
    thread_local Slot* mine = &slots[next_slot.fetch_add(1, std::memory_order_relaxed) % slot_count];
    return mine->bytes;
}

void* counted(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    if (counting.load(std::memory_order_relaxed))
        balance().fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
    return block;
}

void released(void* block) noexcept {
    if (!block) return;
    if (counting.load(std::memory_order_relaxed))
        balance().fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
    std::free(block);
}

} // namespace

HeapCounting::HeapCounting() { counting.store(true, std::memory_order_relaxed); }
HeapCounting::~HeapCounting() { counting.store(false, std::memory_order_relaxed); }

std::int64_t live_heap_bytes() {
    std::int64_t total = 0;
    for (const auto& slot : slots) total += slot.bytes.load();
    return total;
}

} // namespace vora_bench

void* operator new(std::size_t size) { return vora_bench::counted(size); }
void* operator new[](std::size_t size) { return vora_bench::counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return vora_bench::counted(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { vora_bench::released(block); }
void operator delete[](void* block) noexcept { vora_bench::released(block); }
void operator delete(void* block, std::size_t) noexcept { vora_bench::released(block); }
void operator delete[](void* block, std::size_t) noexcept { vora_bench::released(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { vora_bench::released(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { vora_bench::released(block); }
