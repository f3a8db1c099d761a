cmake_minimum_required(VERSION 3.25)

# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
#       -DEXPECTED_<target>=a|b|c -DEXPECTED_DIR_<target>=<folder of relative ones>
#       [-DCLANG_CL=<clang-cl>] -P windows_configure.cmake
set(_failures 0)

# check(<variable> <what>): fails with <what> unless the variable is true.
function(check holds what)
    if(NOT ${holds})
        message(SEND_ERROR "FAILED: ${what}")
        math(EXPR n "${_failures} + 1")
        set(_failures ${n} PARENT_SCOPE)
    endif()
endfunction()

# Configures the real-platform build in a fresh folder; sets rc and out.
function(configure name)
    set(dir "${WORK_DIR}/${name}")
    file(REMOVE_RECURSE "${dir}")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${dir}" -G "${GENERATOR}"
                -DVORA_ENGINE=godot-cpp -DVORA_PLATFORM=winrt ${ARGN}
        RESULT_VARIABLE result
        OUTPUT_VARIABLE stdout
        ERROR_VARIABLE stderr)
    set(rc "${result}" PARENT_SCOPE)
    set(out "${stdout}${stderr}" PARENT_SCOPE)
endfunction()

function(expect_refusal name pattern)
    configure(${name} ${ARGN})
    set(refused FALSE)
    if(NOT rc EQUAL 0 AND out MATCHES "${pattern}")
        set(refused TRUE)
    endif()
    set(not_fetched TRUE)
    if(out MATCHES "godot_cpp-populate|Populating godot_cpp")
        set(not_fetched FALSE)
    endif()
    check(refused "${name}: configure should fail with /${pattern}/, got rc=${rc}:\n${out}")
    check(not_fetched "${name}: godot-cpp must not be fetched before the platform checks")
    set(_failures ${_failures} PARENT_SCOPE)
endfunction()

# No SDK anywhere: the search reports where it looked.
expect_refusal(no_sdk "vora: C\\+\\+/WinRT headers not found: no winrt/base\\.h in")

# A folder the user named that has no headers is named in the message.
set(empty "${WORK_DIR}/empty_sdk")
file(MAKE_DIRECTORY "${empty}")
expect_refusal(named_folder_without_headers "no winrt/base\\.h in[ \n]+${empty}"
    -DVORA_CPPWINRT_INCLUDE_DIR=${empty})

# Headers found, but this compiler cannot build the projection: the next check
# speaks, so finding the headers really let the configuration go on.
set(fake "${WORK_DIR}/fake_sdk")
file(WRITE "${fake}/winrt/base.h" "")
expect_refusal(compiler_refused "needs MSVC \\(cl\\) or clang-cl"
    -DVORA_CPPWINRT_INCLUDE_DIR=${fake})

# Configure-only: the same sources as the build that runs the tests.
configure(configure_only -DVORA_CONFIGURE_ONLY=ON)
set(configured FALSE)
if(rc EQUAL 0)
    set(configured TRUE)
endif()
check(configured "configure-only should succeed, got rc=${rc}:\n${out}")
foreach(target vora_core vora_backend vora_script vora_ble)
    string(REPLACE "|" ";" expected "${EXPECTED_${target}}")
    set(relative "")
    foreach(source IN LISTS expected)
        if(NOT IS_ABSOLUTE "${source}")
            set(source "${EXPECTED_DIR_${target}}/${source}")
        endif()
        file(RELATIVE_PATH source "${SOURCE_DIR}" "${source}")
        list(APPEND relative "${source}")
    endforeach()
    list(SORT relative)
    set(listed "<not listed>")
    if(out MATCHES "vora sources ${target}: ([^\n]*)")
        set(listed "${CMAKE_MATCH_1}")
    endif()
    set(same FALSE)
    if(listed STREQUAL "${relative}" AND NOT listed STREQUAL "")
        set(same TRUE)
    endif()
    check(same "${target}: the Windows build compiles '${listed}', this build '${relative}'")
endforeach()
set(named FALSE)
if(out MATCHES "vora library: libvora_ble\\.windows\\.x86_64\n")
    set(named TRUE)
