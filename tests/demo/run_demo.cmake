cmake_minimum_required(VERSION 3.25)

# cmake -DDEMO=<vora_demo> -DSCENARIO=<name> -DEXPECTATIONS=<file> -P run_demo.cmake
#
# The expectations file holds, first, the exit status the scenario must end
# with, then one regular expression per line. The lines must match the
# demo's output in this order; lines starting with "!" must match nowhere,
# those starting with "!>" nowhere after the line before them matched.
file(STRINGS "${EXPECTATIONS}" lines)
list(POP_FRONT lines expected_status)

execute_process(
    COMMAND "${DEMO}" --scenario "${SCENARIO}" --seconds 1
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors)

set(failures "")
if(NOT status STREQUAL expected_status)
    string(APPEND failures "exit status ${status}, expected ${expected_status}\n")
endif()
if(NOT errors STREQUAL "")
    string(APPEND failures "unexpected error output:\n${errors}\n")
endif()

set(rest "${output}")
foreach(pattern IN LISTS lines)
    if(pattern MATCHES "^!(>?)(.*)")
        set(forbidden "${CMAKE_MATCH_2}")
        if(CMAKE_MATCH_1)
            set(where "${rest}")
            set(said "found after the line before it")
        else()
            set(where "${output}")
            set(said "found what must not be there")
        endif()
        if(where MATCHES "${forbidden}")
            string(APPEND failures "${said}: /${forbidden}/\n")
        endif()
        continue()
    endif()
    if(NOT rest MATCHES "${pattern}")
        string(APPEND failures "missing, or out of order: /${pattern}/\n")
        continue()
    endif()
    # Go on after the match, so that the next line must come later.
    string(FIND "${rest}" "${CMAKE_MATCH_0}" at)
    string(LENGTH "${CMAKE_MATCH_0}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
endforeach()

if(NOT failures STREQUAL "")
    message(FATAL_ERROR "demo --scenario ${SCENARIO}:\n${failures}\n--- output ---\n${output}")
endif()
