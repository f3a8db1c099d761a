cmake_minimum_required(VERSION 3.25)

# cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P package.cmake
#
# Runs scripts/package.sh on a copy of the addon: with a stand-in DLL and
# Linux library (and files that must stay out, the tests' Linux library
# among them) it must build the Asset Library zip; with no library it must
# refuse with one line and leave no zip.
include(${CMAKE_CURRENT_LIST_DIR}/checks.cmake)

set(copy "${WORK_DIR}/source")
file(REMOVE_RECURSE "${WORK_DIR}")
file(COPY "${SOURCE_DIR}/project/addons/vora_ble" DESTINATION "${copy}/project/addons"
    PATTERN "*.dll" EXCLUDE PATTERN "*.so" EXCLUDE PATTERN "*.pdb" EXCLUDE)
file(COPY "${SOURCE_DIR}/LICENSE" "${SOURCE_DIR}/scripts/package.sh" DESTINATION "${copy}")
set(bin "${copy}/project/addons/vora_ble/bin")
file(WRITE "${bin}/libvora_ble.linux.x86_64.so" "test library")
file(WRITE "${bin}/libvora_ble.windows.template_debug.x86_64.pdb" "symbols")

function(package zip)
    execute_process(COMMAND bash "${copy}/package.sh" "${copy}" "${zip}"
        RESULT_VARIABLE result OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
    set(rc "${result}" PARENT_SCOPE)
    set(errors "${stderr}" PARENT_SCOPE)
endfunction()

# No library: refused.
set(zip "${WORK_DIR}/out/refused.zip")
package("${zip}")
set(refused FALSE)
if(NOT rc EQUAL 0 AND errors MATCHES "^package: no Windows or Linux library in [^\n]*bin; [^\n]*\n$" AND NOT EXISTS "${zip}")
    set(refused TRUE)
endif()
check(refused "without a library, package must fail with one line and no zip, got rc=${rc}:\n${errors}")

# One DLL and one Linux library: packed, with a note on each one missing.
set(dll "libvora_ble.windows.template_debug.x86_64.dll")
file(WRITE "${bin}/${dll}" "MZ stand-in library")
set(so "libvora_ble.linux.template_release.x86_64.so")
file(WRITE "${bin}/${so}" "ELF stand-in library")
set(zip "${WORK_DIR}/out/vora_ble.zip")
package("${zip}")
set(packed FALSE)
if(rc EQUAL 0 AND EXISTS "${zip}")
    set(packed TRUE)
endif()
check(packed "with a DLL, package must make ${zip}, got rc=${rc}:\n${errors}")
expect("${errors}" "note: bin/libvora_ble\\.windows\\.template_release\\.x86_64\\.dll is not there"
    "the missing release library must be noted")
expect("${errors}" "note: bin/libvora_ble\\.linux\\.template_debug\\.x86_64\\.so is not there"
    "the missing Linux debug library must be noted")

if(packed)
    set(unpacked "${WORK_DIR}/unpacked")
    file(ARCHIVE_EXTRACT INPUT "${zip}" DESTINATION "${unpacked}")
    file(GLOB_RECURSE files RELATIVE "${unpacked}" "${unpacked}/*")
    list(SORT files)
    # The class reference and the examples whole; of bin/ only the two libraries.
    file(GLOB_RECURSE shipped RELATIVE "${copy}/project" "${copy}/project/addons/vora_ble/doc_classes/*"
        "${copy}/project/addons/vora_ble/examples/*")
    set(loose addons/vora_ble/README.md addons/vora_ble/icon.png addons/vora_ble/icon.svg)
    set(expected ${shipped} ${loose} addons/vora_ble/LICENSE addons/vora_ble/bin/${dll}
        addons/vora_ble/bin/${so} addons/vora_ble/vora_ble.gdextension)
    list(SORT expected)
    foreach(needed addons/vora_ble/doc_classes/VoraBle.xml addons/vora_ble/examples/heart_rate.gd)
        set(there FALSE)
        if(needed IN_LIST expected)
            set(there TRUE)
        endif()
        check(there "the addon has no ${needed} to ship")
    endforeach()
    set(layout FALSE)
    if(files STREQUAL expected)
        set(layout TRUE)
    endif()
    check(layout "the zip must hold exactly\n  ${expected}\nbut holds\n  ${files}")
    foreach(pair "LICENSE;addons/vora_ble/LICENSE" "project/addons/vora_ble/bin/${dll};addons/vora_ble/bin/${dll}"
                 "project/addons/vora_ble/bin/${so};addons/vora_ble/bin/${so}"
                 "project/addons/vora_ble/vora_ble.gdextension;addons/vora_ble/vora_ble.gdextension"
                 "project/addons/vora_ble/README.md;addons/vora_ble/README.md"
                 "project/addons/vora_ble/icon.png;addons/vora_ble/icon.png")
        list(GET pair 0 from)
        list(GET pair 1 to)
        execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${copy}/${from}" "${unpacked}/${to}"
            RESULT_VARIABLE differs)
        set(same FALSE)
        if(differs EQUAL 0)
            set(same TRUE)
        endif()
        check(same "${to} in the zip differs from ${from}")
    endforeach()
endif()

checks_done()
