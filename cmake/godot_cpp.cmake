# The real engine binding for the shipping build: godot-cpp, fetched at a
# pinned commit and generated for the engine API 4.7, the oldest engine the
# extension loads in (the .gdextension file says the same).
#
# One build folder makes one library, for one GODOTCPP_TARGET: godot-cpp
# generates a single configuration per configure. Godot wants both,
# template_debug (editor and debug exports) and template_release (release
# exports), each under its own name, and the .gdextension file lists both.
#
# Provides vora_engine_godot, aliased vora::engine, and after the library target
# exists: the DLL lands in project/addons/vora_ble/bin/, the class reference is
# compiled into template_debug for the editor, and `cmake --install <build>
# --component vora_ble --prefix <project>` copies the addon into a Godot project.
#
# With VORA_PLATFORM=sim on Linux the same sources make the simulated flavour,
# which a real engine loads in tests: libvora_ble.linux.<target>.x86_64.so in
# the build folder, with the scriptable simulator (sim/godot/) registered
# beside VoraBle. It is never shipped and never installed.
#
# To build against another godot-cpp: -DVORA_GODOT_CPP_COMMIT=<commit>, or a
# local checkout with -DFETCHCONTENT_SOURCE_DIR_GODOT_CPP=<folder> (with
# -DGODOTCPP_CUSTOM_API_FILE=<extension_api.json> when it has no API files).

set(VORA_GODOT_CPP_REPOSITORY "https://github.com/godotengine/godot-cpp.git" CACHE STRING
    "Where godot-cpp is fetched from")
# "Update CMake API version to 4.7" on master, after the sync with 4.7-stable.
set(VORA_GODOT_CPP_COMMIT "8f419fdf4092aeb816774b250cd197c0707d1c15" CACHE STRING
    "godot-cpp commit the extension is built against")

# Options read by godot-cpp's own CMake.
include(${CMAKE_CURRENT_LIST_DIR}/godot_cpp_options.cmake)
# A godot-cpp build to link instead of building one here: a folder made by
# scripts/godot_cpp.sh (cmake/godot_cpp_build/), which the test builds
# against the same engine share.
set(VORA_GODOT_CPP_BUILD "" CACHE PATH "A shared godot-cpp build (scripts/godot_cpp.sh) to link instead of building one")

# The simulated flavour is loaded by a test engine only: it uses the
# system's C++ runtime, whose buffers outlive the library, so that a leak
# check at the engine's exit sees only what the library itself left behind.
if(VORA_PLATFORM STREQUAL "sim")
    set(GODOTCPP_USE_STATIC_CPP OFF CACHE BOOL "Link libgcc and libstdc++ statically" FORCE)
endif()

if(NOT GODOTCPP_API_VERSION STREQUAL "4.7")
    message(WARNING
        "vora: GODOTCPP_API_VERSION is ${GODOTCPP_API_VERSION}; the extension is made for "
        "4.7 and compatibility_minimum in project/addons/vora_ble/vora_ble.gdextension says 4.7")
endif()

# The name the .gdextension file gives this build's library: the Linux one
# of the BlueZ backend or of the simulated flavour, or the Windows one.
if(VORA_PLATFORM STREQUAL "sim" AND (WIN32 OR APPLE))
    message(FATAL_ERROR "vora: the simulated flavour against godot-cpp is built on Linux only")
endif()
if(VORA_PLATFORM STREQUAL "sim" OR VORA_PLATFORM STREQUAL "bluez")
    set(VORA_LIBRARY_NAME "vora_ble.linux.${GODOTCPP_TARGET}.x86_64")
    set(VORA_LIBRARY_SUFFIX .so)
else()
    set(VORA_LIBRARY_NAME "vora_ble.windows.${GODOTCPP_TARGET}.x86_64")
    set(VORA_LIBRARY_SUFFIX .dll)
endif()

add_library(vora_engine_godot INTERFACE)
add_library(vora::engine ALIAS vora_engine_godot)

