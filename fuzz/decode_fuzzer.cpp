// Basic info and decodes of arbitrary bytes. The first two bytes choose a
// requested size of up to 129 x 129 pixels; the rest is the JPEG XL input.
// Each input is read for its basic information, then decoded at the size it
// declares (when that is small enough to hold) and at the requested size.
//
// Beyond what the sanitizers catch, the target traps when a decode writes
// past its destination, or writes it at all with a code other than 0 and 6.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qjxl/qjxl.h"

namespace {

// Declared images above this many pixels are not decoded: a tiny file can
// describe a huge image, and decoding one is work, not a finding.
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;
constexpr size_t kGuard = 64;
constexpr uint8_t kFill = 0xA5;

void* decoder_instance() {
  static void* instance = qjxl_create_instance(1, 1);  // no thread pool: one thread per input
  return instance;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void decode_at(const uint8_t* data, size_t size, int32_t width, int32_t height) {
  const size_t pixels = width > 0 && height > 0 ? size_t(width) * size_t(height) * 4 : 0;
  std::vector<uint8_t> dst(pixels + kGuard, kFill);
  std::vector<uint8_t> icc_data(3, kFill);
  std::vector<uint8_t> icc_original(3, kFill);
  const int32_t code = qjxldec_decode_data(decoder_instance(), data, size, dst.data(), width,
                                           height, &icc_data, &icc_original);
  for (size_t i = pixels; i < dst.size(); ++i) check(dst[i] == kFill);
  if (code != 0 && code != 6) {
    for (size_t i = 0; i < pixels; ++i) check(dst[i] == kFill);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < 2) return 0;
  const int32_t width = input[0] % 130;
  const int32_t height = input[1] % 130;
  const uint8_t* data = input + 2;
  const size_t size = input_size - 2;

  JxlBasicInfo info;
  std::memset(&info, 0, sizeof info);
  const int32_t code = qjxldec_decode_info(decoder_instance(), data, size, &info);
  const uint64_t declared = uint64_t{info.xsize} * info.ysize;
  if (code == 0 && declared > kMaxPixels) return 0;
  if (code == 0 && declared > 0) {
    decode_at(data, size, int32_t(info.xsize), int32_t(info.ysize));
  }
  decode_at(data, size, width, height);
  return 0;
}
