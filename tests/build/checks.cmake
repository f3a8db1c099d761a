# Checks shared by the build scripts' tests (run with cmake -P): each failed
# check is reported and counted, and checks_done() fails the test if any was.
set(_failures 0)

# check(<variable> <what>): fails with <what> unless the variable is true.
function(check holds what)
    if(NOT ${holds})
        message(SEND_ERROR "FAILED: ${what}")
        math(EXPR n "${_failures} + 1")
        set(_failures ${n} PARENT_SCOPE)
    endif()
endfunction()

# expect(<text> <pattern> <what>): fails with <what> unless the text matches.
function(expect text pattern what)
    set(matched FALSE)
    if(text MATCHES "${pattern}")
        set(matched TRUE)
    endif()
    check(matched "${what}: expected /${pattern}/ in:\n${text}")
    set(_failures ${_failures} PARENT_SCOPE)
endfunction()

macro(checks_done)
    if(_failures GREATER 0)
        message(FATAL_ERROR "${_failures} check(s) failed")
    endif()
endmacro()