endif()
check(named "the Windows library must be named libvora_ble.windows.x86_64:\n${out}")

# Generated for a Windows target with clang-cl, with the Windows defaults:
# everything the real configuration does up to compiling, with small folders
# standing in for the SDK and for godot-cpp that report what they were given.
if(CLANG_CL)
    set(sdk "${WORK_DIR}/cross_sdk")
    set(godot "${WORK_DIR}/cross_godot_cpp")
    file(WRITE "${sdk}/winrt/base.h" "")
    file(WRITE "${godot}/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.17)
project(godot-cpp LANGUAGES CXX)
message(STATUS "godot-cpp fixture: api ${GODOTCPP_API_VERSION}, target ${GODOTCPP_TARGET}, exceptions disabled ${GODOTCPP_DISABLE_EXCEPTIONS}")
add_library(godot-cpp INTERFACE)
add_library(godot::cpp ALIAS godot-cpp)
]=])
    file(WRITE "${godot}/cmake/GodotCPPModule.cmake" [=[
function(target_doc_sources TARGET SOURCES)
    set(generated "${CMAKE_CURRENT_BINARY_DIR}/gen/doc_source.cpp")
    add_custom_command(OUTPUT "${generated}" COMMAND ${CMAKE_COMMAND} -E touch "${generated}" DEPENDS ${SOURCES})
    target_sources(${TARGET} PRIVATE "${generated}")
    if(NOT TARGET doc_gen)
        add_custom_target(doc_gen)
    endif()
    target_sources(doc_gen PRIVATE "${generated}")
    message(STATUS "godot-cpp fixture: target_doc_sources(${TARGET} ${SOURCES})")
endfunction()
]=])
    set(dir "${WORK_DIR}/cross")
    file(REMOVE_RECURSE "${dir}")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${dir}" -G Ninja
                -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER=${CLANG_CL}
                -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY
                -DVORA_CPPWINRT_INCLUDE_DIR=${sdk} -DFETCHCONTENT_SOURCE_DIR_GODOT_CPP=${godot}
        RESULT_VARIABLE rc
        OUTPUT_VARIABLE stdout
        ERROR_VARIABLE stderr)
    set(out "${stdout}${stderr}")
    foreach(pattern
            "vora: C\\+\\+/WinRT headers from ${sdk}"
            "godot-cpp fixture: api 4\\.7, target template_debug, exceptions disabled OFF"
            "godot-cpp fixture: target_doc_sources\\(vora_ble [^)]*addons/vora_ble/doc_classes/VoraBle\\.xml\\)")
        set(said FALSE)
        if(rc EQUAL 0 AND out MATCHES "${pattern}")
            set(said TRUE)
        endif()
        check(said "cross configure: expected /${pattern}/, got rc=${rc}:\n${out}")
    endforeach()

    # The link step of the DLL, as generated: into the addon, with the class
    # reference compiled in after it was generated, against windowsapp.
    set(link "")
    if(EXISTS "${dir}/build.ninja")
        file(STRINGS "${dir}/build.ninja" ninja)
        set(in_link FALSE)
        foreach(line IN LISTS ninja)
            if(line MATCHES "^build [^ ]*/addons/vora_ble/bin/libvora_ble\\.windows\\.x86_64\\.dll")
                set(in_link TRUE)
            elseif(in_link AND line STREQUAL "")
                break()
            endif()
            if(in_link)
                string(APPEND link "${line}
")
            endif()
        endforeach()
    endif()
    foreach(part "doc_source\\.cpp\\.obj" "\\|\\| doc_gen" "windowsapp")
        set(linked FALSE)
        if(link MATCHES "${part}")
            set(linked TRUE)
        endif()
        check(linked "cross configure: the DLL's link step lacks /${part}/:\n${link}")
    endforeach()
endif()

if(_failures GREATER 0)
    message(FATAL_ERROR "${_failures} check(s) failed")
endif()
if(CLANG_CL)
    message(STATUS "Windows configuration: refuses without the SDK, compiles the same sources, generates for Windows")
else()
    message(STATUS "Windows configuration: refuses without the SDK, compiles the same sources "
                   "(no clang-cl here, so generating it for a Windows target was not tried)")
endif()
