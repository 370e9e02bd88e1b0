# Installs the library, its header, a CMake package (find_package(didedad)
# gives didedad::didedad) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS didedad EXPORT didedadTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FRAMEWORK DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qjxl)

set(QJXL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/didedad)
install(EXPORT didedadTargets NAMESPACE didedad:: DESTINATION ${QJXL_CMAKE_DIR})
configure_package_config_file(cmake/didedadConfig.cmake.in
  ${PROJECT_BINARY_DIR}/didedadConfig.cmake INSTALL_DESTINATION ${QJXL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/didedadConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/didedadConfig.cmake
  ${PROJECT_BINARY_DIR}/didedadConfigVersion.cmake
  cmake/dependencies.cmake
  DESTINATION ${QJXL_CMAKE_DIR})

configure_file(cmake/didedad.pc.in ${PROJECT_BINARY_DIR}/didedad.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/didedad.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
