// A seam in the test program itself: it defines pthread_create, which the
// standard library's std::thread resolves to, and forwards to the next
// definition unless a test refuses thread creation.
#pragma once

#include <cstdint>

namespace thread_gate {

// Threads created through pthread_create since the program started.
std::uint64_t started();

// While one exists, pthread_create fails with EAGAIN, as on a system that has
// run out of threads.
class Refusal {
public:
    Refusal();
    ~Refusal();
    Refusal(const Refusal &) = delete;
    Refusal &operator=(const Refusal &) = delete;
};

} // namespace thread_gate
