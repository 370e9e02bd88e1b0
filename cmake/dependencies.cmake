# libjxl, libjxl_threads and libyuv from the system (Debian: libjxl-dev,
# libyuv-dev). Debian's libyuv ships no pkg-config file, so it is looked up
# by hand when pkg-config does not know it.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(JXL REQUIRED IMPORTED_TARGET libjxl>=0.7 libjxl_threads>=0.7)

pkg_check_modules(YUV QUIET IMPORTED_TARGET libyuv)
if(YUV_FOUND)
  add_library(qjxl::yuv ALIAS PkgConfig::YUV)
else()
  find_path(YUV_INCLUDE_DIR libyuv/scale_argb.h REQUIRED)
  find_library(YUV_LIBRARY NAMES yuv REQUIRED)
  add_library(qjxl::yuv UNKNOWN IMPORTED)
  set_target_properties(qjxl::yuv PROPERTIES
    IMPORTED_LOCATION ${YUV_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${YUV_INCLUDE_DIR})
endif()
