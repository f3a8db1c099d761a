cmake_minimum_required(VERSION 3.25)

# cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P linux_libraries_offline.cmake
#
# make linux-libraries without the network and without a local godot-cpp
# must stop at once with one line that says so and how to build offline;
# an API file without the godot-cpp it is for is refused.
include(${CMAKE_CURRENT_LIST_DIR}/checks.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env VORA_GODOT_CPP_REPOSITORY=file:///nowhere/godot-cpp.git
            bash "${SOURCE_DIR}/scripts/linux_libraries.sh" "${WORK_DIR}/build" 1
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE errors)
set(stopped FALSE)
if(rc EQUAL 1 AND out STREQUAL "" AND NOT EXISTS "${WORK_DIR}/build/linux-template_debug")
    set(stopped TRUE)
endif()
check(stopped "without the network linux_libraries.sh must stop before configuring, got rc=${rc}:\n${out}${errors}")
expect("${errors}"
    "^linux-libraries: can't reach file:///nowhere/godot-cpp\\.git to fetch godot-cpp \\(no network\\?\\); build offline with make linux-libraries GODOT_CPP=<godot-cpp checkout> \\(docs/building-linux\\.md, Offline\\)\n$"
    "one line saying why and how to build offline")

execute_process(
    COMMAND bash "${SOURCE_DIR}/scripts/linux_libraries.sh" "${WORK_DIR}/build" 1 --api-file "${WORK_DIR}/extension_api.json"
    RESULT_VARIABLE rc ERROR_VARIABLE errors)
expect("${rc}:${errors}" "^2:linux-libraries: --api-file needs --godot-cpp\n$" "an API file alone is refused")

checks_done()
