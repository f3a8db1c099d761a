// Opening a built extension library, as the engine does when a project
// names it in its .gdextension file.
#include <engine_sim/host.h>

#include <dlfcn.h>

namespace engine_sim {

Library::Library(const std::string &path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) error_ = dlerror();
}

Library::~Library() {
    if (handle_) dlclose(handle_);
}

GDExtensionInitializationFunction Library::entry(const std::string &symbol) const {
    if (!handle_) return nullptr;
    return reinterpret_cast<GDExtensionInitializationFunction>(dlsym(handle_, symbol.c_str()));
}

} // namespace engine_sim
