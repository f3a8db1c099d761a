#include "core/lifetimes.h"

#include <new>

#include "core/backend.h"

namespace vora::detail {

// Never destroyed: handlers the platform releases during the process's exit
// still count themselves out, and a thread of a library kept loaded may still
// run then. It lives in static storage, not on the heap, so that an unloaded
// library leaves nothing allocated.
Lifetimes& lifetimes() {
    alignas(Lifetimes) static unsigned char storage[sizeof(Lifetimes)];
    static Lifetimes* const instance = new (storage) Lifetimes();
    return *instance;
}

} // namespace vora::detail

namespace vora {

bool stop_all_backends(std::chrono::milliseconds limit) { return detail::lifetimes().stop_all(limit); }

bool wait_for_closing(std::chrono::milliseconds limit) { return detail::lifetimes().wait_for_closing(limit); }

} // namespace vora
