// One line of text inside the library that says what it was built for, so
// that scripts/package.sh can refuse a library that would not load where the
// .gdextension file says it does. It is read from the file, never called.
//
//   vora_ble build: api <major>.<minor> target <template_debug|template_release> platform <winrt|bluez|sim>
//
// The API is the one godot-cpp's bindings were generated from (the oldest
// engine the library loads in), the target the one godot-cpp compiled
// (DEBUG_ENABLED is what makes a debug template).
#include <godot_cpp/core/version.hpp>

#define VORA_MARKER_TEXT(value) #value
#define VORA_MARKER_VALUE(value) VORA_MARKER_TEXT(value)

#ifdef DEBUG_ENABLED
#define VORA_MARKER_TARGET "template_debug"
#else
#define VORA_MARKER_TARGET "template_release"
#endif

// Nothing refers to the text, so the linker must be told to keep it.
#if defined(_MSC_VER)
#pragma comment(linker, "/include:vora_ble_build")
#define VORA_MARKER_KEEP
#else
#define VORA_MARKER_KEEP __attribute__((used))
#endif

extern "C" {
VORA_MARKER_KEEP extern const char vora_ble_build[] =
    "vora_ble build: api " VORA_MARKER_VALUE(GODOT_VERSION_MAJOR) "." VORA_MARKER_VALUE(GODOT_VERSION_MINOR)
    " target " VORA_MARKER_TARGET " platform " VORA_MARKER_PLATFORM;
}
