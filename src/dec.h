// Decode layer: basic info and full RGBA8 decodes on a codec instance.
#ifndef QJXL_SRC_DEC_H_
#define QJXL_SRC_DEC_H_

#include <cstdint>

// Result codes of the decode layer that callers tell apart.
enum : int32_t {
  kQjxlDecOk = 0,
  kQjxlDecScaleFailed = 6,
};

#endif  // QJXL_SRC_DEC_H_
