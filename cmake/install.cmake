# Installs the library, its header, a CMake package (find_package(didedad)
# gives didedad::didedad) and a pkg-config file (didedad.pc). Both packages
# are relocatable: `cmake --install <build> --prefix <dir>` may put them
# anywhere.
include(CMakePackageConfigHelpers)

install(TARGETS didedad EXPORT didedadTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FRAMEWORK DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qjxl)
if(APPLE)
  # A framework keeps its public header inside the bundle (Headers/); hosts
  # include <qjxl/qjxl.h> from the include directory as on other systems.
  install(FILES include/qjxl/qjxl.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qjxl)
endif()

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

# didedad.pc finds the prefix from its own place (${pcfiledir}), so that the
# installed file is right under whatever prefix it was installed to.
set(QJXL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QJXL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH QJXL_PC_UP "/qjxl-root/${QJXL_PC_DIR}" "/qjxl-root")
  string(REGEX REPLACE "/$" "" QJXL_PC_UP "${QJXL_PC_UP}")
  set(QJXL_PC_PREFIX "\${pcfiledir}/${QJXL_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QJXL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QJXL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(APPLE)
  set(QJXL_PC_LIBS "-F\${libdir} -framework didedad")
else()
  set(QJXL_PC_LIBS "-L\${libdir} -ldidedad")
endif()
# The header includes libjxl's and libyuv's headers.
set(QJXL_PC_REQUIRES "libjxl >= 0.7")
set(QJXL_PC_CFLAGS "")
if(YUV_FOUND)
  string(APPEND QJXL_PC_REQUIRES ", libyuv")
elseif(YUV_INCLUDE_DIR AND NOT YUV_INCLUDE_DIR IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  set(QJXL_PC_CFLAGS " -I${YUV_INCLUDE_DIR}")
endif()
configure_file(cmake/didedad.pc.in ${PROJECT_BINARY_DIR}/didedad.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/didedad.pc DESTINATION ${QJXL_PC_DIR})
