// Heap bytes in use by the whole program, counted by this binary's own
// operator new and delete.
#pragma once

#include <cstdint>

namespace vora_bench {

// Counting costs every allocation a lookup of its size, so it is on only
// while a memory benchmark holds one of these: the figures of every other
// benchmark stay free of it. Only differences between readings taken while
// it is held mean anything; blocks that change hands across the switch make
// the absolute balance drift.
class HeapCounting {
public:
    HeapCounting();
    ~HeapCounting();
    HeapCounting(const HeapCounting&) = delete;
    HeapCounting& operator=(const HeapCounting&) = delete;
};

std::int64_t live_heap_bytes();

} // namespace vora_bench
