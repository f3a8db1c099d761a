cmake_minimum_required(VERSION 3.25)

# cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P package.cmake
#
# Runs scripts/package.sh on a copy of the addon: with a stand-in DLL and
# Linux library (and files that must stay out, the tests' Linux library
# among them) it must build the Asset Library zip; with no library it must
# refuse with one line and leave no zip; and a library that would not load
# where the .gdextension file says it does must be refused by name and why.
include(${CMAKE_CURRENT_LIST_DIR}/checks.cmake)

set(copy "${WORK_DIR}/source")
file(REMOVE_RECURSE "${WORK_DIR}")
file(COPY "${SOURCE_DIR}/project/addons/vora_ble" DESTINATION "${copy}/project/addons"
    PATTERN "*.dll" EXCLUDE PATTERN "*.so" EXCLUDE PATTERN "*.pdb" EXCLUDE)
file(COPY "${SOURCE_DIR}/LICENSE" "${SOURCE_DIR}/scripts/package.sh" "${SOURCE_DIR}/scripts/library_checks.sh"
    "${SOURCE_DIR}/scripts/check_package.sh" DESTINATION "${copy}")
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

# fake(<file> <kind> <machine> <api> <target> <platform>): a file with the
# header of a library and the line our build puts inside (api "none": no line).
function(fake file kind machine api target platform)
    set(marker "")
    if(NOT api STREQUAL "none")
        set(marker "vora_ble build: api ${api} target ${target} platform ${platform}")
    endif()
    execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/fake_library.sh" "${file}" ${kind} ${machine} "${marker}"
        RESULT_VARIABLE made)
    if(NOT made EQUAL 0)
        message(FATAL_ERROR "fake_library.sh ${kind} ${machine} failed")
    endif()
endfunction()

# One DLL and one Linux library: packed, with a note on each one missing.
set(dll "libvora_ble.windows.template_debug.x86_64.dll")
fake("${bin}/${dll}" pe x86_64 4.7 template_debug winrt)
set(so "libvora_ble.linux.template_release.x86_64.so")
fake("${bin}/${so}" elf x86_64 4.7 template_release bluez)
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

# check_package.sh on a zip: what it says, and whether it passed.
function(check_zip zip)
    execute_process(COMMAND bash "${copy}/check_package.sh" "${zip}"
        RESULT_VARIABLE result OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
    set(rc "${result}" PARENT_SCOPE)
    set(said "${stdout}${stderr}" PARENT_SCOPE)
endfunction()

# The zip above lacks two of the libraries its .gdextension names: not fit
# to release, and the check names both.
if(packed)
    check_zip("${WORK_DIR}/out/vora_ble.zip")
    expect("${rc}" "^1$" "a zip without every library must fail the check")
    expect("${said}" "windows\\.release\\.x86_64: bin/libvora_ble\\.windows\\.template_release\\.x86_64\\.dll is not in the zip"
        "the check names the missing Windows library")
    expect("${said}" "linux\\.debug\\.x86_64: bin/libvora_ble\\.linux\\.template_debug\\.x86_64\\.so is not in the zip"
        "the check names the missing Linux library")
endif()

# With all four: packed, and fit to release (nothing is loaded without an
# engine, and the check says so).
fake("${bin}/libvora_ble.windows.template_release.x86_64.dll" pe x86_64 4.7 template_release winrt)
fake("${bin}/libvora_ble.linux.template_debug.x86_64.so" elf x86_64 4.6 template_debug bluez)
set(zip "${WORK_DIR}/out/complete.zip")
package("${zip}")
expect("${rc}:${errors}" "^0:$" "with every library, package must pack without a note")
check_zip("${zip}")
expect("${rc}" "^0$" "a zip with every library fit must pass the check:\n${said}")
expect("${said}" "bin/libvora_ble\\.linux\\.template_debug\\.x86_64\\.so fits linux\\.debug\\.x86_64 \\(api 4\\.6\\), not loaded: no engine given"
    "the check says what it did not load")
expect("${said}" "is fit to release" "the check's verdict")

# A zip not made by package.sh, holding a library that would not load: the
# check refuses it as package.sh would have.
set(unpacked "${WORK_DIR}/complete")
file(ARCHIVE_EXTRACT INPUT "${zip}" DESTINATION "${unpacked}")
fake("${unpacked}/addons/vora_ble/bin/${so}" elf x86_64 4.8 template_release bluez)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${WORK_DIR}/out/tampered.zip" --format=zip addons
    WORKING_DIRECTORY "${unpacked}")
check_zip("${WORK_DIR}/out/tampered.zip")
expect("${rc}:${said}" "^1:.*bin/${so}: it is built against the engine API 4\\.8"
    "the check refuses a library that would not load")

# Each library that would not load where the .gdextension file says it does,
# in the place of the good one: refused by name and why, and no zip.
set(refusals
    "linux release, built against a newer engine's API|${so}|elf x86_64 4.8 template_release bluez|is built against the engine API 4\\.8 and loads only in Godot 4\\.8 or later, but compatibility_minimum says 4\\.7"
    "linux release, the simulated flavour|${so}|elf x86_64 4.7 template_release sim|is the simulated flavour for tests"
    "linux release, a debug build|${so}|elf x86_64 4.7 template_debug bluez|is a template_debug build, but linux\\.release\\.x86_64 needs template_release"
    "linux release, a Windows DLL|${so}|pe x86_64 4.7 template_release bluez|is windows x86_64, but linux\\.release\\.x86_64 needs a linux library for x86_64"
    "linux release, for arm64|${so}|elf arm64 4.7 template_release bluez|is linux arm64, but"
    "linux release, 32-bit|${so}|elf32 x86 4.7 template_release bluez|is a 32-bit ELF file, but"
    "linux release, a program|${so}|elf-exec x86_64 4.7 template_release bluez|is an ELF file for x86_64 that is not a shared library"
    "linux release, not ours|${so}|elf x86_64 none - -|says nothing of what it was built for"
    "windows debug, the BlueZ backend|${dll}|pe x86_64 4.7 template_debug bluez|is built for the Bluetooth platform bluez, but windows needs winrt"
    "windows debug, 32-bit|${dll}|pe x86 4.7 template_debug winrt|is windows x86, but windows\\.debug\\.x86_64 needs a windows library for x86_64"
    "windows debug, a program|${dll}|pe-exe x86_64 4.7 template_debug winrt|is a Windows program for x86_64, not a DLL"
    "windows debug, an ELF library|${dll}|elf x86_64 4.7 template_debug winrt|is linux x86_64, but windows\\.debug\\.x86_64 needs a windows library")
foreach(case IN LISTS refusals)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 what)
    list(GET case 1 file)
    list(GET case 2 made)
    list(GET case 3 why)
    separate_arguments(made UNIX_COMMAND "${made}")
    file(RENAME "${bin}/${file}" "${WORK_DIR}/kept")
    fake("${bin}/${file}" ${made})
    set(zip "${WORK_DIR}/out/refused.zip")
    file(REMOVE "${zip}")
    package("${zip}")
    set(refused FALSE)
    if(NOT rc EQUAL 0 AND NOT EXISTS "${zip}")
        set(refused TRUE)
    endif()
    check(refused "${what}: package must fail and make no zip, got rc=${rc}:\n${errors}")
    expect("${errors}" "package: refused bin/${file}: it ${why}" "${what}: the refusal names the file and why")
    file(RENAME "${WORK_DIR}/kept" "${bin}/${file}")
endforeach()

checks_done()
