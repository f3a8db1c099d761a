# Brings in the two platforms: the stand-ins under sim/, or the real ones.
# Each provides an INTERFACE or library target the sources link against:
#   vora::engine  — godot-cpp, or the engine stand-in
#   vora::winrt   — C++/WinRT with windowsapp, or the Windows Runtime stand-in

if(VORA_PLATFORM STREQUAL "sim")
    add_subdirectory(${PROJECT_SOURCE_DIR}/sim/winrt ${PROJECT_BINARY_DIR}/sim/winrt)
    add_library(vora::winrt ALIAS winrt_sim)
else()
    include(${PROJECT_SOURCE_DIR}/cmake/winrt.cmake)
endif()

if(VORA_ENGINE STREQUAL "sim")
    add_subdirectory(${PROJECT_SOURCE_DIR}/sim/engine ${PROJECT_BINARY_DIR}/sim/engine)
    add_library(vora::engine ALIAS engine_sim)
    set(VORA_LIBRARY_PLATFORM linux)
else()
    include(${PROJECT_SOURCE_DIR}/cmake/godot_cpp.cmake)
    set(VORA_LIBRARY_PLATFORM windows)
endif()
