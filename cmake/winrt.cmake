# The real Windows Runtime for the shipping build: the C++/WinRT projection
# headers, and windowsapp.lib, the umbrella import library for every Windows
# Runtime and COM entry point the backend calls (activation, CoInitializeEx,
# FormatMessageW).
#
# The headers are generated at configure time by the cppwinrt tool of one
# pinned Microsoft.Windows.CppWinRT package, from the metadata of the installed
# Windows SDK. The copies the SDKs carry differ with the SDK: some use co_await
# unguarded and need /await under C++17, older ones include
# <experimental/coroutine>, which C++20 and clang-cl refuse. The generated
# folder comes first on the include path, and the backend, the only code that
# includes them, is built as C++20 (src/CMakeLists.txt); the engine layer stays
# C++17 like the godot-cpp it compiles against.
#
# The package is a zip holding the tool. It is downloaded once per build
# folder and checked against VORA_CPPWINRT_SHA256 before anything in it is
# unpacked or run.
#
# Provides vora_winrt_platform, aliased vora::winrt.

set(VORA_CPPWINRT_INCLUDE_DIR "" CACHE PATH
    "Folder that holds winrt/base.h, used as it is (offline builds); empty generates the headers")
set(VORA_CPPWINRT_VERSION "2.0.240405.15" CACHE STRING
    "Version of the Microsoft.Windows.CppWinRT package whose cppwinrt tool generates the headers")
# The SHA-256 of the pinned version's package file as nuget.org serves it. It
# could not be taken from a download here (no network); it is the digest that
# two unrelated public build scripts pin for this very file, and they agree.
# A package that does not match is deleted unopened, so a wrong pin can only
# stop the build, never run anything.
set(_vora_cppwinrt_pinned_version "2.0.240405.15")
set(_vora_cppwinrt_pinned_sha256 "e889007b5d9235931e7340ddf737d2c346eebdd23c619f1f4f2426a2aae47180")
set(VORA_CPPWINRT_SHA256 "" CACHE STRING
    "SHA-256 of the Microsoft.Windows.CppWinRT package file, in hexadecimal; empty: the pinned one of the pinned version")
set(VORA_CPPWINRT_URL "" CACHE STRING
    "Where the package is downloaded from; empty: nuget.org")

add_library(vora_winrt_platform INTERFACE)
add_library(vora::winrt ALIAS vora_winrt_platform)

if(VORA_CONFIGURE_ONLY)
    message(STATUS "vora: configure-only, C++/WinRT is neither fetched nor generated")
    return()
endif()

# Nothing is fetched for a build that cannot compile.
if(NOT MSVC)
    message(FATAL_ERROR
        "vora: the Windows build needs MSVC (cl) or clang-cl; ${CMAKE_CXX_COMPILER_ID} "
        "(${CMAKE_CXX_COMPILER}) cannot compile C++/WinRT and godot-cpp together here. "
        "Configure from an \"x64 Native Tools Command Prompt for VS 2022\".\n"
        "Elsewhere than Windows, configure without VORA_PLATFORM and VORA_ENGINE: the "
        "default build uses the stand-ins (make demo, make test).")
endif()
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    message(FATAL_ERROR "vora: the library is 64-bit only; configure for x64 (-A x64 or an x64 prompt)")
endif()