set(_vora_addon_dir "${PROJECT_SOURCE_DIR}/project/addons/vora_ble")
# Where the shipped library lands. A build against another engine's API dump
# (for tests) puts it elsewhere, so that it never ends up in a package.
set(VORA_LIBRARY_DIR "${_vora_addon_dir}/bin" CACHE PATH "Folder the shipped library is built into")

if(VORA_CONFIGURE_ONLY)
    message(STATUS "vora: configure-only, godot-cpp ${VORA_GODOT_CPP_COMMIT} is not fetched")
    return()
endif()

if(VORA_GODOT_CPP_BUILD)
    if(NOT EXISTS "${VORA_GODOT_CPP_BUILD}/godot-cpp-build.cmake")
        message(FATAL_ERROR "vora: VORA_GODOT_CPP_BUILD='${VORA_GODOT_CPP_BUILD}' is no godot-cpp build "
            "made by scripts/godot_cpp.sh")
    endif()
    include("${VORA_GODOT_CPP_BUILD}/godot-cpp-build.cmake")
    if(NOT VORA_PREBUILT_GODOTCPP_TARGET STREQUAL GODOTCPP_TARGET)
        message(FATAL_ERROR "vora: the godot-cpp build in ${VORA_GODOT_CPP_BUILD} is for "
            "${VORA_PREBUILT_GODOTCPP_TARGET}, this build for ${GODOTCPP_TARGET}")
    endif()
    set(godot_cpp_SOURCE_DIR "${VORA_PREBUILT_GODOT_CPP_SOURCE}")
    set(godot-cpp_SOURCE_DIR "${VORA_PREBUILT_GODOT_CPP_SOURCE}")
    target_link_libraries(vora_engine_godot INTERFACE vora_prebuilt::godot-cpp)
    # The shared build leaves the C++ runtime to its users (see
    # godot_cpp_build/): linked statically, as godot-cpp does by default,
    # except for the simulated flavour.
    if(NOT VORA_PLATFORM STREQUAL "sim")
        target_link_options(vora_engine_godot INTERFACE -static-libgcc -static-libstdc++)
    endif()
