// Tiled scaler: the cell grid that libyuvARGBScale walks.
#ifndef QJXL_SRC_SCALE_H_
#define QJXL_SRC_SCALE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

// Tile size and filter that the decode layer scales with.
constexpr int32_t kQjxlScaleTile = 32768;

// Bytes past the source's last byte that libyuv may read (it reads up to 16
// past it in a right-hand cell); a source needs this much readable slack.
constexpr size_t kQjxlScaleSlack = 64;

// Destination cells, one column per tile of source width and one row per
// tile of source height. The last column (row) takes the remainder of the
// destination's width (height).
struct qjxl_scale_grid {
  std::vector<int32_t> col_width;
  std::vector<int32_t> col_x;
  std::vector<int32_t> row_height;
  std::vector<int32_t> row_y;
};

// Number of cells along one axis: ceil(src_extent / tile), at least 1; a tile
// of 0 gives 1. A negative tile can give a count below 1 (no cells).
int32_t qjxl_scale_cell_count(int32_t src_extent, int32_t tile_size);

// Splits dst_extent over `count` cells (count >= 1).
void qjxl_scale_split(int32_t dst_extent, int32_t count, std::vector<int32_t>* extents,
                      std::vector<int32_t>* offsets);

#endif  // QJXL_SRC_SCALE_H_
