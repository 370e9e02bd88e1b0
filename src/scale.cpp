#include "scale.h"

#include <libyuv/scale_argb.h>

#include "qjxl/qjxl.h"

namespace {

// Scales on which Debian's libyuv crashes or reads outside the source, even
// with a clip it accepts. Its 16.16 fixed-point stepping is held in an int:
// - a width shrunk 32768 times or more into 2 or more pixels: the step
//   (width << 16) / dst_width overflows and traps (SIGFPE); into 1 pixel
//   libyuv steps by 1.0 itself, unless the source is mirrored;
// - a source taller than 32768 rows: its last-row limit (height - 1) << 16
//   overflows, and it reads rows before the source;
// - a mirrored source wider than 32768 columns: its first column, (dst_width
//   - 1) steps in, overflows, and it reads before the source.
// Other wide sources are fine: libyuv steps columns in 64 bits past 32768.
// And its linear filter, given a clip that starts below the top row (any row
// of cells but the first), can read past the source's last row.
bool libyuv_cannot_scale(int32_t src_width, int32_t src_height, int32_t dst_width, int32_t rows,
                         libyuv::FilterMode filter) {
  const int64_t width = src_width < 0 ? -int64_t{src_width} : int64_t{src_width};
  const int64_t height = src_height < 0 ? -int64_t{src_height} : int64_t{src_height};
  if (height > 32768 || (src_width < 0 && width > 32768)) return true;
  if (filter == libyuv::kFilterLinear && rows > 1) return true;
  if (dst_width < 1 || width < int64_t{dst_width} * 32768) return false;
  return dst_width >= 2 || src_width < 0;
}

}  // namespace

int32_t qjxl_scale_cell_count(int32_t src_extent, int32_t tile_size) {
  if (src_extent <= tile_size) return 1;  // also every extent for a tile of 0
  if (tile_size == 0) return 1;
  return src_extent / tile_size + (src_extent % tile_size != 0 ? 1 : 0);
}

void qjxl_scale_split(int32_t dst_extent, int32_t count, std::vector<int32_t>* extents,
                      std::vector<int32_t>* offsets) {
  const int32_t base = dst_extent / count;
  extents->assign(static_cast<size_t>(count), base);
  offsets->resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) (*offsets)[static_cast<size_t>(i)] = i * base;
  // dst_extent - base * count is the division's remainder, so it cannot overflow.
  extents->back() = base + dst_extent % count;
}

extern "C" int32_t libyuvARGBScale(const uint8_t* src, int32_t src_stride, int32_t src_width,
                                   int32_t src_height, uint8_t* dst, int32_t dst_stride,
                                   int32_t dst_width, int32_t dst_height, int32_t tile_size,
                                   libyuv::FilterMode filter) {
  const int32_t cols = qjxl_scale_cell_count(src_width, tile_size);
  const int32_t rows = qjxl_scale_cell_count(src_height, tile_size);
  if (cols < 1 || rows < 1) return 0;
  // Refused before any cell, as libyuv refuses a bad argument.
  if (libyuv_cannot_scale(src_width, src_height, dst_width, rows, filter)) return -1;

  qjxl_scale_grid grid;
  qjxl_scale_split(dst_width, cols, &grid.col_width, &grid.col_x);
  qjxl_scale_split(dst_height, rows, &grid.row_height, &grid.row_y);

  // A destination narrower (or shorter) than the grid leaves some cells
  // without pixels. libyuv mishandles a zero-sized clip, and such a cell has
  // nothing to write, so it is skipped. An empty destination still goes to
  // libyuv, which refuses it.
  const bool dst_has_pixels = dst_width >= 1 && dst_height >= 1;
  for (size_t r = 0; r < grid.row_height.size(); ++r) {
    for (size_t c = 0; c < grid.col_width.size(); ++c) {
      const int32_t clip_w = grid.col_width[c];
      const int32_t clip_h = grid.row_height[r];
      if (dst_has_pixels && (clip_w == 0 || clip_h == 0)) continue;
      if (libyuv::ARGBScaleClip(src, src_stride, src_width, src_height, dst, dst_stride,
                                dst_width, dst_height, grid.col_x[c], grid.row_y[r], clip_w,
                                clip_h, filter) != 0) {
        return -1;
      }
    }
  }
  return 0;
}