else()
    include(FetchContent)
    # Fetching needs the network: say so, and how to build without it, rather
    # than leave it to git's words. A build folder that fetched once has its copy.
    if(NOT FETCHCONTENT_SOURCE_DIR_GODOT_CPP AND NOT EXISTS "${FETCHCONTENT_BASE_DIR}/godot_cpp-src/.git")
        find_package(Git QUIET)
        if(NOT GIT_EXECUTABLE)
            message(FATAL_ERROR "vora: fetching godot-cpp needs git, which is not installed (apt-get install git); "
                "or build offline with -DFETCHCONTENT_SOURCE_DIR_GODOT_CPP=<godot-cpp checkout> (docs/building-windows.md, Offline)")
        else()
            execute_process(
                COMMAND ${CMAKE_COMMAND} -E env GIT_TERMINAL_PROMPT=0
                        "${GIT_EXECUTABLE}" ls-remote "${VORA_GODOT_CPP_REPOSITORY}" HEAD
                RESULT_VARIABLE _vora_reached OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
            if(NOT _vora_reached EQUAL 0)
                message(FATAL_ERROR "vora: can't reach ${VORA_GODOT_CPP_REPOSITORY} to fetch godot-cpp (no network?); "
                    "build offline with -DFETCHCONTENT_SOURCE_DIR_GODOT_CPP=<godot-cpp checkout> (docs/building-windows.md, Offline)")
            endif()
        endif()
    endif()
    # A full clone: a shallow one cannot check out a commit by its hash.
    FetchContent_Declare(godot_cpp
        GIT_REPOSITORY "${VORA_GODOT_CPP_REPOSITORY}"
        GIT_TAG "${VORA_GODOT_CPP_COMMIT}"
        GIT_SHALLOW FALSE
        GIT_PROGRESS TRUE)
    FetchContent_MakeAvailable(godot_cpp)
    target_link_libraries(vora_engine_godot INTERFACE godot::cpp)
endif()

# The class reference, for the editor; release templates never read it.
# target_doc_sources generates the source, adds it to the library and makes
# the library wait for it. Its rule runs Python by the Python3_EXECUTABLE of
# the directory that calls it, which is this one, not godot-cpp's, where
# godot-cpp found Python: without finding it here the rule has no command
# and the build stops at the missing gen/doc_source.cpp.
function(_vora_add_class_reference)
    if(NOT GODOTCPP_TARGET STREQUAL "template_debug")
        return()
    endif()
    if(NOT COMMAND target_doc_sources)
        list(APPEND CMAKE_MODULE_PATH "${godot_cpp_SOURCE_DIR}/cmake")
        include(GodotCPPModule OPTIONAL)
    endif()
    if(COMMAND target_doc_sources)
        find_package(Python3 3.4 REQUIRED COMPONENTS Interpreter)
        file(GLOB doc_xml CONFIGURE_DEPENDS "${_vora_addon_dir}/doc_classes/*.xml")
        target_doc_sources(vora_ble "${doc_xml}")
    else()
        message(STATUS "vora: this godot-cpp has no target_doc_sources; the editor shows no class reference")
    endif()
endfunction()

# What the library was built for, as text inside it (cmake/build_marker.cpp).
function(_vora_add_build_marker)
    target_sources(vora_ble PRIVATE "${PROJECT_SOURCE_DIR}/cmake/build_marker.cpp")
    target_compile_definitions(vora_ble PRIVATE VORA_MARKER_PLATFORM="${VORA_PLATFORM}")
endfunction()

# The simulated flavour: the library stays in the build folder, where the
# engine tests give it to the engine, and carries the simulator class.
function(_vora_finish_simulated_library)
    set_target_properties(vora_ble PROPERTIES LIBRARY_OUTPUT_DIRECTORY "$<1:${PROJECT_BINARY_DIR}>")
    file(GLOB simulator_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/sim/godot/*.cpp")
    target_sources(vora_ble PRIVATE ${simulator_sources})
    target_include_directories(vora_ble PRIVATE "${PROJECT_SOURCE_DIR}/sim/godot")
    target_compile_definitions(vora_ble PRIVATE VORA_SIMULATOR=1)
    _vora_add_build_marker()
    _vora_add_class_reference()
endfunction()

# Runs at the end of the top-level CMakeLists, once src/ has defined vora_ble.
function(_vora_finish_shipped_library)
    # The linker's side files stay in the build folder, out of the addon.
    set_target_properties(vora_ble PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY "$<1:${VORA_LIBRARY_DIR}>"
        LIBRARY_OUTPUT_DIRECTORY "$<1:${VORA_LIBRARY_DIR}>"
        PDB_OUTPUT_DIRECTORY "$<1:${PROJECT_BINARY_DIR}/pdb>"
        ARCHIVE_OUTPUT_DIRECTORY "$<1:${PROJECT_BINARY_DIR}/lib>")

    _vora_add_build_marker()
    _vora_add_class_reference()

    # The addon as a Godot project wants it: the library this build made,
    # nothing left over from other builds. A component of its own, because
    # godot-cpp installs its headers and library too, which a game project
    # has no use for.
    install(DIRECTORY "${_vora_addon_dir}" DESTINATION addons COMPONENT vora_ble
        PATTERN "*.dll" EXCLUDE
        PATTERN "*.so" EXCLUDE
        PATTERN "*.pdb" EXCLUDE
        PATTERN "*.ilk" EXCLUDE
        PATTERN ".gitkeep" EXCLUDE)
    install(FILES "$<TARGET_FILE:vora_ble>" DESTINATION addons/vora_ble/bin COMPONENT vora_ble)
    install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION addons/vora_ble COMPONENT vora_ble)
endfunction()
if(VORA_PLATFORM STREQUAL "sim")
    cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _vora_finish_simulated_library)
else()
    cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _vora_finish_shipped_library)
endif()
