// The tiled scaler's arithmetic over arbitrary 32-bit geometry, and
// libyuvARGBScale over geometry that fits small buffers.
//
// Input: source width and height, destination width and height and tile size
// as little-endian int32, then the filter mode. The grid is computed from the
// values as they are; for the scale itself the sizes are folded into small
// ranges (a source of at most 2^16 pixels, a destination of at most 2^16
// pixels, either up to 70000 wide or tall), the tile size is kept.
//
// Beyond what the sanitizers catch, the target traps when the grid does not
// cover the destination exactly, when the scaler writes past the destination,
// or when it reports success for a destination or source that libyuv refuses.
// The source has the kQjxlScaleSlack readable bytes after it that the
// scaler's contract asks for; a scale that libyuv cannot do safely (an abort,
// a trap or a read outside that) is refused by the scaler, so it is never
// reached here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qjxl/qjxl.h"
#include "scale.h"

namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kFill = 0xA5;
constexpr int32_t kMaxCells = 1 << 16;  // per axis, for the grid check
constexpr int64_t kMaxArea = 1 << 16;
constexpr int32_t kMaxExtent = 70000;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

int32_t read_i32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(v);
}

void check_split(int32_t src_extent, int32_t tile, int32_t dst_extent) {
  const int32_t count = qjxl_scale_cell_count(src_extent, tile);
  if (tile >= 0) check(count >= 1);
  if (count < 1 || count > kMaxCells) return;
  std::vector<int32_t> extents;
  std::vector<int32_t> offsets;
  qjxl_scale_split(dst_extent, count, &extents, &offsets);
  check(extents.size() == size_t(count) && offsets.size() == size_t(count));
  const int32_t base = extents.front();
  int64_t covered = 0;
  for (int32_t i = 0; i < count; ++i) {
    check(offsets[size_t(i)] == int64_t{i} * base);
    if (i + 1 < count) check(extents[size_t(i)] == base);
    covered += extents[size_t(i)];
  }
  check(covered == dst_extent);
  check(int64_t{offsets.back()} + extents.back() == dst_extent);
}

int32_t fold(int32_t v, int32_t limit) { return v % (limit + 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 21) return 0;
  const int32_t src_width = read_i32(data);
  const int32_t src_height = read_i32(data + 4);
  const int32_t dst_width = read_i32(data + 8);
  const int32_t dst_height = read_i32(data + 12);
  const int32_t tile = read_i32(data + 16);
  auto filter = static_cast<libyuv::FilterMode>(data[20] % 4);

  check_split(src_width, tile, dst_width);
  check_split(src_height, tile, dst_height);

  const int32_t sw = fold(src_width, kMaxExtent);
  const int32_t sh = fold(src_height, kMaxExtent);
  const int32_t dw = fold(dst_width, kMaxExtent);
  const int32_t dh = fold(dst_height, kMaxExtent);
  const int64_t src_area = int64_t{std::abs(sw)} * std::abs(sh);
  const int64_t dst_area = dw > 0 && dh > 0 ? int64_t{dw} * dh : 0;
  if (src_area > kMaxArea || dst_area > kMaxArea) return 0;
  // Many tiny cells make each input slow without reaching new code.
  const int32_t rows = qjxl_scale_cell_count(sh, tile);
  if (int64_t{qjxl_scale_cell_count(sw, tile)} * rows > 4096) return 0;
  // Every filter, mirrored sources included: what libyuv reads past a source
  // stays within the slack.
  std::vector<uint8_t> src(size_t(src_area) * 4 + kQjxlScaleSlack);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 31 + 7);
  std::vector<uint8_t> dst(size_t(dst_area) * 4 + kGuard, kFill);
  const int32_t result =
      libyuvARGBScale(sw == 0 || sh == 0 ? nullptr : src.data(), std::abs(sw) * 4, sw, sh,
                      dst.data(), dw * 4, dw, dh, tile, filter);
  check(result == 0 || result == -1);
  for (size_t i = size_t(dst_area) * 4; i < dst.size(); ++i) check(dst[i] == kFill);
  if (dw < 1 || dh < 1 || sw == 0 || sh == 0) {
    check(result == -1 || qjxl_scale_cell_count(sw, tile) < 1 ||
          qjxl_scale_cell_count(sh, tile) < 1);
    for (size_t i = 0; i < size_t(dst_area) * 4; ++i) check(dst[i] == kFill);
  }
  return 0;
}
