// Encode layer helpers shared with the worker and the public API.
#ifndef QJXL_SRC_ENC_H_
#define QJXL_SRC_ENC_H_

#include <cfloat>
#include <cmath>

// libjxl's Butteraugli distance for a quality from 0.1 (distance 8.5) to 1.0
// (just below 1.5), computed in double with the single-precision constants
// 0.1f and 0.9f. Out-of-range qualities are clamped; NaN is treated as the
// default quality 0.9.
float qjxl_quality_to_distance(float quality);

// The quality narrowed from the callers' double to the encoder's float,
// nearest float, with out-of-range values going to the infinities (which
// the distance mapping clamps) rather than to an undefined conversion.
inline float qjxl_narrow_quality(double quality) {
  if (quality > FLT_MAX) return INFINITY;
  if (quality < -FLT_MAX) return -INFINITY;
  return static_cast<float>(quality);
}

#endif  // QJXL_SRC_ENC_H_
