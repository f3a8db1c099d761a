cmake_minimum_required(VERSION 3.25)

# cmake -DGODOT=<engine> -DEXTENSION=<library> -DADDON=<addon folder> -DSOURCE_DIR=<repository>
#       -DWORK=<scratch folder> -P package_check.cmake
#
# The release check (scripts/check_package.sh) on zips holding this build's
# library, which was built against the engine's own API: under a
# .gdextension made for that engine it loads there and the engine knows
# VoraBle; under the addon's own, whose compatibility_minimum is older, it is
# refused by what the library says of itself, as is the simulated flavour in
# a zip meant for players.
include(${CMAKE_CURRENT_LIST_DIR}/../build/checks.cmake)

execute_process(COMMAND "${GODOT}" --headless --version OUTPUT_VARIABLE version)
string(REGEX MATCH "^[0-9]+\\.[0-9]+" version "${version}")
file(READ "${ADDON}/vora_ble.gdextension" configuration)
string(REGEX REPLACE "\\[libraries\\].*" "" configuration "${configuration}")
get_filename_component(library "${EXTENSION}" NAME)

# zip_with(<name> <compatibility_minimum>): a zip of the addon whose only
# library is this build's, for linux.debug.x86_64.
function(zip_with name minimum)
    set(root "${WORK}/${name}")
    file(REMOVE_RECURSE "${root}")
    file(COPY "${ADDON}/" DESTINATION "${root}/addons/vora_ble" PATTERN "bin" EXCLUDE)
    file(COPY "${SOURCE_DIR}/LICENSE" DESTINATION "${root}/addons/vora_ble")
    file(COPY "${EXTENSION}" DESTINATION "${root}/addons/vora_ble/bin")
    string(REGEX REPLACE "compatibility_minimum = \"[^\"]*\"" "compatibility_minimum = \"${minimum}\"" text "${configuration}")
    file(WRITE "${root}/addons/vora_ble/vora_ble.gdextension" "${text}[libraries]\n\nlinux.debug.x86_64 = \"bin/${library}\"\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${WORK}/${name}.zip" --format=zip addons WORKING_DIRECTORY "${root}")
endfunction()

function(check_zip zip)
    execute_process(COMMAND bash "${SOURCE_DIR}/scripts/check_package.sh" "${zip}" --engine "${GODOT}" ${ARGN}
        RESULT_VARIABLE result OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
    set(said "${result}:${stdout}${stderr}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
zip_with(engine "${version}")
check_zip("${WORK}/engine.zip" --simulated-too)
expect("${said}" "^0:.*bin/${library} loads in Godot ${version}\n.*is fit to release"
    "made for the engine at hand, the library loads in it")
check_zip("${WORK}/engine.zip")
expect("${said}" "^1:.*bin/${library}: it is the simulated flavour for tests"
    "the simulated flavour is no release")

zip_with(older 4.7)
check_zip("${WORK}/older.zip" --simulated-too)
expect("${said}" "^1:.*bin/${library}: it is built against the engine API ${version} and loads only in Godot ${version} or later, but compatibility_minimum says 4\\.7"
    "a library made for a newer engine than compatibility_minimum is refused")

checks_done()
message(STATUS "release check: loads in Godot ${version} where it should, refused where it would not load")
