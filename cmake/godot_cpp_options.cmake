# The options godot-cpp's own CMake reads, as the extension wants them. Both
# the build that makes godot-cpp inside the extension's configure
# (godot_cpp.cmake) and the one shared by the test builds
# (godot_cpp_build/) include this file, so they make the same library.

set(GODOTCPP_API_VERSION "4.7" CACHE STRING "Engine API the bindings are generated for")
set(GODOTCPP_TARGET "template_debug" CACHE STRING
    "template_debug (editor and debug exports) or template_release (release exports)")
set_property(CACHE GODOTCPP_TARGET PROPERTY STRINGS template_debug template_release)
# ON would define _HAS_EXCEPTIONS=0 for everything linking godot-cpp, and
# C++/WinRT reports every platform failure by exception.
set(GODOTCPP_DISABLE_EXCEPTIONS OFF CACHE BOOL "Must stay OFF: C++/WinRT needs exceptions" FORCE)
# Its headers as system headers: otherwise each of our files gets hundreds of
# unused-parameter warnings from them.
set(GODOTCPP_SYSTEM_HEADERS ON CACHE BOOL "godot-cpp's headers are included as system headers")

if(NOT GODOTCPP_TARGET MATCHES "^template_(debug|release)$")
    message(FATAL_ERROR
        "vora: GODOTCPP_TARGET must be template_debug or template_release, not '${GODOTCPP_TARGET}': "
        "the .gdextension file lists one library for each")
endif()
