# The register-only multiply-add probes (madd_probe.h), for the benchmarks
# and for halvo bench: madd_probe_isa.cpp built once per kernel level with
# that level's flags (cmake/kernel_levels.cmake), whatever the host, and the
# table that picks at run time the ones the processor has.
if(NOT TARGET halvo_madd_probe)
  set(probe_dir ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(halvo_madd_probe STATIC ${probe_dir}/madd_probe.cpp)
  target_include_directories(halvo_madd_probe PUBLIC ${probe_dir})
  target_link_libraries(halvo_madd_probe PUBLIC halvo_objects Threads::Threads)
  set_target_properties(halvo_madd_probe PROPERTIES POSITION_INDEPENDENT_CODE ON)
  include(${PROJECT_SOURCE_DIR}/cmake/kernel_levels.cmake)
  foreach(level IN LISTS HALVO_KERNEL_LEVELS)
    add_library(madd_probe_${level} OBJECT ${probe_dir}/madd_probe_isa.cpp)
    target_include_directories(madd_probe_${level} PRIVATE ${PROJECT_SOURCE_DIR}/src ${probe_dir})
    target_compile_definitions(madd_probe_${level} PRIVATE PROBE_SET=${level})
    target_compile_options(madd_probe_${level} PRIVATE -O2 ${HALVO_KERNEL_FLAGS_${level}})
    target_link_libraries(madd_probe_${level} PRIVATE halvo_flags)
    set_target_properties(madd_probe_${level} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_sources(halvo_madd_probe PRIVATE $<TARGET_OBJECTS:madd_probe_${level}>)
  endforeach()
endif()
