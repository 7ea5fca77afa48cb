# Hooks the fuzz targets into a configure of the repository root without touching its
# CMakeLists.txt: fuzz/run.sh passes this file as CMAKE_PROJECT_INCLUDE, and the targets are
# defined once the root directory has defined every library.
include_guard(GLOBAL)
option(TARV_BUILD_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)
if(TARV_BUILD_FUZZ)
  # Deferred arguments are expanded when the call runs, so the path goes through a variable.
  set(TARV_FUZZ_TARGETS ${CMAKE_CURRENT_LIST_DIR}/Targets.cmake)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${TARV_FUZZ_TARGETS})
endif()
