cmake_minimum_required(VERSION 3.25)

# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
#       -DEXPECTED_<target>=a|b|c -DEXPECTED_DIR_<target>=<folder of relative ones>
#       [-DCLANG_CL=<clang-cl>] -P windows_configure.cmake
include(${CMAKE_CURRENT_LIST_DIR}/checks.cmake)

# Configures the real-platform build in a fresh folder (or again in the same
# one with KEEP as first argument); sets rc and out.
function(configure name)
    set(dir "${WORK_DIR}/${name}")
    if(ARGV1 STREQUAL "KEEP")
        list(POP_FRONT ARGN)
    else()
        file(REMOVE_RECURSE "${dir}")
    endif()
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${dir}" ${ARGN}
                -DVORA_ENGINE=godot-cpp -DVORA_PLATFORM=winrt
        RESULT_VARIABLE result
        OUTPUT_VARIABLE stdout
        ERROR_VARIABLE stderr)
    set(rc "${result}" PARENT_SCOPE)
    set(out "${stdout}${stderr}" PARENT_SCOPE)
endfunction()

# The configure must fail with the pattern, before godot-cpp is fetched and
# before any C++/WinRT tool ran.
function(expect_refusal name pattern)
    configure(${name} ${ARGN})
    # CMake wraps long messages; the pattern is matched with single spaces.
    string(REGEX REPLACE "[ \n]+" " " flat "${out}")
    set(refused FALSE)
    if(NOT rc EQUAL 0 AND flat MATCHES "${pattern}")
        set(refused TRUE)
    endif()
    set(not_fetched TRUE)
    if(out MATCHES "godot_cpp-populate|Populating godot_cpp|godot-cpp fixture")
        set(not_fetched FALSE)
    endif()
    set(not_run TRUE)
    if(EXISTS "${tool_log}" OR EXISTS "${WORK_DIR}/${name}/_cppwinrt")
        set(not_run FALSE)
    endif()
    check(refused "${name}: configure should fail with /${pattern}/, got rc=${rc}:\n${out}")
    check(not_fetched "${name}: godot-cpp must not be fetched before the platform checks")
    check(not_run "${name}: the C++/WinRT package must be neither kept nor run")
    set(_failures ${_failures} PARENT_SCOPE)
endfunction()

# What the shipped .gdextension names for each build type.
file(STRINGS "${SOURCE_DIR}/project/addons/vora_ble/vora_ble.gdextension" gdextension)
foreach(target template_debug template_release)
    string(REGEX REPLACE "^template_" "" kind "${target}")
    set(shipped_${target} "<not listed>")
    foreach(line IN LISTS gdextension)
        if(line MATCHES "^windows\\.${kind}\\.x86_64 *= *\"bin/([^\"]+)\"")
            set(shipped_${target} "${CMAKE_MATCH_1}")
        endif()
    endforeach()
endforeach()

# The host compiler cannot build the projection: refused before anything is
# fetched or generated.
expect_refusal(compiler_refused "needs MSVC \\(cl\\) or clang-cl" -G "${GENERATOR}")

# Configure-only: the same sources as the build that runs the tests, and for
# each build type the library the .gdextension file names.
foreach(target template_debug template_release)
    configure(configure_only_${target} -G "${GENERATOR}" -DVORA_CONFIGURE_ONLY=ON -DGODOTCPP_TARGET=${target})
    set(configured FALSE)
    if(rc EQUAL 0)
        set(configured TRUE)
    endif()
    check(configured "configure-only ${target} should succeed, got rc=${rc}:\n${out}")
    expect("${out}" "vora library: ${shipped_${target}}\n"
        "configure-only ${target}: the library must be named as the .gdextension file says")
    # A tag may not exist; a commit is what can be checked out for good.
    set(pin "<not named>")
    if(out MATCHES "godot-cpp ([0-9a-f]+) is not fetched")
        set(pin "${CMAKE_MATCH_1}")
    endif()
    string(LENGTH "${pin}" pin_length)
    set(by_commit FALSE)
    if(pin_length EQUAL 40)
        set(by_commit TRUE)
    endif()
    check(by_commit "configure-only ${target}: godot-cpp must be pinned by a full commit hash, not '${pin}'")
endforeach()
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

