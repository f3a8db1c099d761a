cmake_minimum_required(VERSION 3.25)

# cmake -DDEMO=<vora_demo> -P run_options.cmake
#
# What the demo says about its options: each case is the arguments (joined
# by ","), the exit status and a pattern its output must hold (no ";" in
# any of them: it would split the list of cases).
set(cases
    "--help|0|--seconds N +how long to show the heart rate, above 0 and at most\n +3600 "
    "--seconds,86400|2|--seconds wants a number of seconds above 0 and at most 3600, not '86400'"
    "--seconds,0|2|at most 3600, not '0'"
    "--scenario,nope|2|no scenario 'nope'. there are heart-rate, faults and no-adapter")

set(failures "")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 arguments)
    list(GET fields 1 expected_status)
    list(GET fields 2 pattern)
    string(REPLACE "," ";" arguments "${arguments}")
    execute_process(COMMAND "${DEMO}" ${arguments}
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    if(NOT status STREQUAL expected_status)
        string(APPEND failures "${arguments}: exit status ${status}, expected ${expected_status}\n")
    endif()
    if(NOT "${output}${errors}" MATCHES "${pattern}")
        string(APPEND failures "${arguments}: no /${pattern}/ in:\n${output}${errors}\n")
    endif()
endforeach()

if(NOT failures STREQUAL "")
    message(FATAL_ERROR "demo options:\n${failures}")
endif()
