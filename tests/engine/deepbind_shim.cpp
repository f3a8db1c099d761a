// Preloaded in front of the AddressSanitizer runtime when the engine loads
// a sanitized extension: the engine opens extensions with RTLD_DEEPBIND,
// which the runtime refuses, so the flag is cleared before the call goes on.
#include <dlfcn.h>

extern "C" void *dlopen(const char *file, int mode) {
    using Open = void *(*)(const char *, int);
    static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    return next(file, mode & ~RTLD_DEEPBIND);
}