# Downloads the pinned package, checks it, and runs its tool into <out>.
function(_vora_generate_cppwinrt out)
    set(version "${VORA_CPPWINRT_VERSION}")
    set(expected "${VORA_CPPWINRT_SHA256}")
    if(expected STREQUAL "" AND version STREQUAL _vora_cppwinrt_pinned_version)
        set(expected "${_vora_cppwinrt_pinned_sha256}")
    endif()
    if(NOT expected MATCHES "^[0-9a-fA-F]+$")
        message(FATAL_ERROR
            "vora: VORA_CPPWINRT_SHA256 is not set: the C++/WinRT package "
            "Microsoft.Windows.CppWinRT ${version} is not the pinned ${_vora_cppwinrt_pinned_version} "
            "and is only used once its SHA-256 is known.\n"
            "On a machine with network, download "
            "https://www.nuget.org/api/v2/package/Microsoft.Windows.CppWinRT/${version}, check its "
            "signature with `dotnet nuget verify --all <file>.nupkg` (signed by Microsoft), take "
            "the hash with `certutil -hashfile <file>.nupkg SHA256`, and pass "
            "-DVORA_CPPWINRT_SHA256=<hash> (or pin it in cmake/winrt.cmake).\n"
            "Offline, point VORA_CPPWINRT_INCLUDE_DIR at a folder that holds winrt/base.h.")
    endif()
    string(TOLOWER "${expected}" expected)
    string(LENGTH "${expected}" length)
    if(NOT length EQUAL 64)
        message(FATAL_ERROR "vora: VORA_CPPWINRT_SHA256 must be 64 hexadecimal digits, not '${expected}'")
    endif()

    set(stamp "${out}/vora-cppwinrt.txt")
    set(made_from "Microsoft.Windows.CppWinRT ${version} sha256 ${expected}")
    if(EXISTS "${stamp}" AND EXISTS "${out}/winrt/base.h")
        file(READ "${stamp}" previous)
        if(previous STREQUAL made_from)
            return()
        endif()
    endif()

    set(url "${VORA_CPPWINRT_URL}")
    if(NOT url)
        string(TOLOWER "microsoft.windows.cppwinrt/${version}/microsoft.windows.cppwinrt.${version}.nupkg" path)
        set(url "https://api.nuget.org/v3-flatcontainer/${path}")
    endif()
    set(work "${PROJECT_BINARY_DIR}/_cppwinrt")
    set(package "${work}/microsoft.windows.cppwinrt.${version}.nupkg")
    file(REMOVE_RECURSE "${work}")
    message(STATUS "vora: downloading ${url}")
    file(DOWNLOAD "${url}" "${package}" STATUS status TLS_VERIFY ON)
    list(GET status 0 code)
    if(NOT code EQUAL 0)
        list(GET status 1 reason)
        file(REMOVE_RECURSE "${work}")
        message(FATAL_ERROR
            "vora: could not download the C++/WinRT package from ${url}: ${reason}\n"
            "Offline, point VORA_CPPWINRT_INCLUDE_DIR at a folder that holds winrt/base.h.")
    endif()
    file(SHA256 "${package}" actual)
    if(NOT actual STREQUAL expected)
        file(REMOVE_RECURSE "${work}")
        message(FATAL_ERROR
            "vora: the C++/WinRT package from ${url} has SHA-256 ${actual}, but "
            "VORA_CPPWINRT_SHA256 is ${expected}; it was deleted unused")
    endif()

    file(ARCHIVE_EXTRACT INPUT "${package}" DESTINATION "${work}/package")
    set(tool "${work}/package/bin/cppwinrt.exe")
    if(NOT EXISTS "${tool}")
        message(FATAL_ERROR "vora: the C++/WinRT package from ${url} holds no bin/cppwinrt.exe")
    endif()
    file(REMOVE_RECURSE "${out}")
    execute_process(
        COMMAND "${tool}" -input sdk -output "${out}"
        RESULT_VARIABLE result
        OUTPUT_VARIABLE output
        ERROR_VARIABLE output)
    if(NOT result EQUAL 0 OR NOT EXISTS "${out}/winrt/base.h")
        message(FATAL_ERROR
            "vora: cppwinrt ${version} could not generate the C++/WinRT headers from the Windows SDK "
            "(exit ${result}):\n${output}\n"
            "It reads the metadata of the installed Windows 10/11 SDK (10.0.19041 or later). Install "
            "one with the Visual Studio Installer (workload \"Desktop development with C++\", "
            "component \"Windows 11 SDK\"), or point VORA_CPPWINRT_INCLUDE_DIR at a folder that "
            "holds winrt/base.h.")
    endif()
    file(WRITE "${stamp}" "${made_from}")
    message(STATUS "vora: C++/WinRT headers generated by cppwinrt ${version}")
endfunction()

if(VORA_CPPWINRT_INCLUDE_DIR)
    set(_vora_cppwinrt_dir "${VORA_CPPWINRT_INCLUDE_DIR}")
    if(NOT EXISTS "${_vora_cppwinrt_dir}/winrt/base.h")
        message(FATAL_ERROR
            "vora: C++/WinRT headers not found: no winrt/base.h in\n    ${_vora_cppwinrt_dir}\n"
            "VORA_CPPWINRT_INCLUDE_DIR must name a folder that cppwinrt generated into (its "
            "-output folder), or be empty to generate one.")
    endif()
else()
    set(_vora_cppwinrt_dir "${PROJECT_BINARY_DIR}/cppwinrt")
    _vora_generate_cppwinrt("${_vora_cppwinrt_dir}")
endif()

message(STATUS "vora: C++/WinRT headers from ${_vora_cppwinrt_dir}")

# Ahead of every other include folder, the SDK's own copy included.
target_include_directories(vora_winrt_platform SYSTEM BEFORE INTERFACE "${_vora_cppwinrt_dir}")
# windows.h (pulled in by objbase.h) would otherwise define min and max as macros
# and break std::min/std::max in the backend.
target_compile_definitions(vora_winrt_platform INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN)
# C++/WinRT reports every failure by exception and its headers produce large
# object files.
target_compile_options(vora_winrt_platform INTERFACE /EHsc /bigobj)
target_link_libraries(vora_winrt_platform INTERFACE windowsapp)
