# Instrumented builds for the test command.
#
#   HALVO_SANITIZE=address,undefined   ASan + UBSan, or =thread for TSan;
#                                      every finding aborts the test that hit it
#   HALVO_FUZZ=ON                      clang only: coverage for libFuzzer and
#                                      the tests/fuzz targets linked against it
#
# The flags apply to every target, the library's objects included, so the
# tests exercise instrumented library code.
set(HALVO_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread)")
option(HALVO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(HALVO_SANITIZE)
  add_compile_options(-fsanitize=${HALVO_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${HALVO_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang leaves the sanitizer runtime out of shared objects, which the
    # library's -z defs refuses; linking the runtime as a shared object
    # everywhere gives the library its symbols and every program one copy.
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
      OUTPUT_VARIABLE halvo_sanitizer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(halvo_sanitizer_runtime_dir ${halvo_sanitizer_runtime} DIRECTORY)
    add_link_options(-shared-libsan -Wl,-rpath,${halvo_sanitizer_runtime_dir})
  endif()
endif()

if(HALVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HALVO_FUZZ needs clang (-fsanitize=fuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
