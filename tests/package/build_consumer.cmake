# Configures and builds the consumer project against the installed package.
# The build folder is kept from one run to the next (only what changed is
# rebuilt), but it is configured afresh each time: a cached pkg-config or
# find_package result would hide a broken package.
#
#   cmake -DSOURCE_DIR=<consumer> -DBINARY_DIR=<dir> -DPREFIX=<install prefix>
#         -DPKG_CONFIG_DIR=<prefix/libdir/pkgconfig> -DGENERATOR=<generator>
#         [-DMAKE_PROGRAM=...] [-DCXX_COMPILER=...] [-DSANITIZE=...]
#         -P build_consumer.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR BINARY_DIR PREFIX PKG_CONFIG_DIR GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_consumer.cmake: -D${var}=... is required")
  endif()
endforeach()

# pkg-config finds didedad.pc in the prefix and libjxl where it always does.
if(DEFINED ENV{PKG_CONFIG_PATH} AND NOT "$ENV{PKG_CONFIG_PATH}" STREQUAL "")
  set(ENV{PKG_CONFIG_PATH} "${PKG_CONFIG_DIR}:$ENV{PKG_CONFIG_PATH}")
else()
  set(ENV{PKG_CONFIG_PATH} "${PKG_CONFIG_DIR}")
endif()

set(args --fresh -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G "${GENERATOR}"
         "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DQJXL_INSTALL_PREFIX=${PREFIX}"
         "-DQJXL_SANITIZE=${SANITIZE}")
if(MAKE_PROGRAM)
  list(APPEND args "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
if(CXX_COMPILER)
  list(APPEND args "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" ${args} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the consumer against ${PREFIX} failed (${rc})")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}" --config Release
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the consumer against ${PREFIX} failed (${rc})")
endif()
