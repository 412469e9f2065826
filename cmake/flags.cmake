# halvo_flags: the compile and link flags of every target of this project,
# as one INTERFACE target, rather than directory-wide options that would
# also reach a project that adds this one as a subdirectory.
#
#   HALVO_WERROR=ON                    warnings are errors
#   HALVO_SANITIZE=address,undefined   ASan + UBSan, or =thread for TSan;
#                                      every finding aborts the test that hit it
#   HALVO_FUZZ=ON                      clang only: coverage for libFuzzer and
#                                      the tests/fuzz targets linked against it
#
# halvo_objects carries it to everything that links the library's objects;
# the few targets that do not link it themselves. The sanitizer flags reach
# the library's objects too, so the tests exercise instrumented library code.
option(HALVO_WERROR "Treat compiler warnings as errors" OFF)
set(HALVO_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread)")
option(HALVO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

# The warnings alone, for a target that must stay uninstrumented.
set(HALVO_WARNINGS -Wall -Wextra -Wpedantic $<$<BOOL:${HALVO_WERROR}>:-Werror>)

add_library(halvo_flags INTERFACE)
target_compile_options(halvo_flags INTERFACE ${HALVO_WARNINGS})

if(HALVO_SANITIZE)
  target_compile_options(halvo_flags INTERFACE -fsanitize=${HALVO_SANITIZE}
    -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  target_link_options(halvo_flags INTERFACE -fsanitize=${HALVO_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang leaves the sanitizer runtime out of shared objects, which the
    # library's -z defs refuses; linking the runtime as a shared object
    # everywhere gives the library its symbols and every program one copy.
    # A program that loads no libhalvo.so may keep the static runtime by
    # setting its property HALVO_STATIC_SANITIZER_RUNTIME.
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
      OUTPUT_VARIABLE halvo_sanitizer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(halvo_sanitizer_runtime_dir ${halvo_sanitizer_runtime} DIRECTORY)
    target_link_options(halvo_flags INTERFACE
      $<$<NOT:$<BOOL:$<TARGET_PROPERTY:HALVO_STATIC_SANITIZER_RUNTIME>>>:-shared-libsan>
      -Wl,-rpath,${halvo_sanitizer_runtime_dir})
  endif()
endif()

if(HALVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HALVO_FUZZ needs clang (-fsanitize=fuzzer)")
  endif()
  target_compile_options(halvo_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
