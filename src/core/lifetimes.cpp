#include "core/lifetimes.h"

#include <new>

#include "core/backend.h"

namespace vora::detail {

namespace {

// The thread that ends last leaves its handle for whoever comes next, and a
// host that drops its backends and never waits has nobody come: the end of
// the process (or of the library, when it is unloaded) joins what is left. A
// thread that has retired has only a few instructions still to run.
struct JoinAtExit {
    explicit JoinAtExit(Lifetimes& all) : all(all) {}
    JoinAtExit(const JoinAtExit&) = delete;
    JoinAtExit& operator=(const JoinAtExit&) = delete;
    ~JoinAtExit() { all.join_retired(); }
    Lifetimes& all;
};

} // namespace

// Never destroyed: handlers the platform releases during the process's exit
// still count themselves out, and a thread of a library kept loaded may still
// run then. It lives in static storage, not on the heap, so that an unloaded
// library leaves nothing allocated.
Lifetimes& lifetimes() {
    alignas(Lifetimes) static unsigned char storage[sizeof(Lifetimes)];
    static Lifetimes* const instance = new (storage) Lifetimes();
    // Made with the first backend, before any thread: statics made earlier,
    // the platform's among them, are destroyed after the join, so nothing a
    // thread used goes while it still runs.
    static const JoinAtExit join_at_exit(*instance);
    return *instance;
}

} // namespace vora::detail

namespace vora {

bool stop_all_backends(std::chrono::milliseconds limit) { return detail::lifetimes().stop_all(limit); }

bool wait_for_closing(std::chrono::milliseconds limit) { return detail::lifetimes().wait_for_closing(limit); }

} // namespace vora