# Generated for a Windows target with clang-cl, with the Windows defaults:
# everything the real configuration does up to compiling, with small folders
# standing in for godot-cpp and for the C++/WinRT package, which report what
# they were given.
if(CLANG_CL)
    # godot-cpp: its options, SYSTEM include folders, and target_doc_sources as
    # it really is: the generated source is added to the library, which is
    # made to wait for generate_doc_source, and Python makes it, found when
    # godot-cpp's module is included, in godot-cpp's directory. The rule
    # reads Python3_EXECUTABLE where target_doc_sources is called; where that
    # is empty the real rule has no command and the build stops at the
    # missing source, which this one refuses at once.
    set(godot "${WORK_DIR}/godot_cpp_fixture")
    file(REMOVE_RECURSE "${godot}")
    file(WRITE "${godot}/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.17)
project(godot-cpp LANGUAGES CXX)
include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/GodotCPPModule.cmake)
message(STATUS "godot-cpp fixture: api ${GODOTCPP_API_VERSION}, target ${GODOTCPP_TARGET}, exceptions disabled ${GODOTCPP_DISABLE_EXCEPTIONS}, system headers ${GODOTCPP_SYSTEM_HEADERS}")
add_library(godot-cpp INTERFACE)
target_include_directories(godot-cpp SYSTEM INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
add_library(godot::cpp ALIAS godot-cpp)
]=])
    file(WRITE "${godot}/cmake/GodotCPPModule.cmake" [=[
find_package(Python3 3.4 REQUIRED COMPONENTS Interpreter)
function(target_doc_sources TARGET SOURCES)
    set(generated "${CMAKE_CURRENT_BINARY_DIR}/gen/doc_source.cpp")
    if(NOT Python3_EXECUTABLE)
        message(FATAL_ERROR "godot-cpp fixture: no Python3_EXECUTABLE where target_doc_sources is called: "
                            "the rule for ${generated} would have no command")
    endif()
    add_custom_command(OUTPUT "${generated}"
        COMMAND "${Python3_EXECUTABLE}" -c "open(r'${generated}', 'w').write('// generated')"
        DEPENDS ${SOURCES})
    add_custom_target(generate_doc_source DEPENDS "${generated}")
    target_sources(${TARGET} PRIVATE "${generated}")
    add_dependencies(${TARGET} generate_doc_source)
    message(STATUS "godot-cpp fixture: target_doc_sources(${TARGET} ${SOURCES})")
endfunction()
]=])

    # The package: a zip whose bin/cppwinrt.exe logs its arguments and writes
    # winrt/base.h into its -output folder.
    set(package_dir "${WORK_DIR}/cppwinrt_fixture")
    set(tool_log "${package_dir}/tool.log")
    file(REMOVE_RECURSE "${package_dir}")
    file(WRITE "${package_dir}/content/bin/cppwinrt.exe" "#!/bin/sh
echo \"$*\" >> '${tool_log}'
out=''
while [ $# -gt 0 ]; do [ \"$1\" = -output ] && out=$2; shift; done
mkdir -p \"$out/winrt\" && echo '// generated' > \"$out/winrt/base.h\"
")
    file(CHMOD "${package_dir}/content/bin/cppwinrt.exe" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    set(package "${package_dir}/microsoft.windows.cppwinrt.nupkg")
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${package}" --format=zip bin
        WORKING_DIRECTORY "${package_dir}/content")
    file(SHA256 "${package}" package_sha256)
    string(REPEAT "0" 64 wrong_sha256)

    set(windows -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER=${CLANG_CL}
        -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY -DFETCHCONTENT_SOURCE_DIR_GODOT_CPP=${godot}
        -DVORA_CPPWINRT_URL=file://${package})

    # Another version than the pinned one needs its hash; the pinned one is
    # checked against the pinned hash, which the fixture package does not have.
    expect_refusal(hash_not_set "vora: VORA_CPPWINRT_SHA256 is not set" ${windows} -DVORA_CPPWINRT_VERSION=2.0.250303.1)
    expect_refusal(pinned_hash_differs
        "has SHA-256 ${package_sha256}, but VORA_CPPWINRT_SHA256 is e889007b5d9235931e7340ddf737d2c346eebdd23c619f1f4f2426a2aae47180"
        ${windows})
    expect_refusal(hash_differs
        "has SHA-256 ${package_sha256}, but VORA_CPPWINRT_SHA256 is ${wrong_sha256}; it was deleted unused"
        ${windows} -DVORA_CPPWINRT_SHA256=${wrong_sha256})
    # Without the network and without a local godot-cpp (the C++/WinRT
    # headers given, as offline): one line saying so and how to build
    # offline, before anything is fetched.
    set(online ${windows})
    list(FILTER online EXCLUDE REGEX "^-DFETCHCONTENT_SOURCE_DIR_GODOT_CPP=")
    set(offline_headers "${WORK_DIR}/offline_headers")
    file(WRITE "${offline_headers}/winrt/base.h" "// generated")
    expect_refusal(godot_cpp_unreachable
        "vora: can't reach file:///nowhere/godot-cpp\\.git to fetch godot-cpp \\(no network\\?\\); build offline with -DFETCHCONTENT_SOURCE_DIR_GODOT_CPP="
        ${online} -DVORA_CPPWINRT_INCLUDE_DIR=${offline_headers} -DVORA_GODOT_CPP_REPOSITORY=file:///nowhere/godot-cpp.git)
    set(empty "${WORK_DIR}/empty_headers")
    file(MAKE_DIRECTORY "${empty}")
    expect_refusal(named_folder_without_headers "no winrt/base\\.h in ${empty}"
        ${windows} -DVORA_CPPWINRT_SHA256=${package_sha256} -DVORA_CPPWINRT_INCLUDE_DIR=${empty})

    foreach(target template_debug template_release)
        configure(cross_${target} ${windows} -DVORA_CPPWINRT_SHA256=${package_sha256} -DGODOTCPP_TARGET=${target})
        set(dir "${WORK_DIR}/cross_${target}")
        set(what "cross configure ${target}")
        set(configured FALSE)
        if(rc EQUAL 0)
            set(configured TRUE)
        endif()
        check(configured "${what} should succeed, got rc=${rc}:\n${out}")
        expect("${out}" "vora: C\\+\\+/WinRT headers from ${dir}/cppwinrt\n" "${what}: the generated headers are used")
        expect("${out}" "godot-cpp fixture: api 4\\.7, target ${target}, exceptions disabled OFF, system headers ON"
            "${what}: godot-cpp's options")
        set(log "")
        if(EXISTS "${tool_log}")
            file(READ "${tool_log}" log)
            file(REMOVE "${tool_log}")
        endif()
        expect("${log}" "^-input sdk -output ${dir}/cppwinrt\n$" "${what}: cppwinrt runs once, on the SDK's metadata")

        set(ninja "")
        if(EXISTS "${dir}/build.ninja")
            file(READ "${dir}/build.ninja" ninja)
        endif()
        # Every backend file: C++20, the generated folder ahead of every other
        # system include folder.
        set(backend_flags "")
        string(REGEX MATCHALL "build src/CMakeFiles/vora_backend\\.dir/[^\n]*\n(  [^\n]*\n)*" backend_steps "${ninja}")
        list(LENGTH backend_steps compiled)
        check(compiled "${what}: no compile step of vora_backend in build.ninja")
        foreach(step IN LISTS backend_steps)
            expect("${step}" "FLAGS = [^\n]*-std:c\\+\\+20" "${what}: the backend is compiled as C++20")
            expect("${step}" "INCLUDES = [^\n]*-imsvc${dir}/cppwinrt" "${what}: the generated headers come first")
            if(step MATCHES "-imsvc([^ \n]*)")
                set(first "${CMAKE_MATCH_1}")
                expect("${first}" "^${dir}/cppwinrt$" "${what}: the first system include folder")
            endif()
        endforeach()

        # The link step of the DLL, as generated: into the addon under the
        # name the .gdextension file gives it, against windowsapp, and for the
        # editor with the class reference compiled in after it was generated.
        set(link "<no link step>")
        if(ninja MATCHES "\nbuild [^\n]*/project/addons/vora_ble/bin/${shipped_${target}}[ :][^\n]*\n(  [^\n]*\n)*")
            set(link "${CMAKE_MATCH_0}")
        endif()
        expect("${link}" "windowsapp" "${what}: the DLL links windowsapp")
        expect("${link}" "build_marker\\.cpp\\.obj" "${what}: the DLL says what it was built for, for make package")
        if(target STREQUAL "template_debug")
            expect("${out}" "godot-cpp fixture: target_doc_sources\\(vora_ble [^)]*project/addons/vora_ble/doc_classes/VoraBle(Simulator)?\\.xml\\)"
                "${what}: the class reference is handed to godot-cpp")
            expect("${link}" "doc_source\\.cpp\\.obj" "${what}: the class reference is linked in")
            expect("${ninja}" "\nbuild gen/doc_source\\.cpp[ :][^\n]*\n(  [^\n]*\n)*  COMMAND = [^\n]*python[^\n]*doc_source\\.cpp"
                "${what}: Python generates the class reference")
            expect("${link}" "\\|\\|[^\n]*generate_doc_source" "${what}: the link waits for the generated reference")
        else()
            set(no_reference TRUE)
            if(out MATCHES "target_doc_sources" OR link MATCHES "doc_source")
                set(no_reference FALSE)
            endif()
            check(no_reference "${what}: release templates carry no class reference:\n${link}")
        endif()
    endforeach()

    # Configuring again keeps the generated headers: regenerating them would
    # rebuild the backend after every configure.
    configure(cross_template_debug KEEP ${windows} -DVORA_CPPWINRT_SHA256=${package_sha256})
    set(kept FALSE)
    if(rc EQUAL 0 AND NOT EXISTS "${tool_log}")
        set(kept TRUE)
    endif()
    check(kept "configuring again must not run cppwinrt again, got rc=${rc}:\n${out}")
endif()

checks_done()
if(CLANG_CL)
    message(STATUS "Windows configuration: refuses what cannot build, compiles the same sources, "
                   "generates for Windows with the pinned C++/WinRT")
else()
    message(STATUS "Windows configuration: refuses what cannot build, compiles the same sources "
                   "(no clang-cl here, so generating it for a Windows target was not tried)")
endif()
