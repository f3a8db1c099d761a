// Heap bytes in use by the whole program, counted by this binary's own
// operator new and delete.
#pragma once

#include <cstdint>

namespace vora_bench {

std::int64_t live_heap_bytes();

} // namespace vora_bench
