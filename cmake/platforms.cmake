# Brings in the two platforms: the stand-ins under sim/, or the real ones.
# Each provides an INTERFACE or library target the sources link against:
#   vora::engine  — godot-cpp, or the engine stand-in
#   vora::winrt   — C++/WinRT with windowsapp, or the Windows Runtime stand-in
#   vora::bluez   — sd-bus from libsystemd, for the BlueZ backend

if(NOT VORA_PLATFORM STREQUAL "sim" OR NOT VORA_ENGINE STREQUAL "sim")
    # Lets a machine without the Windows SDK and without network check what the
    # real build would compile: nothing is looked for or fetched, and the
    # sources of each library are listed at the end of the configure step.
    option(VORA_CONFIGURE_ONLY "Configure the real-platform build without the SDKs and list its sources" OFF)
endif()

if(VORA_PLATFORM STREQUAL "sim")
    add_subdirectory(${PROJECT_SOURCE_DIR}/sim/winrt ${PROJECT_BINARY_DIR}/sim/winrt)
    add_library(vora::winrt ALIAS winrt_sim)
elseif(VORA_PLATFORM STREQUAL "bluez")
    # sd-bus: every systemd system has libsystemd.so.0, the Steam Deck's
    # SteamOS among them, so the library needs nothing installed beside it.
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(VORA_LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd>=239)
    add_library(vora_bluez_platform INTERFACE)
    target_link_libraries(vora_bluez_platform INTERFACE PkgConfig::VORA_LIBSYSTEMD)
    add_library(vora::bluez ALIAS vora_bluez_platform)
else()
    include(${PROJECT_SOURCE_DIR}/cmake/winrt.cmake)
endif()

if(VORA_ENGINE STREQUAL "sim")
    add_subdirectory(${PROJECT_SOURCE_DIR}/sim/engine ${PROJECT_BINARY_DIR}/sim/engine)
    add_library(vora::engine ALIAS engine_sim)
    # The library the tests load; it is never shipped.
    set(VORA_LIBRARY_NAME vora_ble.linux.x86_64)
    set(VORA_LIBRARY_SUFFIX .so)
else()
    include(${PROJECT_SOURCE_DIR}/cmake/godot_cpp.cmake)
endif()

if(VORA_CONFIGURE_ONLY)
    function(_vora_list_sources)
        foreach(target vora_core vora_backend vora_script vora_ble)
            get_target_property(sources ${target} SOURCES)
            if(NOT sources)
                set(sources "")
            endif()
            get_target_property(dir ${target} SOURCE_DIR)
            set(relative "")
            foreach(source IN LISTS sources)
                if(NOT IS_ABSOLUTE "${source}")
                    set(source "${dir}/${source}")
                endif()
                file(RELATIVE_PATH source "${PROJECT_SOURCE_DIR}" "${source}")
                list(APPEND relative "${source}")
            endforeach()
            list(SORT relative)
            message(STATUS "vora sources ${target}: ${relative}")
        endforeach()
        get_target_property(prefix vora_ble PREFIX)
        get_target_property(name vora_ble OUTPUT_NAME)
        get_target_property(suffix vora_ble SUFFIX)
        message(STATUS "vora library: ${prefix}${name}${suffix}")
    endfunction()
    cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _vora_list_sources)
endif()
