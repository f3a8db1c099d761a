# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
#       -DEXPECTED_<target>=a|b|c -DEXPECTED_DIR_<target>=<folder of relative ones>
#       -P windows_configure.cmake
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

if(_failures GREATER 0)
    message(FATAL_ERROR "${_failures} check(s) failed")
endif()
message(STATUS "Windows configuration: refuses without the SDK, compiles the same sources")
