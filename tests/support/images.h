// Images made on the fly with libjxl and libjpeg, reference decodes done
// with libjxl directly, and access to the shared real images: for the tests,
// the benchmarks and the fuzzers' seed corpus.
#ifndef QJXL_TESTS_SUPPORT_IMAGES_H_
#define QJXL_TESTS_SUPPORT_IMAGES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qjxl/qjxl.h"

namespace fixtures {

using bytes = std::vector<uint8_t>;

// A photographic-like picture: smooth gradients, texture, hard edges and a
// little noise, `channels` interleaved 8-bit samples per pixel.
bytes photo(uint32_t width, uint32_t height, uint32_t channels = 3, uint32_t seed = 1);

struct jxl_options {
  bool lossless = false;
  float distance = 1.0f;
  uint32_t orientation = 1;   // JXL_ORIENT_*; 5..8 swap the axes
  bytes icc;                  // empty: sRGB
  uint32_t frames = 1;        // more than one: an animation
  bool container = false;
  int effort = 3;
};

// Encodes `pixels` (1 channel for grey, 3, or 4 with alpha) with libjxl
// directly.
bytes encode_jxl(const bytes& pixels, uint32_t width, uint32_t height, uint32_t channels,
                 const jxl_options& options = {});

// All the output of an encoder whose input is closed; empty when libjxl fails.
bytes drain(JxlEncoder* enc);

// The basic information of width x height 8-bit pixels coded in XYB (lossy),
// as the library's pixel encode describes them.
JxlBasicInfo xyb_rgb8_info(uint32_t width, uint32_t height);

struct decoded {
  bytes rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  bytes icc_data;
  bytes icc_original;
  uint32_t frames = 0;  // full frames seen when decoding to the end
};

// libjxl's own RGBA8 decode of the first frame, with both ICC profiles.
decoded reference_decode(const bytes& jxl);

// Both ICC profiles as libjxl's decoder gives them (pixels' first, then the
// original's), read no further than the colour encoding.
std::pair<bytes, bytes> reference_profiles(const bytes& jxl);

struct jpeg_options {
  int quality = 90;
  bool progressive = false;
  bool gray = false;
  bool subsample = true;  // 4:2:0, else 4:4:4
  int restart_rows = 0;   // restart markers every that many MCU rows
};

// A JPEG file of RGB8 pixels, made with libjpeg.
bytes encode_jpeg(const bytes& rgb, uint32_t width, uint32_t height, const jpeg_options& options = {});

// Rebuilds the JPEG file from a recompressed JPEG XL file; empty on failure.
bytes reconstruct_jpeg(const bytes& jxl);

// The bytes of a small valid PNG file (not JPEG XL, not JPEG).
bytes png_bytes();

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& data);

// Path of a shared real image, or "" when the shared folder is absent.
std::string testdata(const std::string& name);

struct instance_delete {
  void operator()(void* instance) const { qjxl_destroy_instance(instance); }
};
using instance_ptr = std::unique_ptr<void, instance_delete>;

inline instance_ptr make_instance(int32_t threads, int32_t mode) {
  return instance_ptr(qjxl_create_instance(threads, mode));
}

}  // namespace fixtures

#endif  // QJXL_TESTS_SUPPORT_IMAGES_H_
