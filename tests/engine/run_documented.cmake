cmake_minimum_required(VERSION 3.25)

# Runs a script from the documentation as it is written there, in the real
# engine, beside the watcher of tests/engine/documented: the script is
# extracted from its document into the project's res://script.gd, then the
# project runs as run_engine.cmake runs any other.
#
#   cmake -DDOCUMENT=<file> -DFROM=<where in it> <run_engine.cmake's parameters> -P run_documented.cmake
#
# FROM is "heading:<title>" for the first ```gdscript block after the
# Markdown heading <title>, or "codeblock" for the first [codeblock] of a
# class reference, whose XML escapes are undone and whose indentation is
# taken off, or "file" for the whole document, a script of its own.

foreach(required DOCUMENT FROM WORK)
    if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
        message(FATAL_ERROR "run_documented: ${required} is not set")
    endif()
endforeach()
file(READ "${DOCUMENT}" text)

# text_after(<marker>): what follows the first <marker> in text, or fails.
macro(text_after marker)
    string(FIND "${text}" "${marker}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "run_documented: no '${marker}' in ${DOCUMENT}")
    endif()
    string(LENGTH "${marker}" length)
    math(EXPR at "${at} + ${length}")
    string(SUBSTRING "${text}" ${at} -1 text)
endmacro()
# text_before(<marker>): what comes before the first <marker> in text.
macro(text_before marker)
    string(FIND "${text}" "${marker}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "run_documented: the script in ${DOCUMENT} does not end with '${marker}'")
    endif()
    string(SUBSTRING "${text}" 0 ${at} text)
endmacro()

if(FROM MATCHES "^heading:(.*)$")
    text_after("\n${CMAKE_MATCH_1}\n")
    text_after("```gdscript\n")
    text_before("\n```")
elseif(FROM STREQUAL "codeblock")
    text_after("[codeblock]\n")
    text_before("[/codeblock]")
    # The class reference indents its blocks with the element around them.
    string(REGEX MATCH "^[\t ]*" indent "${text}")
    string(REPLACE "\n${indent}" "\n" text "\n${text}")
    string(SUBSTRING "${text}" 1 -1 text)
    foreach(pair "&lt;;<" "&gt;;>" "&quot;;\"" "&apos;;'" "&amp;;&")
        list(GET pair 0 escaped)
        list(GET pair 1 plain)
        string(REPLACE "${escaped}" "${plain}" text "${text}")
    endforeach()
elseif(NOT FROM STREQUAL "file")
    message(FATAL_ERROR "run_documented: FROM must be heading:<title>, codeblock or file, not '${FROM}'")
endif()

set(OVERLAY "${WORK}-script")
file(REMOVE_RECURSE "${OVERLAY}")
file(WRITE "${OVERLAY}/script.gd" "${text}\n")
include(${CMAKE_CURRENT_LIST_DIR}/run_engine.cmake)
