cmake_minimum_required(VERSION 3.25)

# cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P ci_summary.cmake
#
# .ci/run's closing lines, from made-up make test logs: each stage counted
# from its own output, a stage without a result named and counted as a
# failure, and a failing make never summed up as all passed.
include(${CMAKE_CURRENT_LIST_DIR}/checks.cmake)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# summary(<name> <stages> <make's status> <log> <expected lines>)
function(summary name stages status log expected)
    file(WRITE "${WORK_DIR}/${name}.log" "${log}")
    execute_process(
        COMMAND awk -v "stages=${stages}" -v "status=${status}" -f "${SOURCE_DIR}/.ci/summary.awk" "${WORK_DIR}/${name}.log"
        RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    set(same FALSE)
    if(rc EQUAL 0 AND output STREQUAL expected AND errors STREQUAL "")
        set(same TRUE)
    endif()
    check(same "${name}: expected\n${expected}got (rc=${rc})\n${output}${errors}")
    set(_failures ${_failures} PARENT_SCOPE)
endfunction()

summary(every_stage_ran "plain asan fuzz virtual-engine" 2 [=[
[1/3] Building CXX object x.cpp.o
== stage plain
 7/13 Test  #7: windows_configure ................***Failed
92% tests passed, 1 tests failed out of 13
== stage asan
100% tests passed, 0 tests failed out of 13
== stage fuzz
fuzz advert: ok, 275531 executions in 11 s (25048/s)
fuzz ids: FAILED
fuzz script: ok, 5811 executions in 11 s (528/s)
== stage virtual-engine
check example: ok
check session: FAILED
]=] [=[
ci: stage plain: 12 passed, 1 failed
ci: stage asan: 13 passed, 0 failed
ci: stage fuzz: 2 passed, 1 failed
ci: stage virtual-engine: 1 passed, 1 failed
ci: 28 passed, 3 failed
]=])

# The plain build failed before its stage began; make -k went on, and the
# sanitizer build failed after its stage began; nothing else was reached.
summary(stages_not_run "plain asan tsan fuzz" 2 [=[
FAILED: src/CMakeFiles/vora_core.dir/ids.cpp.o
== stage asan
ninja: build stopped: subcommand failed.
]=] [=[
ci: stage plain: not run
ci: stage asan: not run (started, but gave no result)
ci: stage tsan: not run
ci: stage fuzz: not run
ci: not run, counted as one failure each: plain, asan, tsan, fuzz
ci: 0 passed, 4 failed
]=])

summary(make_failed_elsewhere "plain" 2 [=[
== stage plain
100% tests passed, 0 tests failed out of 13
make: *** [Makefile:60: test-plain] Error 1
]=] [=[
ci: stage plain: 13 passed, 0 failed
ci: make test exited with status 2 outside any result; counted as one failure
ci: 13 passed, 1 failed
]=])

checks_done()
