# The register-only multiply-add probes (madd_probe.h), for the benchmarks
# and for halvo bench: madd_probe_isa.cpp built once per instruction set with
# that set's flags, whatever the host, and the table that picks at run time
# the ones the processor has.
if(NOT TARGET halvo_madd_probe)
  set(probe_dir ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(halvo_madd_probe STATIC ${probe_dir}/madd_probe.cpp)
  target_include_directories(halvo_madd_probe PUBLIC ${probe_dir})
  target_link_libraries(halvo_madd_probe PUBLIC halvo_objects Threads::Threads)
  set_target_properties(halvo_madd_probe PROPERTIES POSITION_INDEPENDENT_CODE ON)
  foreach(set_flags IN ITEMS "sse2|" "avx2|-mavx2" "avx512|-march=x86-64-v4"
                             "avx512_vnni|-march=x86-64-v4;-mavx512vnni"
                             "avx_vnni|-mavx2;-mavxvnni")
    string(REPLACE "|" ";" parts "${set_flags}")
    list(POP_FRONT parts set)
    add_library(madd_probe_${set} OBJECT ${probe_dir}/madd_probe_isa.cpp)
    target_include_directories(madd_probe_${set} PRIVATE ${PROJECT_SOURCE_DIR}/src ${probe_dir})
    target_compile_definitions(madd_probe_${set} PRIVATE PROBE_SET=${set})
    target_compile_options(madd_probe_${set} PRIVATE -O2 ${parts})
    target_link_libraries(madd_probe_${set} PRIVATE halvo_flags)
    set_target_properties(madd_probe_${set} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_sources(halvo_madd_probe PRIVATE $<TARGET_OBJECTS:madd_probe_${set}>)
  endforeach()
endif()
