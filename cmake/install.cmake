include(CMakePackageConfigHelpers)

install(TARGETS halvo EXPORT halvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(HALVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/halvo)
install(EXPORT halvoTargets NAMESPACE halvo:: DESTINATION ${HALVO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/halvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/halvoConfig.cmake INSTALL_DESTINATION ${HALVO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/halvoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/halvoConfig.cmake ${PROJECT_BINARY_DIR}/halvoConfigVersion.cmake
  DESTINATION ${HALVO_CMAKE_DIR})

# The .pc file locates everything relative to itself, so an installed tree
# can be moved.
file(RELATIVE_PATH HALVO_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/halvo.pc.in ${PROJECT_BINARY_DIR}/halvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/halvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
