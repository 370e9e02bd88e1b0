// Writes a seed corpus for each fuzz target:
//
//   make_seeds OUT_DIR [SHARED_TESTDATA_DIR]
//
// OUT_DIR/decode      small JPEG XL files made here (lossy and lossless, with
//                     alpha, a container, an animation, a rotated image),
//                     each behind the two bytes of a requested size
// OUT_DIR/recompress  small JPEG files made here with libjpeg (baseline,
//                     progressive, grayscale, restart markers, 4:4:4)
// OUT_DIR/scale       scaler geometries
//
// Small files of the shared test folder join the first two when it is given
// and present.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "support/images.h"

namespace {

namespace fs = std::filesystem;
using fixtures::bytes;

// Builds each seed in memory and writes it to the folder of the target that reads it. The tables
// in main describe the generated seeds; the helpers turn each row into encoded bytes and add
// whatever prefix or layout that target parses. Shared files come last, copied by extension, and
// one counter runs through all the loops for the closing summary.
constexpr uintmax_t kMaxSharedSeed = 32 * 1024;

// Rows are filled by position, so swapping the two adjacent bools would still compile and quietly
// change the seed.
struct jxl_seed {
  const char* name;
  uint32_t width;
  uint32_t height;
  uint32_t channels;
  bool lossless;
  bool container;
  uint32_t frames;
  // Numbered 1 to 8 as in EXIF: 1 is upright, and 6 is a quarter turn, so the 24 x 8 seed displays
  // as 8 x 24.
  uint32_t orientation;
};

// The same width, height and channel count go to the picture and to the encoder, which must agree
// on the pixel layout.
bytes encode_jxl(const jxl_seed& seed) {
  fixtures::jxl_options options;
  options.lossless = seed.lossless;
  options.distance = 1.5f;
  options.container = seed.container;
  options.frames = seed.frames;
  options.orientation = seed.orientation;
  return fixtures::encode_jxl(fixtures::photo(seed.width, seed.height, seed.channels), seed.width,
                              seed.height, seed.channels, options);
}

// Three bools in a row are filled by position; keep the table in main in step with this order.
struct jpeg_seed {
  const char* name;
  uint32_t width;
  uint32_t height;
  bool progressive;
  bool gray;
  bool subsample;
  int restart_rows;
};

bytes encode_jpeg(const jpeg_seed& seed) {
  fixtures::jpeg_options options;
  options.quality = 85;
  options.progressive = seed.progressive;
  options.gray = seed.gray;
  options.subsample = seed.subsample;
  options.restart_rows = seed.restart_rows;
  return fixtures::encode_jpeg(fixtures::photo(seed.width, seed.height), seed.width, seed.height,
                               options);
}

// The decode target's input: the requested width and height, then the file.
bytes with_requested_size(uint8_t width, uint8_t height, const bytes& jxl) {
  // The target takes each byte modulo 130, so 0 to 129 arrive unchanged, while 130 would turn into
  // 0.
  bytes out = {width, height};
  out.insert(out.end(), jxl.begin(), jxl.end());
  return out;
}

// Copies the value in the machine's byte order, which is little-endian, as the target expects,
// only on a little-endian host.
void put_i32(bytes* out, int32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out->insert(out->end(), b, b + 4);
}

// Five values of 4 bytes and one filter byte make 21 bytes, the least the scale target accepts; a
// shorter seed would be ignored.
bytes geometry(int32_t sw, int32_t sh, int32_t dw, int32_t dh, int32_t tile, uint8_t filter) {
  bytes out;
  for (int32_t v : {sw, sh, dw, dh, tile}) put_i32(&out, v);
  out.push_back(filter);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_seeds OUT_DIR [SHARED_TESTDATA_DIR]\n");
    return 2;
  }
  const fs::path root = argv[1];
  // Has to precede the writes below; folders that already exist are left as they are, so a rerun
  // is fine.
  for (const char* dir : {"decode", "recompress", "scale"}) fs::create_directories(root / dir);
  int written = 0;

