cmake_minimum_required(VERSION 3.25)

# Runs a Godot project in the real engine, headless, with an extension
# library put into its addons/vora_ble/, and fails on anything the engine
# says went wrong.
#
#   cmake -DGODOT=<engine> -DEXTENSION=<library> -DPROJECT=<project folder>
#         -DADDON=<addon folder whose .gdextension and documents are used>
#         -DWORK=<work folder>
#         [-DOVERLAY=<folder copied over the project>]
#         [-DSETTINGS=<files appended to project.godot, joined by <&>>]
#         [-DARGS=<user arguments after -->] [-DREQUIRE=<regex<&>...>]
#         [-DSUITE=ON] [-DUNLOAD=ON] [-DPRELOAD=<LD_PRELOAD>] [-DTIMEOUT=<s>]
#         -P run_engine.cmake
#
# The project is copied into WORK first, so the engine writes nothing into
# the sources. The run fails on a non-zero exit, on any engine line with
# ERROR that the project did not declare beforehand with a line
# "vora-expect-error: <text>" (each declared error must come, once), on any
# line saying something leaked or was still in use, and on any crash or
# sanitizer report. SUITE=ON also wants the suite's closing line with
# checks and no failure; REQUIRE lists what the output must show. UNLOAD=ON
# wants the engine to have really closed the library before it exited.

foreach(required GODOT EXTENSION PROJECT ADDON WORK)
    if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
        message(FATAL_ERROR "run_engine: ${required} is not set")
    endif()
endforeach()
if(NOT EXISTS "${GODOT}")
    message(FATAL_ERROR "run_engine: no engine at '${GODOT}'")
endif()
# Lists come joined by "<&>", which no argument or pattern holds.
foreach(list ARGS REQUIRE SETTINGS)
    if(DEFINED ${list})
        string(REPLACE "<&>" ";" ${list} "${${list}}")
    endif()
endforeach()
if(NOT DEFINED TIMEOUT)
    set(TIMEOUT 300)
endif()

set(copy "${WORK}/project")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${PROJECT}/" DESTINATION "${copy}" REGEX "/\\.godot$" EXCLUDE)
# The engine loads the listed extensions without an import, which would
# crash on the first run of a project.
if(EXISTS "${PROJECT}/.godot/extension_list.cfg")
    file(COPY "${PROJECT}/.godot/extension_list.cfg" DESTINATION "${copy}/.godot")
else()
    file(WRITE "${copy}/.godot/extension_list.cfg" "res://addons/vora_ble/vora_ble.gdextension\n")
endif()
if(DEFINED OVERLAY AND NOT OVERLAY STREQUAL "")
    file(COPY "${OVERLAY}/" DESTINATION "${copy}")
endif()
foreach(file IN LISTS SETTINGS)
    file(READ "${file}" settings)
    file(APPEND "${copy}/project.godot" "\n${settings}")
endforeach()

# The addon as shipped, with the library of this build for Linux.
set(addon "${copy}/addons/vora_ble")
file(REMOVE_RECURSE "${addon}")
file(COPY "${ADDON}/" DESTINATION "${addon}" PATTERN "bin" EXCLUDE)
get_filename_component(library "${EXTENSION}" NAME)
file(COPY "${EXTENSION}" DESTINATION "${addon}/bin")
file(READ "${ADDON}/vora_ble.gdextension" configuration)
string(REGEX REPLACE "\\[libraries\\].*" "" configuration "${configuration}")
file(WRITE "${addon}/vora_ble.gdextension"
    "${configuration}[libraries]\n\nlinux.debug.x86_64 = \"bin/${library}\"\n")

set(environment "")
if(DEFINED PRELOAD AND NOT PRELOAD STREQUAL "")
    list(APPEND environment "LD_PRELOAD=${PRELOAD}")
endif()
if(UNLOAD)
    list(APPEND environment "LD_DEBUG=files" "LD_DEBUG_OUTPUT=${WORK}/loader")
endif()
set(user_args "")
if(DEFINED ARGS AND NOT ARGS STREQUAL "")
    set(user_args -- ${ARGS})
endif()

execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${environment} "${GODOT}" --headless --path "${copy}" ${user_args}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output
    TIMEOUT ${TIMEOUT})
file(WRITE "${WORK}/output.txt" "${output}")

set(problems "")
if(NOT rc STREQUAL "0")
    list(APPEND problems "the engine exited with ${rc}")
endif()

# Line by line; a ';' would split a CMake list.
string(REPLACE ";" "," flat "${output}")
string(REPLACE "\n" ";" lines "${flat}")
set(expected_errors "")
set(closing "")
foreach(line IN LISTS lines)
    if(line MATCHES "^vora-expect-error: (.*)$")
        list(APPEND expected_errors "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^vora-suite: ")
        set(closing "${line}")
    elseif(line MATCHES "^vora-check FAILED")
        list(APPEND problems "${line}")
    elseif(line MATCHES "leaked|still in use|[Cc]rash|Segmentation fault|Aborted|signal [0-9]+|Sanitizer|runtime error:|out of memory")
        list(APPEND problems "engine: ${line}")
    elseif(line MATCHES "ERROR")
        set(declared FALSE)
        set(at 0)
        foreach(text IN LISTS expected_errors)
            string(FIND "${line}" "${text}" found)
            if(NOT found EQUAL -1)
                list(REMOVE_AT expected_errors ${at})
                set(declared TRUE)
                break()
            endif()
            math(EXPR at "${at} + 1")
        endforeach()
        if(NOT declared)
            list(APPEND problems "engine: ${line}")
        endif()
    endif()
endforeach()
foreach(text IN LISTS expected_errors)
    list(APPEND problems "the engine never reported the expected error '${text}'")
endforeach()

if(SUITE)
    if(NOT closing MATCHES "^vora-suite: ([0-9]+) tests, ([0-9]+) checks, ([0-9]+) failed")
        list(APPEND problems "no closing line from the suite")
    elseif(CMAKE_MATCH_1 EQUAL 0 OR CMAKE_MATCH_2 EQUAL 0 OR NOT CMAKE_MATCH_3 EQUAL 0)
        list(APPEND problems "${closing}")
    endif()
endif()
foreach(pattern IN LISTS REQUIRE)
    if(NOT output MATCHES "${pattern}")
        list(APPEND problems "the output does not show /${pattern}/")
    endif()
endforeach()

# The loader logs "destroying link map" only when a library is really
# closed, never for what the process still holds when it exits.
if(UNLOAD)
    file(GLOB loader_logs "${WORK}/loader*")
    set(closed FALSE)
    foreach(log IN LISTS loader_logs)
        file(STRINGS "${log}" unloads REGEX "${library} \\[[0-9]+\\]; +destroying link map")
        if(unloads)
            set(closed TRUE)
        endif()
    endforeach()
    if(NOT closed)
        list(APPEND problems "the engine did not close ${library} before it exited")
    endif()
    file(REMOVE ${loader_logs})
endif()

if(problems)
    string(REPLACE ";" "\n  " listed "${problems}")
    message("${output}")
    message(FATAL_ERROR "engine run of ${PROJECT} failed:\n  ${listed}")
endif()
message(STATUS "${closing}")
