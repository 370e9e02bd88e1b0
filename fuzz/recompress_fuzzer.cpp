// Arbitrary bytes as a JPEG file for lossless recompression, then, on the
// same encoder, as RGB8 pixels for the synchronous pixel encode: bytes 0 and
// 1 choose a size of up to 16 x 16, bytes 2 to 9 the quality (any double,
// NaN and infinities included), the rest are the pixels. Odd first bytes
// hand the pixels to the encoder as an ICC profile too.
//
// Beyond what the sanitizers catch, the target traps when a successful
// recompression is not a container or a successful pixel encode is not a bare
// codestream: the two encodes share switches of the encoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "instance.h"
#include "qjxl/qjxl.h"

namespace {

void* encoder_instance() {
  static void* instance = qjxl_create_instance(1, 0);  // no thread pool: one thread per input
  return instance;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr uint8_t kContainerSignature[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' '};

// libjxl sizes its coefficient planes from the frame header before it reads
// any scan data, so a few hundred bytes can ask for gigabytes (a grayscale
// 26456 x 22874 frame takes 1.3 GB). Such inputs are skipped: it is the work
// their declared size calls for, not a finding. Every frame-header marker
// counts, wherever it sits: FF C0 to FF CF but for C4 (Huffman tables), C8
// and CC (arithmetic conditioning).
constexpr uint64_t kMaxSamples = uint64_t{1} << 24;

bool declares_too_many_samples(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 9 < size; ++i) {
    if (data[i] != 0xFF || (data[i + 1] & 0xF0) != 0xC0) continue;
    if (data[i + 1] == 0xC4 || data[i + 1] == 0xC8 || data[i + 1] == 0xCC) continue;
    const uint64_t height = uint64_t{data[i + 5]} << 8 | data[i + 6];
    const uint64_t width = uint64_t{data[i + 7]} << 8 | data[i + 8];
    const uint64_t components = data[i + 9];
    if (height * width * components > kMaxSamples) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* instance = static_cast<qjxl_instance*>(encoder_instance());
  if (declares_too_many_samples(data, size)) return 0;
  std::vector<uint8_t> out;
  if (qjxlenc_encode_jpeg_lossless(instance->encoder, nullptr, data, uint32_t(size), &out) == 1) {
    check(out.size() > sizeof kContainerSignature &&
          std::memcmp(out.data(), kContainerSignature, sizeof kContainerSignature) == 0);
  }

  if (size < 10) return 0;
  const int32_t width = 1 + data[0] % 16;
  const int32_t height = 1 + data[1] % 16;
  double quality;
  std::memcpy(&quality, data + 2, sizeof quality);
  const std::vector<uint8_t> rgb(data + 10, data + size);
  const std::vector<uint8_t> icc = data[0] % 2 ? rgb : std::vector<uint8_t>();
  std::vector<uint8_t> codestream;
  if (qjxl_encode_image(instance, rgb, width, height, quality, codestream, icc) == 0) {
    check(codestream.size() > 2 && codestream[0] == 0xFF && codestream[1] == 0x0A);
  }
  return 0;
}