  const jxl_seed jxl_seeds[] = {
      {"lossy_64x48", 64, 48, 3, false, false, 1, 1},
      {"lossless_rgba_17x9", 17, 9, 4, true, false, 1, 1},
      {"container_32x32", 32, 32, 3, false, true, 1, 1},
      {"animation_16x16", 16, 16, 4, true, false, 3, 1},
      {"rotated_24x8", 24, 8, 3, true, false, 1, 6},
      {"two_groups_300x20", 300, 20, 3, false, false, 1, 1},
  };
  // Sizes pair with the seeds by position: the first two ask for their own dimensions, the others
  // for a different shape, and 0 x 0 gives the rotated image an empty destination.
  const uint8_t sizes[][2] = {{64, 48}, {17, 9}, {100, 7}, {1, 1}, {0, 0}, {129, 3}};
  int s = 0;
  for (const jxl_seed& seed : jxl_seeds) {
    // The modulo restarts the sizes from the first if the seed table outgrows them.
    const uint8_t* size = sizes[s++ % std::size(sizes)];
    fixtures::write_file(root / "decode" / (std::string(seed.name) + ".bin"),
                         with_requested_size(size[0], size[1], encode_jxl(seed)));
    ++written;
  }

  const jpeg_seed jpeg_seeds[] = {
      {"baseline_420", 64, 48, false, false, true, 0},
      {"progressive_444", 40, 24, true, false, false, 0},
      {"gray", 33, 17, false, true, true, 0},
      {"restarts", 64, 64, false, false, true, 1},
  };
  // No size prefix here: the target reads the whole input as the JPEG. Its opening bytes FF D8
  // also give the pixel encode 255 % 16 + 1 = 16 by 216 % 16 + 1 = 9.
  for (const jpeg_seed& seed : jpeg_seeds) {
    fixtures::write_file(root / "recompress" / (std::string(seed.name) + ".jpg"),
                         encode_jpeg(seed));
    ++written;
  }

  // Negative source sizes mean mirroring, and tile sizes of 0 and -1 probe the grid arithmetic. A
  // 65536 x 1 source just meets the target's area limit, while the 65537 x 1 destination exceeds
  // it and gets only the grid check.
  const bytes geometries[] = {
      geometry(64, 48, 32, 24, 32768, 3),   geometry(64, 48, 97, 61, 32768, 3),
      geometry(40, 10, 103, 10, 16, 3),     geometry(100, 3, 2, 3, 33, 1),
      geometry(-20, 10, 30, 10, 32768, 2),  geometry(20, -10, 30, 10, 8, 0),
      geometry(65536, 1, 1, 1, 32768, 3),   geometry(100, 100, 40000, 1, 32768, 3),
      geometry(64, 1, 65537, 1, 32, 3),     geometry(100, 5, 7, 5, -1, 3),
      geometry(100, 5, 7, 5, 0, 3),         geometry(2147483647, 7, -2147483647 - 1, 9, 1, 3),
      geometry(-44306, -1, 2558, 3, 33, 1),  // mirrored and wider than 32768: libyuv overflows
  };
  int g = 0;
  for (const bytes& seed : geometries) {
    // Names follow the table order, so inserting a row renumbers the files after it.
    fixtures::write_file(root / "scale" / ("geometry_" + std::to_string(g++) + ".bin"), seed);
    ++written;
  }

  if (argc > 2 && fs::is_directory(argv[2])) {
    for (const fs::directory_entry& entry : fs::directory_iterator(argv[2])) {
      // A file of exactly 32768 bytes is still taken; subfolders are skipped, not searched.
      if (!entry.is_regular_file() || entry.file_size() > kMaxSharedSeed) continue;
      const std::string ext = entry.path().extension().string();
      // The prefix keeps a shared file from overwriting a generated seed of the same name.
      const std::string name = "shared_" + entry.path().filename().string();
      // The match is exact and case-sensitive, so .JPG or .jpeg files are passed over.
      if (ext == ".jxl") {
        fixtures::write_file(
            root / "decode" / (name + ".bin"),
            with_requested_size(48, 32, fixtures::read_file(entry.path().string())));
        ++written;
      } else if (ext == ".jpg") {
        fixtures::write_file(root / "recompress" / name,
                             fixtures::read_file(entry.path().string()));
        ++written;
      }
    }
  }
  std::printf("make_seeds: %d seeds in %s\n", written, root.c_str());
  return 0;
}
