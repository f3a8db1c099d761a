#include "thread_gate.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> refusing{false};
std::atomic<std::uint64_t> starts{0};

using CreateThread = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

// The next definition in lookup order: libc's, or a sanitizer runtime's
// interceptor when one is loaded ahead of libc, so that it still sees every
// thread. A runtime linked into the program itself exports its interceptor
// under a name of its own.
CreateThread next_create_thread() {
    static const CreateThread next = [] {
        if (void *interceptor = dlsym(RTLD_DEFAULT, "__interceptor_pthread_create")) {
            return reinterpret_cast<CreateThread>(interceptor);
        }
        return reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
    }();
    return next;
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                              void *argument) noexcept {
    if (refusing.load()) return EAGAIN;
    starts.fetch_add(1);
    return next_create_thread()(thread, attributes, start, argument);
}

namespace thread_gate {

std::uint64_t started() { return starts.load(); }

Refusal::Refusal() { refusing.store(true); }

Refusal::~Refusal() { refusing.store(false); }

} // namespace thread_gate
