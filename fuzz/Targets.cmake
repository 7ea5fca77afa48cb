# libFuzzer targets over the readers of file and network bytes, defined in the root directory's
# scope (fuzz/CMakeLists.txt or fuzz/Include.cmake includes this file). Run by hand through
# fuzz/run.sh, which configures a tree with clang and -fsanitize=fuzzer-no-link,address,undefined;
# CI does not build them.
include_guard(GLOBAL)  # defined once, whether the root adds fuzz/ or fuzz/Include.cmake does
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz targets need clang (libFuzzer)")
endif()

set(TARV_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TARV_FUZZ_LINK -fsanitize=fuzzer,address,undefined)

# Engine parsers: linked to the static engine archive.
foreach(name RecordingFile RecordingSet StreamFrameHeader CServerPushClient NvrReplyParsers
             CMJPEGAssembler CMPEG4Assembler COverHttpReceiver CH264Assembler CH265Assembler
             CAudioAssembler CSDP CRTSPRequester CRTPOverRTSPReceiver CAudioInReceiver
             HttpChunkDecoder H264SpsProbe H265SpsProbe Mpeg4VolProbe)
  add_executable(${name}_fuzz ${TARV_FUZZ_DIR}/${name}_fuzz.cpp)
  target_link_libraries(${name}_fuzz PRIVATE tarv_core)
  target_link_options(${name}_fuzz PRIVATE ${TARV_FUZZ_LINK})
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()

# Our dewarp library's option blocks, through its static archive (the same objects as the
# shared library).
add_executable(FisheyeOptionBlock_fuzz ${TARV_FUZZ_DIR}/FisheyeOptionBlock_fuzz.cpp)
target_link_libraries(FisheyeOptionBlock_fuzz PRIVATE fisheyesw_static)
target_link_options(FisheyeOptionBlock_fuzz PRIVATE ${TARV_FUZZ_LINK})
set_target_properties(FisheyeOptionBlock_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/fuzz)

# Desktop program parsers: linked like the program, to its archive and the engine's shared
# library. That library carries sanitizer-instrumented code, so it and these targets share the
# sanitizer runtime as a shared library (fuzz/run.sh links the library with -shared-libsan).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                OUTPUT_VARIABLE TARV_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(TARV_ASAN_RUNTIME_DIR ${TARV_ASAN_RUNTIME} DIRECTORY)
foreach(name ProfileReader CPictureEx MediaFileProbe CMediaSubtitle)
  add_executable(${name}_fuzz ${TARV_FUZZ_DIR}/${name}_fuzz.cpp)
  target_link_libraries(${name}_fuzz PRIVATE brevanto_core)
  target_link_options(${name}_fuzz PRIVATE ${TARV_FUZZ_LINK} -shared-libsan
                      -Wl,-rpath,${TARV_ASAN_RUNTIME_DIR})
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()

# Writes the seed corpora from the fixture writer (not a fuzz target).
add_executable(make_seeds ${TARV_FUZZ_DIR}/make_seeds.cpp)
target_link_libraries(make_seeds PRIVATE tarv_testsupport)
set_target_properties(make_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
