# The real Windows Runtime for the shipping build: the C++/WinRT projection
# headers that the Windows SDK carries under Include/<version>/cppwinrt, and
# windowsapp.lib, the umbrella import library for every Windows Runtime and COM
# entry point the backend calls (activation, CoInitializeEx, FormatMessageW).
#
# Provides vora_winrt_platform, aliased vora::winrt.

set(VORA_CPPWINRT_INCLUDE_DIR "" CACHE PATH
    "Folder that holds winrt/base.h; empty looks for the newest Windows SDK that has one")

add_library(vora_winrt_platform INTERFACE)
add_library(vora::winrt ALIAS vora_winrt_platform)

if(VORA_CONFIGURE_ONLY)
    message(STATUS "vora: configure-only, the Windows SDK is not looked for")
    return()
endif()

# Candidate folders, best first: what the user named, the SDK that the Visual
# Studio generator or the developer prompt selected, then every installed SDK,
# newest first.
function(_vora_cppwinrt_candidates out)
    if(VORA_CPPWINRT_INCLUDE_DIR)
        set(${out} "${VORA_CPPWINRT_INCLUDE_DIR}" PARENT_SCOPE)
        return()
    endif()

    set(roots "")
    if(CMAKE_WINDOWS_KITS_10_DIR)
        list(APPEND roots "${CMAKE_WINDOWS_KITS_10_DIR}")
    endif()
    if(DEFINED ENV{WindowsSdkDir})
        file(TO_CMAKE_PATH "$ENV{WindowsSdkDir}" sdk_dir)
        list(APPEND roots "${sdk_dir}")
    endif()
    set(pf86 "ProgramFiles(x86)")
    if(DEFINED ENV{${pf86}})
        file(TO_CMAKE_PATH "$ENV{${pf86}}/Windows Kits/10" kits)
        list(APPEND roots "${kits}")
    endif()
    list(APPEND roots "C:/Program Files (x86)/Windows Kits/10")
    list(REMOVE_DUPLICATES roots)

    set(preferred "")
    if(CMAKE_VS_WINDOWS_TARGET_PLATFORM_VERSION)
        list(APPEND preferred "${CMAKE_VS_WINDOWS_TARGET_PLATFORM_VERSION}")
    endif()
    if(DEFINED ENV{WindowsSDKVersion})
        string(REGEX REPLACE "[\\\\/]+$" "" prompt_version "$ENV{WindowsSDKVersion}")
        list(APPEND preferred "${prompt_version}")
    endif()

    set(found "")
    foreach(root IN LISTS roots)
        foreach(version IN LISTS preferred)
            list(APPEND found "${root}/Include/${version}/cppwinrt")
        endforeach()
        file(GLOB installed LIST_DIRECTORIES true RELATIVE "${root}/Include" "${root}/Include/10.*")
        list(SORT installed COMPARE NATURAL ORDER DESCENDING)
        foreach(version IN LISTS installed)
            list(APPEND found "${root}/Include/${version}/cppwinrt")
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES found)
    set(${out} "${found}" PARENT_SCOPE)
endfunction()

_vora_cppwinrt_candidates(_vora_cppwinrt_dirs)
set(_vora_cppwinrt_dir "")
foreach(dir IN LISTS _vora_cppwinrt_dirs)
    if(EXISTS "${dir}/winrt/base.h")
        set(_vora_cppwinrt_dir "${dir}")
        break()
    endif()
endforeach()

if(NOT _vora_cppwinrt_dir)
    if(_vora_cppwinrt_dirs)
        list(JOIN _vora_cppwinrt_dirs "\n    " _vora_searched)
    else()
        set(_vora_searched "C:/Program Files (x86)/Windows Kits/10/Include/<version>/cppwinrt (no SDK installed there)")
    endif()
    message(FATAL_ERROR
        "vora: C++/WinRT headers not found: no winrt/base.h in\n"
        "    ${_vora_searched}\n"
        "The Windows build (VORA_PLATFORM=winrt) needs the Windows 10/11 SDK, version "
        "10.0.19041 or later, whose Include/<version>/cppwinrt folder holds the C++/WinRT "
        "projection. Install it with the Visual Studio Installer (workload \"Desktop "
        "development with C++\", component \"Windows 11 SDK\") and configure from an "
        "\"x64 Native Tools Command Prompt\", or point VORA_CPPWINRT_INCLUDE_DIR at a "
        "folder that holds winrt/base.h.\n"
        "Elsewhere than Windows, configure without VORA_PLATFORM and VORA_ENGINE: the "
        "default build uses the stand-ins (make demo, make test).")
endif()

if(NOT MSVC)
    message(FATAL_ERROR
        "vora: the Windows build needs MSVC (cl) or clang-cl; ${CMAKE_CXX_COMPILER_ID} "
        "(${CMAKE_CXX_COMPILER}) cannot compile C++/WinRT and godot-cpp together here")
endif()
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    message(FATAL_ERROR "vora: the library is 64-bit only; configure for x64 (-A x64 or an x64 prompt)")
endif()

message(STATUS "vora: C++/WinRT headers from ${_vora_cppwinrt_dir}")

target_include_directories(vora_winrt_platform SYSTEM INTERFACE "${_vora_cppwinrt_dir}")
# windows.h (pulled in by objbase.h) would otherwise define min and max as macros
# and break std::min/std::max in the backend.
target_compile_definitions(vora_winrt_platform INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN)
# C++/WinRT reports every failure by exception and its headers produce large
# object files.
target_compile_options(vora_winrt_platform INTERFACE /EHsc /bigobj)
target_link_libraries(vora_winrt_platform INTERFACE windowsapp)
