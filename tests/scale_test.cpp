// Tiled scaler: the cell grid, the refusals that libyuv's
// ARGBScaleClip makes, and pixel equality with libyuv's own whole-image scale.
#include <libyuv/scale_argb.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "scale.h"
#include "support/fixtures.h"

namespace {

using fixtures::bytes;

constexpr int32_t kTile = kQjxlScaleTile;
constexpr libyuv::FilterMode kBox = libyuv::kFilterBox;

// A 4-byte-per-pixel source of the photo fixture.
bytes argb_source(int32_t width, int32_t height, uint32_t seed = 3) {
  return fixtures::photo(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 4, seed);
}

// A destination of width x height 4-byte pixels with a guard region on both
// sides. Every byte starts as a position-dependent value, so that "nothing
// written" and "nothing written outside" can be told exactly.
class guarded_image {
 public:
  static constexpr size_t kGuard = 4096;

  guarded_image(int32_t width, int32_t height)
      : width_(width),
        height_(height),
        storage_(kGuard * 2 + size_t(width > 0 ? width : 0) * size_t(height > 0 ? height : 0) * 4) {
    for (size_t i = 0; i < storage_.size(); ++i) storage_[i] = uint8_t(i * 7 + 3);
    pristine_ = storage_;
  }

  uint8_t* data() { return storage_.data() + kGuard; }
  int32_t stride() const { return width_ * 4; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

  bool untouched() const { return storage_ == pristine_; }
  bool guards_untouched() const {
    return std::memcmp(storage_.data(), pristine_.data(), kGuard) == 0 &&
           std::memcmp(storage_.data() + storage_.size() - kGuard,
                       pristine_.data() + pristine_.size() - kGuard, kGuard) == 0;
  }
  // The whole buffer, guards included, for comparing with a reference made
  // on another guarded_image of the same size.
  const bytes& all() const { return storage_; }

 private:
  int32_t width_;
  int32_t height_;
  bytes storage_;
  bytes pristine_;
};

// libyuv's own clipped scale of the whole image into `ref`, one clip rectangle.
void reference_clip(const bytes& src, int32_t src_width, int32_t src_height, guarded_image* ref,
                    int32_t x, int32_t y, int32_t w, int32_t h) {
  ASSERT_EQ(libyuv::ARGBScaleClip(src.data(), src_width * 4, src_width, src_height, ref->data(),
                                  ref->stride(), ref->width(), ref->height(), x, y, w, h, kBox),
            0);
}

int max_difference(const bytes& a, const bytes& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// ---------------------------------------------------------------------------
// The grid
// ---------------------------------------------------------------------------

struct count_case {
  int32_t extent;
  int32_t tile;
  int32_t count;
};

void PrintTo(const count_case& c, std::ostream* os) {
  *os << "extent " << c.extent << " tile " << c.tile << " gives " << c.count;
}

class CellCount : public ::testing::TestWithParam<count_case> {};

TEST_P(CellCount, FollowsTheSourceExtent) {
  const count_case c = GetParam();
  EXPECT_EQ(qjxl_scale_cell_count(c.extent, c.tile), c.count)
      << "extent " << c.extent << " tile " << c.tile;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CellCount,
    ::testing::Values(count_case{1, kTile, 1}, count_case{32768, kTile, 1},
                      count_case{32769, kTile, 2}, count_case{65536, kTile, 2},
                      count_case{65537, kTile, 3}, count_case{98304, kTile, 3},
                      count_case{98305, kTile, 4},
                      count_case{std::numeric_limits<int32_t>::max(), kTile, 65536},
                      // A tile of 0: one cell, no division by zero.
                      count_case{100, 0, 1}, count_case{0, 0, 1}, count_case{-7, 0, 1},
                      // Non-positive extents (libyuv's mirror convention): one cell.
                      count_case{0, kTile, 1}, count_case{-100, kTile, 1},
                      count_case{-65537, kTile, 1},
                      // Small tiles.
                      count_case{7, 2, 4}, count_case{8, 2, 4}, count_case{21, 7, 3},
                      count_case{100, 33, 4},
                      // A negative tile: no cells (or one when the extent is not larger).
                      count_case{100, -1, -100}, count_case{-5, -1, 1}));

struct split_case {
  int32_t extent;
  int32_t count;
  std::vector<int32_t> extents;
  std::vector<int32_t> offsets;
};

void PrintTo(const split_case& c, std::ostream* os) {
  *os << c.extent << " over " << c.count;
}

class Split : public ::testing::TestWithParam<split_case> {};

TEST_P(Split, RemainderGoesToTheLastCell) {
  const split_case& c = GetParam();
  std::vector<int32_t> extents = {99, 99, 99, 99, 99, 99, 99};  // replaced, not appended to
  std::vector<int32_t> offsets = {99};
  qjxl_scale_split(c.extent, c.count, &extents, &offsets);
  EXPECT_EQ(extents, c.extents);
  EXPECT_EQ(offsets, c.offsets);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Split,
    ::testing::Values(split_case{103, 4, {25, 25, 25, 28}, {0, 25, 50, 75}},
                      split_case{10, 3, {3, 3, 4}, {0, 3, 6}},
                      split_case{2, 3, {0, 0, 2}, {0, 0, 0}},  // narrower than the grid
                      split_case{65537, 2, {32768, 32769}, {0, 32768}},
                      split_case{1, 1, {1}, {0}}, split_case{640, 1, {640}, {0}},
                      split_case{0, 2, {0, 0}, {0, 0}}));

TEST(Split, CoversTheExtentWithoutGapOrOverlap) {
  for (int32_t extent : {1, 2, 5, 31, 100, 4097, 65537}) {
    for (int32_t count = 1; count <= 9; ++count) {
      std::vector<int32_t> extents, offsets;
      qjxl_scale_split(extent, count, &extents, &offsets);
      ASSERT_EQ(extents.size(), size_t(count));
      ASSERT_EQ(offsets.size(), size_t(count));
      int32_t x = 0;
      for (int32_t i = 0; i < count; ++i) {
        EXPECT_EQ(offsets[size_t(i)], x) << extent << " over " << count << ", cell " << i;
        EXPECT_GE(extents[size_t(i)], 0);
        x += extents[size_t(i)];
      }
      EXPECT_EQ(x, extent) << extent << " over " << count;
    }
  }
}

// ---------------------------------------------------------------------------
// Single cell: equality with libyuv's whole-image scale
// ---------------------------------------------------------------------------

// The tiled scaler succeeds and gives exactly what libyuv's ARGBScale gives
// for the whole image (guards included: nothing is written outside).
void expect_whole_image_scale(const bytes& src, int32_t src_width, int32_t src_height,
                              int32_t dst_width, int32_t dst_height, int32_t tile,
                              libyuv::FilterMode filter) {
  guarded_image dst(dst_width, dst_height);
  guarded_image ref(dst_width, dst_height);
  ASSERT_EQ(libyuv::ARGBScale(src.data(), src_width * 4, src_width, src_height, ref.data(),
                              ref.stride(), dst_width, dst_height, filter),
            0);
  EXPECT_EQ(libyuvARGBScale(src.data(), src_width * 4, src_width, src_height, dst.data(),
                            dst.stride(), dst_width, dst_height, tile, filter),
            0);
  EXPECT_TRUE(dst.guards_untouched());
  EXPECT_TRUE(dst.all() == ref.all());
}

struct size_case {
  int32_t src_width, src_height, dst_width, dst_height;
};

void PrintTo(const size_case& c, std::ostream* os) {
  *os << c.src_width << "x" << c.src_height << " into " << c.dst_width << "x" << c.dst_height;
}

class SingleCell : public ::testing::TestWithParam<size_case> {};

TEST_P(SingleCell, EqualsLibyuvWholeImageBoxScale) {
  const size_case c = GetParam();
  const bytes src = argb_source(c.src_width, c.src_height);
  expect_whole_image_scale(src, c.src_width, c.src_height, c.dst_width, c.dst_height, kTile, kBox);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SingleCell,
                         ::testing::Values(size_case{64, 48, 32, 24}, size_case{64, 48, 17, 31},
                                           size_case{64, 48, 200, 100},
                                           size_case{64, 48, 64, 100},   // one axis larger
                                           size_case{64, 48, 30, 48},    // one axis smaller
                                           size_case{1, 1, 5, 3}, size_case{300, 2, 1, 1},
                                           size_case{32768, 2, 3, 2},    // exactly one tile
                                           size_case{100, 100, 32768, 1}));

TEST(SingleCell, TileZeroIsOneCellWhateverTheSizes) {
  expect_whole_image_scale(argb_source(50, 40), 50, 40, 33, 27, 0, kBox);
}

TEST(SingleCell, FilterIsHandedOn) {
  const bytes src = argb_source(50, 40);
  for (libyuv::FilterMode filter :
       {libyuv::kFilterNone, libyuv::kFilterLinear, libyuv::kFilterBilinear, libyuv::kFilterBox}) {
    SCOPED_TRACE(testing::Message() << "filter " << int(filter));
    expect_whole_image_scale(src, 50, 40, 21, 13, kTile, filter);
  }
}

TEST(SingleCell, NegativeSourceSizesReachLibyuvUnchanged) {
  // libyuv reads a negative width mirrored and a negative height bottom-up.
  const bytes src = argb_source(40, 30);
  for (auto [w, h] : {std::pair{-40, 30}, std::pair{40, -30}, std::pair{-40, -30}}) {
    guarded_image dst(25, 19), ref(25, 19);
    ASSERT_EQ(libyuv::ARGBScaleClip(src.data(), 160, w, h, ref.data(), ref.stride(), 25, 19, 0, 0,
                                    25, 19, kBox),
              0);
    EXPECT_EQ(libyuvARGBScale(src.data(), 160, w, h, dst.data(), dst.stride(), 25, 19, 8, kBox), 0)
        << w << "x" << h;
    EXPECT_TRUE(dst.all() == ref.all()) << w << "x" << h;
  }
}

// ---------------------------------------------------------------------------
// Refusals: nothing written
// ---------------------------------------------------------------------------

TEST(Refusal, NullPointersWriteNothing) {
  const bytes src = argb_source(16, 16);
  guarded_image dst(8, 8);
  EXPECT_EQ(libyuvARGBScale(nullptr, 64, 16, 16, dst.data(), dst.stride(), 8, 8, kTile, kBox), -1);
  EXPECT_TRUE(dst.untouched());
  EXPECT_EQ(libyuvARGBScale(src.data(), 64, 16, 16, nullptr, 32, 8, 8, kTile, kBox), -1);
  // A null source on a multi-cell grid is refused at the first cell.
  EXPECT_EQ(libyuvARGBScale(nullptr, 64, 16, 16, dst.data(), dst.stride(), 8, 8, 4, kBox), -1);
  EXPECT_TRUE(dst.untouched());
}

struct grid_case {
  int32_t src_width, src_height, dst_width, dst_height, tile;
};

void PrintTo(const grid_case& c, std::ostream* os) {
  *os << c.src_width << "x" << c.src_height << " into " << c.dst_width << "x" << c.dst_height
      << " tile " << c.tile;
}

class RefusedSizes : public ::testing::TestWithParam<grid_case> {};

TEST_P(RefusedSizes, WriteNothing) {
  const grid_case c = GetParam();
  const bytes src = argb_source(64, 64);  // large enough for every |size| below
  guarded_image dst(8, 8);                // holds every positive destination below
  EXPECT_EQ(libyuvARGBScale(src.data(), 256, c.src_width, c.src_height, dst.data(),
                            c.dst_width * 4, c.dst_width, c.dst_height, c.tile, kBox),
            -1);
  EXPECT_TRUE(dst.untouched());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedSizes,
                         ::testing::Values(grid_case{0, 16, 8, 8, kTile},
                                           grid_case{16, 0, 8, 8, kTile},
                                           grid_case{16, 16, 0, 8, kTile},
                                           grid_case{16, 16, 8, 0, kTile},
                                           grid_case{16, 16, 0, 0, kTile},
                                           grid_case{16, 16, -8, 8, kTile},
                                           grid_case{16, 16, 8, -1, kTile},
                                           // The same on a multi-cell grid (tile 4:
                                           // 4 x 4 cells): an empty destination still
                                           // reaches libyuv, which refuses it.
                                           grid_case{16, 16, 0, 8, 4},
                                           grid_case{16, 16, 8, 0, 4},
                                           grid_case{16, 16, -2, 8, 4},
                                           grid_case{16, 16, 2, -3, 4},
                                           grid_case{0, 16, 8, 8, 4}));

TEST(Refusal, OneCellWiderOrTallerThan32768WritesNothing) {
  for (const grid_case c : {grid_case{100, 100, 40000, 100, kTile},  // wider
                            grid_case{10, 10, 2, 32769, kTile}}) {   // taller
    const bytes src = argb_source(c.src_width, c.src_height);
    guarded_image dst(c.dst_width, c.dst_height);
    EXPECT_EQ(libyuvARGBScale(src.data(), c.src_width * 4, c.src_width, c.src_height, dst.data(),
                              dst.stride(), c.dst_width, c.dst_height, c.tile, kBox),
              -1)
        << testing::PrintToString(c);
    EXPECT_TRUE(dst.untouched()) << testing::PrintToString(c);
  }
}

TEST(Refusal, NegativeTileGivesNoCellAndSuccess) {
  const bytes src = argb_source(100, 10);
  guarded_image dst(50, 5);
  EXPECT_EQ(qjxl_scale_cell_count(100, -1), -100);
  EXPECT_EQ(libyuvARGBScale(src.data(), 400, 100, 10, dst.data(), dst.stride(), 50, 5, -1, kBox),
            0);
  EXPECT_TRUE(dst.untouched());
  // Even with arguments libyuv would refuse: no cell, no call.
  EXPECT_EQ(libyuvARGBScale(nullptr, 400, 100, 10, nullptr, 0, 0, 0, -1, kBox), 0);
}

// ---------------------------------------------------------------------------
// Multi-cell grids
// ---------------------------------------------------------------------------

// A source wider than one tile: two columns; the right one (32769 wide) is
// refused after the left one (32768 wide) was written.
TEST(Grid, RefusalOfTheRightColumnKeepsTheLeftOne) {
  const int32_t sw = 40000, sh = 10, dw = 65537, dh = 10;
  ASSERT_EQ(qjxl_scale_cell_count(sw, kTile), 2);
  ASSERT_EQ(qjxl_scale_cell_count(sh, kTile), 1);
  const bytes src = argb_source(sw, sh);
  guarded_image dst(dw, dh), ref(dw, dh);
  reference_clip(src, sw, sh, &ref, 0, 0, 32768, dh);
  EXPECT_EQ(libyuvARGBScale(src.data(), sw * 4, sw, sh, dst.data(), dst.stride(), dw, dh, kTile,
                            kBox),
            -1);
  EXPECT_FALSE(dst.untouched());
  EXPECT_TRUE(dst.all() == ref.all()) << "left 32768 columns as libyuv's clip, the rest untouched";
}

// Row-major order, seen through a refusal: top left, top right, bottom left.
TEST(Grid, CellsAreScaledRowMajor) {
  const bytes src = argb_source(8, 8);
  const int32_t tile = 4;  // 2 x 2 cells
  {
    // Right column 32769 wide: (0,0) written, (0,1) refused, row 1 untouched.
    guarded_image dst(65537, 2), ref(65537, 2);
    reference_clip(src, 8, 8, &ref, 0, 0, 32768, 1);
    EXPECT_EQ(libyuvARGBScale(src.data(), 32, 8, 8, dst.data(), dst.stride(), 65537, 2, tile, kBox),
              -1);
    EXPECT_TRUE(dst.all() == ref.all()) << "only the top left cell is written";
  }
  {
    // Bottom row 32769 tall: both top cells written, then (1,0) refused.
    guarded_image dst(2, 65537), ref(2, 65537);
    reference_clip(src, 8, 8, &ref, 0, 0, 1, 32768);
    reference_clip(src, 8, 8, &ref, 1, 0, 1, 32768);
    EXPECT_EQ(libyuvARGBScale(src.data(), 32, 8, 8, dst.data(), dst.stride(), 2, 65537, tile, kBox),
              -1);
    EXPECT_TRUE(dst.all() == ref.all()) << "the whole top row is written, the bottom row not";
  }
}

// A tiled scale equals libyuv's clipped scale of the whole image, cell by
// cell, and so the whole-image scale: no seams between cells. The cells of
// each case are worked out by hand.
struct seam_case {
  grid_case g;
  std::vector<int32_t> col_x, col_width, row_y, row_height;
};

void PrintTo(const seam_case& c, std::ostream* os) { PrintTo(c.g, os); }

class Seamless : public ::testing::TestWithParam<seam_case> {};

TEST_P(Seamless, EqualsTheWholeImageScale) {
  const seam_case& sc = GetParam();
  const grid_case c = sc.g;
  const bytes src = argb_source(c.src_width, c.src_height, 7);
  guarded_image dst(c.dst_width, c.dst_height), per_cell(c.dst_width, c.dst_height),
      whole(c.dst_width, c.dst_height);
  for (size_t r = 0; r < sc.row_y.size(); ++r) {
    for (size_t k = 0; k < sc.col_x.size(); ++k) {
      reference_clip(src, c.src_width, c.src_height, &per_cell, sc.col_x[k], sc.row_y[r],
                     sc.col_width[k], sc.row_height[r]);
    }
  }
  reference_clip(src, c.src_width, c.src_height, &whole, 0, 0, c.dst_width, c.dst_height);

  EXPECT_EQ(libyuvARGBScale(src.data(), c.src_width * 4, c.src_width, c.src_height, dst.data(),
                            dst.stride(), c.dst_width, c.dst_height, c.tile, kBox),
            0);
  EXPECT_TRUE(dst.guards_untouched());
  EXPECT_TRUE(dst.all() == per_cell.all()) << "per-cell clips of libyuv";
  // libyuv's row kernels depend on the clip width, and its clipped 2:1 box
  // path rounds some pixels one step apart from the whole-width one; a seam
  // (a cell shifted or left out) would differ by far more.
  EXPECT_LE(max_difference(dst.all(), whole.all()), 1) << "whole-image scale";
}

INSTANTIATE_TEST_SUITE_P(
    Grids, Seamless,
    ::testing::Values(
        // 4 x 3 cells, shrink
        seam_case{{50, 40, 37, 23, 16}, {0, 9, 18, 27}, {9, 9, 9, 10}, {0, 7, 14}, {7, 7, 9}},
        // even halving
        seam_case{{50, 40, 25, 20, 16}, {0, 6, 12, 18}, {6, 6, 6, 7}, {0, 6, 12}, {6, 6, 8}},
        // enlarge
        seam_case{{50, 40, 103, 77, 16}, {0, 25, 50, 75}, {25, 25, 25, 28}, {0, 25, 50},
                  {25, 25, 27}},
        // same size
        seam_case{{50, 40, 50, 40, 16}, {0, 12, 24, 36}, {12, 12, 12, 14}, {0, 13, 26},
                  {13, 13, 14}},
        // 8 x 6 cells, mixed
        seam_case{{50, 40, 111, 13, 7},
                  {0, 13, 26, 39, 52, 65, 78, 91},
                  {13, 13, 13, 13, 13, 13, 13, 20},
                  {0, 2, 4, 6, 8, 10},
                  {2, 2, 2, 2, 2, 3}},
        // two columns
        seam_case{{40000, 10, 1000, 5, kTile}, {0, 500}, {500, 500}, {0}, {5}},
        // two columns, enlarge rows
        seam_case{{40000, 10, 30001, 7, kTile}, {0, 15000}, {15000, 15001}, {0}, {7}},
        // three columns
        seam_case{{65537, 2, 4097, 2, kTile}, {0, 1365, 2730}, {1365, 1365, 1367}, {0}, {2}}));

// ---------------------------------------------------------------------------
// Cells without pixels (a destination narrower or shorter than the grid):
// skipped, the others scaled, nothing written outside the destination.
// ---------------------------------------------------------------------------

class EmptyCells : public ::testing::TestWithParam<grid_case> {};

TEST_P(EmptyCells, AreSkippedAndTheRestIsExact) {
  const grid_case c = GetParam();
  const bytes src = argb_source(c.src_width, c.src_height, 11);
  guarded_image dst(c.dst_width, c.dst_height), ref(c.dst_width, c.dst_height);
  // The only non-empty cell, or cells, together cover the destination; their
  // union is the whole destination, so libyuv's full clip is the reference.
  reference_clip(src, c.src_width, c.src_height, &ref, 0, 0, c.dst_width, c.dst_height);
  EXPECT_EQ(libyuvARGBScale(src.data(), c.src_width * 4, c.src_width, c.src_height, dst.data(),
                            dst.stride(), c.dst_width, c.dst_height, c.tile, kBox),
            0);
  EXPECT_TRUE(dst.guards_untouched()) << "written outside the destination";
  EXPECT_TRUE(dst.all() == ref.all());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyCells,
    ::testing::Values(grid_case{21, 21, 2, 2, 7},       // 3 x 3 cells into 2 x 2
                      grid_case{100, 100, 2, 2, 33},    // 4 x 4 cells into 2 x 2
                      grid_case{100, 100, 3, 50, 33},   // narrow only
                      grid_case{100, 100, 50, 1, 33},   // short only
                      grid_case{100, 100, 1, 1, 10},    // 10 x 10 cells into one pixel
                      // The decode layer's tile: only a 1-pixel destination can be
                      // narrower than the grid without a refused shrink (below).
                      grid_case{40000, 3, 1, 1, kTile},   // columns 0, 1
                      grid_case{40000, 2, 1, 2, kTile},
                      grid_case{65537, 2, 1, 2, kTile},   // columns 0, 0, 1
                      grid_case{40000, 40, 1, 1, kTile}));

// libyuv's step (source << 16) / destination traps once a shrink on one axis
// reaches 32768 times (except into one pixel); the scaler refuses such a
// scale before any cell. Grids at the decode layer's tile whose destination
// is narrower than the column count all fall here when it is 2 or more
// pixels wide (65537 x 1 into 2 x 1: three columns 0, 0, 2).
TEST(ExtremeShrink, IsRefusedWithNothingWritten) {
  struct shrink_case {
    const char* what;
    int32_t buffer_width, buffer_height;  // of the source pixels in memory
    int32_t src_stride, src_width, src_height;
    int32_t dst_width, dst_height;
    libyuv::FilterMode filter;
  };
  const shrink_case cases[] = {
      {"65536 into 2", 65537, 1, 65536 * 4, 65536, 1, 2, 1, kBox},
      {"65537 into 2", 65537, 1, 65537 * 4, 65537, 1, 2, 1, kBox},
      {"98304 into 3 (step 32768)", 98304, 1, 98304 * 4, 98304, 1, 3, 1, libyuv::kFilterLinear},
      {"65536 rows into 2", 2, 65536, 8, 2, 65536, 2, 2, kBox},
      // A mirrored width gets no 1-pixel exception from libyuv.
      {"-32768 into 1", 65537, 1, 65537 * 4, -32768, 1, 1, 1, kBox},
  };
  for (const shrink_case& c : cases) {
    const bytes src = argb_source(c.buffer_width, c.buffer_height);
    guarded_image dst(c.dst_width, c.dst_height);
    EXPECT_EQ(libyuvARGBScale(src.data(), c.src_stride, c.src_width, c.src_height, dst.data(),
                              dst.stride(), c.dst_width, c.dst_height, kTile, c.filter),
              -1)
        << c.what;
    EXPECT_TRUE(dst.untouched()) << c.what;
  }
}

TEST(ExtremeShrink, JustBelowTheLimitIsScaled) {
  const bytes wide = argb_source(65535, 2);
  guarded_image dst(2, 2), ref(2, 2);
  reference_clip(wide, 65535, 2, &ref, 0, 0, 2, 2);
  EXPECT_EQ(libyuvARGBScale(wide.data(), 65535 * 4, 65535, 2, dst.data(), dst.stride(), 2, 2, kTile,
                            kBox),
            0);
  EXPECT_TRUE(dst.all() == ref.all());
  // Into one pixel libyuv steps by 1.0 itself, whatever the source width.
  const bytes wider = argb_source(70000, 2);
  guarded_image one(1, 1), one_ref(1, 1);
  reference_clip(wider, 70000, 2, &one_ref, 0, 0, 1, 1);
  EXPECT_EQ(libyuvARGBScale(wider.data(), 70000 * 4, 70000, 2, one.data(), 4, 1, 1, kTile, kBox),
            0);
  EXPECT_TRUE(one.all() == one_ref.all());
}

// Two more scales Debian's libyuv cannot do safely, refused before any cell:
// a mirrored source wider than 32768 columns (its first column overflows and
// it reads before the source: -44306 x 1 into 2558 x 3 crashed), and the
// linear filter over a clip that starts below the top row (400 x 300 into
// 800 x 600, cells of 256 source rows: the second row of cells crashed).
TEST(UnsafeScale, IsRefusedWithNothingWritten) {
  {
    const bytes wide = argb_source(44306, 1);
    guarded_image dst(2558, 3);
    EXPECT_EQ(libyuvARGBScale(wide.data(), 44306 * 4, -44306, 1, dst.data(), dst.stride(), 2558, 3,
                              kTile, kBox),
              -1);
    EXPECT_TRUE(dst.untouched());
  }
  const bytes src = argb_source(400, 300);
  {
    guarded_image dst(800, 600);
    EXPECT_EQ(libyuvARGBScale(src.data(), 1600, 400, 300, dst.data(), dst.stride(), 800, 600, 256,
                              libyuv::kFilterLinear),
              -1);
    EXPECT_TRUE(dst.untouched());
  }
  // One row of cells, or another filter, is still scaled.
  for (auto [tile, filter] : {std::pair{kTile, libyuv::kFilterLinear}, std::pair{256, kBox}}) {
    guarded_image dst(800, 600);
    EXPECT_EQ(libyuvARGBScale(src.data(), 1600, 400, 300, dst.data(), dst.stride(), 800, 600, tile,
                              filter),
              0);
    EXPECT_TRUE(dst.guards_untouched());
  }
}

// ---------------------------------------------------------------------------
// Against protected pages: every scale the scaler lets through stays inside
// its source (plus kQjxlScaleSlack bytes after it) and its destination.
// ---------------------------------------------------------------------------

// A read-write region between two large PROT_NONE regions. A buffer is put
// either right after the front guard or right before the back one.
class guarded_region {
 public:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kGuard = size_t{64} << 20;

  explicit guarded_region(size_t bytes) : body_((bytes + kPage - 1) / kPage * kPage + kPage) {
    void* p = mmap(nullptr, body_ + 2 * kGuard, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) _exit(90);
    base_ = static_cast<uint8_t*>(p);
    if (mprotect(base_ + kGuard, body_, PROT_READ | PROT_WRITE) != 0) _exit(91);
  }
  ~guarded_region() { munmap(base_, body_ + 2 * kGuard); }
  guarded_region(const guarded_region&) = delete;
  guarded_region& operator=(const guarded_region&) = delete;

  uint8_t* front() { return base_ + kGuard; }
  // `bytes` followed by exactly `slack` readable bytes, then the guard.
  uint8_t* back(size_t bytes, size_t slack) { return base_ + kGuard + body_ - bytes - slack; }

 private:
  size_t body_;
  uint8_t* base_ = nullptr;
};

// Pseudo-random bytes, repeated every 64 KiB (large buffers fill fast).
void fill_pattern(uint8_t* p, size_t n, uint32_t seed) {
  constexpr size_t kBlock = size_t{1} << 16;
  uint32_t v = seed;
  for (size_t i = 0; i < std::min(n, kBlock); ++i) {
    v = v * 1103515245u + 12345u;
    p[i] = uint8_t(v >> 24);
  }
  for (size_t i = kBlock; i < n; i += kBlock) std::memcpy(p + i, p, std::min(kBlock, n - i));
}

struct geometry {
  int32_t src_width, src_height, dst_width, dst_height, tile;
  libyuv::FilterMode filter;
};

std::string describe(const geometry& g) {
  return std::to_string(g.src_width) + "x" + std::to_string(g.src_height) + " into " +
         std::to_string(g.dst_width) + "x" + std::to_string(g.dst_height) + " tile " +
         std::to_string(g.tile) + " filter " + std::to_string(int(g.filter));
}

// One cell per tile of source extent (one for a negative extent); the
// remainder of the destination goes to the last one. Written out here so
// that the reference does not lean on the scaler's own grid.
struct span {
  int32_t offset, size;
};
std::vector<span> cells_along(int32_t src_extent, int32_t dst_extent, int32_t tile) {
  const int32_t count = src_extent > tile ? (src_extent + tile - 1) / tile : 1;
  std::vector<span> cells;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t base = dst_extent / count;
    cells.push_back({i * base, i + 1 < count ? base : dst_extent - base * (count - 1)});
  }
  return cells;
}

enum guarded_outcome { kScaled = 0, kRefused = 1, kWrongPixels = 2, kTouched = 3, kOther = 4 };

// In this process (a forked child): scales with the source against the
// front guard, then with source and destination against the back guards.
int guarded_child(const geometry& g) {
  const size_t width = size_t(std::abs(g.src_width));
  const size_t src_bytes = width * size_t(std::abs(g.src_height)) * 4;
  const size_t dst_bytes = size_t(g.dst_width) * size_t(g.dst_height) * 4;
  int outcome = -1;
  for (bool at_back : {false, true}) {
    guarded_region src_region(src_bytes + kQjxlScaleSlack), dst_region(dst_bytes);
    uint8_t* src = at_back ? src_region.back(src_bytes, kQjxlScaleSlack) : src_region.front();
    uint8_t* dst = at_back ? dst_region.back(dst_bytes, 0) : dst_region.front();
    fill_pattern(src, src_bytes + kQjxlScaleSlack, 1);
    fill_pattern(dst, dst_bytes, 2);
    const int32_t result =
        libyuvARGBScale(src, int32_t(width * 4), g.src_width, g.src_height, dst,
                        g.dst_width * 4, g.dst_width, g.dst_height, g.tile, g.filter);
    bytes expected(dst_bytes);
    fill_pattern(expected.data(), dst_bytes, 2);
    int this_run = kOther;
    if (result == -1) {
      this_run = std::memcmp(dst, expected.data(), dst_bytes) == 0 ? kRefused : kTouched;
    } else if (result == 0) {
      // libyuv's own clip of each cell: the same calls, so as safe.
      for (const span& row : cells_along(g.src_height, g.dst_height, g.tile)) {
        for (const span& col : cells_along(g.src_width, g.dst_width, g.tile)) {
          if (row.size == 0 || col.size == 0) continue;
          if (libyuv::ARGBScaleClip(src, int32_t(width * 4), g.src_width, g.src_height,
                                    expected.data(), g.dst_width * 4, g.dst_width, g.dst_height,
                                    col.offset, row.offset, col.size, row.size, g.filter) != 0) {
            return kOther;
          }
        }
      }
      this_run = std::memcmp(dst, expected.data(), dst_bytes) == 0 ? kScaled : kWrongPixels;
    }
    if (outcome != -1 && outcome != this_run) return kOther;
    outcome = this_run;
  }
  return outcome;
}

// Runs each geometry in a forked child, a few at a time (some sources are
// over 100 MB); the outcomes, with a failure that names the geometry for each
// child that dies.
std::vector<int> scale_guarded(const std::vector<geometry>& geometries) {
  constexpr size_t kAtOnce = 8;
  std::vector<int> outcomes;
  for (size_t first = 0; first < geometries.size(); first += kAtOnce) {
    const size_t last = std::min(first + kAtOnce, geometries.size());
    std::vector<pid_t> children;
    for (size_t i = first; i < last; ++i) {
      const pid_t pid = fork();
      if (pid == 0) _exit(guarded_child(geometries[i]));
      children.push_back(pid);
    }
    for (size_t i = first; i < last; ++i) {
      const pid_t child = children[i - first];
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "could not run " << describe(geometries[i]);
        outcomes.push_back(kOther);
      } else if (WIFSIGNALED(status)) {
        ADD_FAILURE() << describe(geometries[i]) << " died of signal " << WTERMSIG(status);
        outcomes.push_back(kOther);
      } else {
        outcomes.push_back(WEXITSTATUS(status));
      }
    }
  }
  return outcomes;
}

constexpr libyuv::FilterMode kLinear = libyuv::kFilterLinear;

// Found by hand against protected pages: what Debian's libyuv does safely
// is scaled, the rest refused.
TEST(Guarded, KnownGeometries) {
  struct known {
    geometry g;
    int outcome;
  };
  const known cases[] = {
      // Wide sources: libyuv reads up to 16 bytes past the source in a
      // right-hand cell, which the slack absorbs.
      {{65421, 3, 65536, 2, kTile, kBox}, kScaled},
      {{50000, 1000, 33000, 660, kTile, kBox}, kScaled},
      {{40000, 1000, 39999, 999, kTile, kBox}, kScaled},
      // Tall sources that libyuv steps by whole rows, or point-samples.
      {{1000, 40000, 500, 20000, kTile, kBox}, kScaled},
      {{1080, 40000, 540, 20000, kTile, kBox}, kScaled},
      {{1080, 40000, 108, 4000, kTile, kBox}, kScaled},
      {{30, 39999, 10, 13333, kTile, kBox}, kScaled},  // 3x on both axes
      {{1, 40000, 1, 20000, kTile, kBox}, kScaled},
      // Tall sources that libyuv interpolates: its last-row limit overflows.
      {{100, 32769, 50, 100, kTile, kBox}, kRefused},
      {{1080, 40000, 1080, 4000, kTile, kBox}, kRefused},
      {{1080, 33000, 100, 3000, kTile, kBox}, kRefused},
      {{45, 66304, 29, 9655, kTile, kBox}, kRefused},  // wraps to a small limit
      // Wrapped coordinates that do not fault: runs of rows from one
      // clamped source row.
      {{13, 96712, 2, 13816, kTile, kBox}, kRefused},
      {{6, 97968, 2, 31024, kTile, kBox}, kRefused},
      // Point sampling whose row coordinate leaves the int within one cell.
      {{3, 81925, 1, 5, kTile, kBox}, kRefused},
      // A 4x box shrink whose height is not 4x: libyuv asserts.
      {{104, 636, 26, 106, kTile, kBox}, kRefused},
      // The linear filter enlarging the height over several rows of cells.
      {{400, 300, 800, 600, 256, kLinear}, kRefused},
      {{400, 300, 200, 600, 256, kLinear}, kRefused},
      {{31, 29, 200, 180, 7, kLinear}, kRefused},
      {{400, 300, 200, 150, 256, kLinear}, kScaled},
      {{103, 77, 50, 40, 7, kLinear}, kScaled},
      {{97, 61, 97, 30, 7, kLinear}, kScaled},
      {{400, 300, 400, 600, 256, kLinear}, kScaled},
      // The linear filter halving a bottom-up source reads before it.
      {{300, -200, 150, 100, kTile, kLinear}, kRefused},
      {{104, -270, 52, 135, kTile, kLinear}, kRefused},
      {{4, -4, 2, 2, kTile, kLinear}, kRefused},
      {{300, -200, 150, 100, kTile, libyuv::kFilterBilinear}, kScaled},
      {{300, -200, 150, 100, kTile, kBox}, kScaled},
      // A mirrored source whose first column leaves the int.
      {{-44306, 1, 2558, 3, kTile, kBox}, kRefused},
  };
  std::vector<geometry> geometries;
  for (const known& c : cases) geometries.push_back(c.g);
  const std::vector<int> outcomes = scale_guarded(geometries);
  for (size_t i = 0; i < geometries.size(); ++i) {
    EXPECT_EQ(outcomes[i], cases[i].outcome) << describe(geometries[i]);
  }
}

// A seeded sweep of wide, tall, mirrored and tiny geometries over every
// filter and tiles from 7 to 32768: nothing the scaler lets through reads or
// writes outside its buffers, a success equals libyuv's clips and a refusal
// writes nothing.
TEST(Guarded, SeededSweep) {
  std::mt19937 rng(20261219);
  auto upto = [&](uint32_t n) { return int32_t(rng() % n) + 1; };
  const int32_t tiles[] = {7, 16, 33, 256, kTile, kTile};
  std::vector<geometry> geometries;
  for (int i = 0; i < 300; ++i) {
    geometry g{};
    switch (i % 5) {
      case 0:  // small
        g = {upto(120), upto(120), upto(240), upto(240), 0, kBox};
        break;
      case 1:  // wide
        g = {32000 + upto(9000), upto(4), upto(42000), upto(6), 0, kBox};
        break;
      case 2:  // tall
        g = {upto(6), 32000 + upto(36000), upto(12), upto(70000), 0, kBox};
        break;
      case 3: {  // whole multiples, tall or not
        const int32_t dw = upto(8), dh = upto(i % 2 ? 40 : 9000);
        g = {dw * upto(6), dh * upto(6), dw, dh, 0, kBox};
        break;
      }
      default:  // tiny
        g = {upto(6), upto(6), upto(12), upto(12), 0, kBox};
        break;
    }
    if (rng() % 4 == 0) g.src_width = -g.src_width;
    if (rng() % 4 == 0) g.src_height = -g.src_height;
    g.tile = tiles[rng() % 6];
    g.filter = static_cast<libyuv::FilterMode>(rng() % 4);
    geometries.push_back(g);
  }
  int scaled = 0, refused = 0;
  const std::vector<int> outcomes = scale_guarded(geometries);
  for (size_t i = 0; i < geometries.size(); ++i) {
    EXPECT_TRUE(outcomes[i] == kScaled || outcomes[i] == kRefused)
        << describe(geometries[i]) << ": outcome " << outcomes[i];
    scaled += outcomes[i] == kScaled;
    refused += outcomes[i] == kRefused;
  }
  // Both kinds are reached, so the sweep exercises libyuv and the refusals.
  EXPECT_GT(scaled, 150);
  EXPECT_GT(refused, 10);
}

}  // namespace
