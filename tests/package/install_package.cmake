# Installs the built tree into a fresh prefix, as `cmake --install` does for
# users, and checks that the package's files are there. Builds nothing.
#
#   cmake -DBUILD_DIR=<build> -DPREFIX=<dir> [-DCONFIG=<cfg>] -DFILES="<rel>|<rel>|..."
#         -P install_package.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR PREFIX FILES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_package.cmake: -D${var}=... is required")
  endif()
endforeach()

string(REPLACE "|" ";" FILES "${FILES}")

file(REMOVE_RECURSE "${PREFIX}")
set(config_args)
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                        ${config_args}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} --prefix ${PREFIX} failed (${rc})")
endif()

set(missing)
foreach(file IN LISTS FILES)
  if(NOT EXISTS "${PREFIX}/${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
file(GLOB targets_config "${PREFIX}/*/cmake/didedad/didedadTargets-*.cmake"
                         "${PREFIX}/*/*/cmake/didedad/didedadTargets-*.cmake")
if(NOT targets_config)
  list(APPEND missing "<libdir>/cmake/didedad/didedadTargets-<config>.cmake")
endif()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "not installed under ${PREFIX}:\n  ${text}")
endif()
message(STATUS "installed into ${PREFIX}")
