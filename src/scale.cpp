#include "scale.h"

#include <libyuv/scale_argb.h>

#include <limits>

#include "qjxl/qjxl.h"

namespace {

// Debian's libyuv (0.0~git20230123) first simplifies the filter, then picks
// an inner routine from two 16.16 fixed-point steps, (width << 16) / dst_width
// and (height << 16) / dst_height, each held in an int. The functions below
// redo that arithmetic, in 64 bits, to find the geometries that routine
// cannot handle. Every cell gets the same source and destination, so the
// routine is the same for all of them.

int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// libyuv's filter simplification (its products are 32-bit, so they wrap too).
libyuv::FilterMode reduced_filter(int64_t width, int64_t height, int32_t dst_width,
                                  int32_t dst_height, libyuv::FilterMode filter) {
  if (filter == libyuv::kFilterBox &&
      (wrap32(int64_t{dst_width} * 2) >= width || wrap32(int64_t{dst_height} * 2) >= height)) {
    filter = libyuv::kFilterBilinear;
  }
  if (filter == libyuv::kFilterBilinear) {
    if (height == 1 || dst_height == height || wrap32(int64_t{dst_height} * 3) == height) {
      filter = libyuv::kFilterLinear;
    }
    if (width == 1) filter = libyuv::kFilterNone;
  }
  if (filter == libyuv::kFilterLinear &&
      (width == 1 || dst_width == width || wrap32(int64_t{dst_width} * 3) == width)) {
    filter = libyuv::kFilterNone;
  }
  return filter;
}

struct steps {
  int64_t x = 0, y = 0, dx = 0, dy = 0;
  bool overflow = false;  // a step or the mirrored start leaves the int
};

// (num << 16) / div; libyuv's x86 division traps when that leaves the int.
int64_t fixed_div(int64_t num, int64_t div, steps* s) {
  const int64_t q = (num << 16) / div;
  if (q > std::numeric_limits<int32_t>::max()) s->overflow = true;
  return q;
}
int64_t fixed_div1(int64_t num, int64_t div) { return ((num << 16) - 0x00010001) / (div - 1); }
int64_t centre(int64_t d, int64_t offset) {
  return d < 0 ? -((-d >> 1) + offset) : (d >> 1) + offset;
}

// libyuv's starting coordinates and steps; the height is already positive
// (a bottom-up source is flipped first).
steps steps_for(int32_t src_width, int64_t height, int32_t dst_width, int32_t dst_height,
                libyuv::FilterMode filter) {
  steps s;
  const int64_t width = src_width < 0 ? -int64_t{src_width} : int64_t{src_width};
  // A 1-pixel destination of a long axis steps by 1.0 (not for a mirrored width).
  const int64_t w = dst_width == 1 && src_width >= 32768 ? src_width : dst_width;
  const int64_t h = dst_height == 1 && height >= 32768 ? height : dst_height;
  if (filter == libyuv::kFilterBox) {
    s.dx = fixed_div(width, w, &s);
    s.dy = fixed_div(height, h, &s);
  } else if (filter == libyuv::kFilterBilinear || filter == libyuv::kFilterLinear) {
    if (w <= width) {
      s.dx = fixed_div(width, w, &s);
      s.x = centre(s.dx, -32768);
    } else if (src_width > 1 && w > 1) {  // signed: a mirrored enlargement keeps 0
      s.dx = fixed_div1(width, w);
    }
    if (filter == libyuv::kFilterLinear) {
      s.dy = fixed_div(height, h, &s);
      s.y = s.dy >> 1;
    } else if (h <= height) {
      s.dy = fixed_div(height, h, &s);
      s.y = centre(s.dy, -32768);
    } else if (height > 1 && h > 1) {
      s.dy = fixed_div1(height, h);
    }
  } else {
    s.dx = fixed_div(width, w, &s);
    s.dy = fixed_div(height, h, &s);
    s.x = centre(s.dx, 0);
    s.y = centre(s.dy, 0);
  }
  if (src_width < 0) {  // mirrored: start at the right, x += (dst_width - 1) * dx
    s.x += (w - 1) * s.dx;
    if (s.x > std::numeric_limits<int32_t>::max()) s.overflow = true;
    s.dx = -s.dx;
  }
  return s;
}

enum class routine {
  halve,         // exact 2x on x, even whole shrink on y: whole rows
  quarter_box,   // exact 4x on x with the box filter: whole rows
  even,          // other even whole shrinks on both axes: whole rows
  copy,          // same size
  vertical,      // width kept, rows interpolated
  enlarge_rows,  // rows interpolated, height enlarged
  shrink_rows,   // rows interpolated, height shrunk
  point,         // point sampling
};

routine routine_for(const steps& s, libyuv::FilterMode* filter) {
  if (((s.dx | s.dy) & 0xffff) == 0) {
    if (s.dx == 0 || s.dy == 0) {
      *filter = libyuv::kFilterNone;
    } else if (!(s.dx & 0x10000) && !(s.dy & 0x10000)) {
      if (s.dx == 0x20000) return routine::halve;
      if (s.dx == 0x40000 && *filter == libyuv::kFilterBox) return routine::quarter_box;
      return routine::even;
    } else if ((s.dx & 0x10000) && (s.dy & 0x10000)) {
      *filter = libyuv::kFilterNone;
      if (s.dx == 0x10000 && s.dy == 0x10000) return routine::copy;
    }
  }
  if (s.dx == 0x10000 && (s.x & 0xffff) == 0) return routine::vertical;
  if (*filter != libyuv::kFilterNone) {
    return s.dy < 0x10000 ? routine::enlarge_rows : routine::shrink_rows;
  }
  return routine::point;
}

// Scales on which Debian's libyuv traps, aborts, reads before the source,
// reads more than kQjxlScaleSlack bytes past its end or computes with a
// wrapped coordinate, even with clips it accepts. Sizes that libyuv refuses
// itself are left to it.
bool libyuv_cannot_scale(int32_t src_width, int32_t src_height, int32_t dst_width,
                         int32_t dst_height, const qjxl_scale_grid& grid,
                         libyuv::FilterMode filter) {
  if (src_width == 0 || src_height == 0 || dst_width < 1 || dst_height < 1) return false;
  const int64_t width = src_width < 0 ? -int64_t{src_width} : int64_t{src_width};
  const int64_t height = src_height < 0 ? -int64_t{src_height} : int64_t{src_height};
  libyuv::FilterMode f = reduced_filter(width, height, dst_width, dst_height, filter);
  const steps s = steps_for(src_width, height, dst_width, dst_height, f);
  // A shrink of 32768 times or more traps; a mirrored start past the int
  // reads before the source.
  if (s.overflow) return true;
  const routine r = routine_for(s, &f);
  switch (r) {
    case routine::quarter_box:  // asserts that the row step is a multiple of 4
      if ((s.dy & 0x3ffff) != 0) return true;
      break;
    case routine::even:  // asserts an even source width and height
      if ((width & 1) || (height & 1)) return true;
      break;
    case routine::halve:
      // The linear filter starts each row one pixel to the left: on a
      // bottom-up source whose last row read is the first in memory, that
      // is before the source.
      if (f == libyuv::kFilterLinear && src_height < 0 &&
          height - 1 - (s.y >> 16) - int64_t{dst_height - 1} * (s.dy >> 16) == 0) {
        return true;
      }
      break;
    case routine::vertical:
    case routine::enlarge_rows:
    case routine::shrink_rows:
      // These keep the last row's coordinate, (height - 1) << 16, in an int.
      if (height > 32768) return true;
      // The linear filter enlarging the height clamps rows against the whole
      // source from a clip's own first row, and reads a row past the end.
      if (r == routine::enlarge_rows && f == libyuv::kFilterLinear && grid.row_height.size() > 1) {
        return true;
      }
      break;
    case routine::point:
      // The row coordinate of each clip, counted from its own first row, is
      // an int: a row of cells may not span 32768 source rows.
      for (size_t i = 0; i < grid.row_height.size(); ++i) {
        if (grid.row_height[i] == 0) continue;
        const int64_t y = grid.row_y[i] == 0 ? s.y : s.y + ((grid.row_y[i] * s.dy) & 0xffff);
        if (y + (grid.row_height[i] - 1) * s.dy > std::numeric_limits<int32_t>::max()) return true;
      }
      break;
    case routine::copy:
      break;
  }
  return false;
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

  qjxl_scale_grid grid;
  qjxl_scale_split(dst_width, cols, &grid.col_width, &grid.col_x);
  qjxl_scale_split(dst_height, rows, &grid.row_height, &grid.row_y);
  // Refused before any cell, as libyuv refuses a bad argument.
  if (libyuv_cannot_scale(src_width, src_height, dst_width, dst_height, grid, filter)) return -1;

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
