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
#include <cmath>
#include <cstdint>
#include <cstdio>  // before jpeglib.h, which needs FILE and size_t
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jxl/encode.h>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

constexpr uintmax_t kMaxSharedSeed = 32 * 1024;

void write_file(const fs::path& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  if (!out) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gradients, a disc and a little noise: something an encoder has to work on.
bytes picture(uint32_t width, uint32_t height, uint32_t channels) {
  bytes out(size_t{width} * height * channels);
  uint32_t state = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double u = double(x) / width;
      const double v = double(y) / height;
      const bool disc = (u - 0.6) * (u - 0.6) + (v - 0.4) * (v - 0.4) < 0.05;
      state = state * 1664525u + 1013904223u;
      for (uint32_t c = 0; c < channels; ++c) {
        double value = 128 + 100 * std::sin(5 * u + 2 * c) * std::cos(3 * v - c);
        if (disc) value = 220 - 70.0 * c;
        if (c == 3) value = 255 * v;
        value += int(state >> 29) - 4;
        out[(size_t{y} * width + x) * channels + c] =
            uint8_t(std::lround(std::fmin(255, std::fmax(0, value))));
      }
    }
  }
  return out;
}

struct jxl_seed {
  const char* name;
  uint32_t width;
  uint32_t height;
  uint32_t channels;
  bool lossless;
  bool container;
  uint32_t frames;
  JxlOrientation orientation;
};

bytes encode_jxl(const jxl_seed& seed) {
  JxlEncoder* enc = JxlEncoderCreate(nullptr);
  JxlEncoderUseContainer(enc, seed.container ? JXL_TRUE : JXL_FALSE);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = seed.width;
  info.ysize = seed.height;
  info.bits_per_sample = 8;
  info.orientation = seed.orientation;
  info.uses_original_profile = seed.lossless ? JXL_TRUE : JXL_FALSE;
  if (seed.channels == 4) {
    info.num_extra_channels = 1;
    info.alpha_bits = 8;
  }
  if (seed.frames > 1) {
    info.have_animation = JXL_TRUE;
    info.animation.tps_numerator = 10;
    info.animation.tps_denominator = 1;
  }
  bool ok = JxlEncoderSetBasicInfo(enc, &info) == JXL_ENC_SUCCESS;
  JxlColorEncoding srgb;
  JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
  ok = ok && JxlEncoderSetColorEncoding(enc, &srgb) == JXL_ENC_SUCCESS;
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
  if (seed.lossless) {
    ok = ok && JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS;
  } else {
    JxlEncoderSetFrameDistance(settings, 1.5f);
  }
  const JxlPixelFormat format = {seed.channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  for (uint32_t f = 0; f < seed.frames && ok; ++f) {
    bytes pixels = picture(seed.width, seed.height, seed.channels);
    for (size_t i = 0; i < pixels.size(); i += seed.channels) pixels[i] ^= uint8_t(f * 50);
    if (seed.frames > 1) {
      JxlFrameHeader header;
      JxlEncoderInitFrameHeader(&header);
      header.duration = 1;
      JxlEncoderSetFrameHeader(settings, &header);
    }
    ok =
        JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()) == JXL_ENC_SUCCESS;
  }
  JxlEncoderCloseInput(enc);
  bytes out(4096);
  uint8_t* next = out.data();
  size_t avail = out.size();
  JxlEncoderStatus status = JXL_ENC_ERROR;
  while (ok && (status = JxlEncoderProcessOutput(enc, &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
    const size_t used = size_t(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    avail = out.size() - used;
  }
  JxlEncoderDestroy(enc);
  if (!ok || status != JXL_ENC_SUCCESS) {
    std::fprintf(stderr, "make_seeds: encoding %s failed\n", seed.name);
    std::exit(1);
  }
  out.resize(size_t(next - out.data()));
  return out;
}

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
  const bytes rgb = picture(seed.width, seed.height, 3);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = seed.width;
  cinfo.image_height = seed.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  if (seed.gray) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  jpeg_set_quality(&cinfo, 85, TRUE);
  if (!seed.subsample && !seed.gray) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      cinfo.comp_info[c].h_samp_factor = 1;
      cinfo.comp_info[c].v_samp_factor = 1;
    }
  }
  if (seed.progressive) jpeg_simple_progression(&cinfo);
  cinfo.restart_in_rows = seed.restart_rows;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t{cinfo.next_scanline} * seed.width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// The decode target's input: the requested width and height, then the file.
bytes with_requested_size(uint8_t width, uint8_t height, const bytes& jxl) {
  bytes out = {width, height};
  out.insert(out.end(), jxl.begin(), jxl.end());
  return out;
}

void put_i32(bytes* out, int32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out->insert(out->end(), b, b + 4);
}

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
  for (const char* dir : {"decode", "recompress", "scale"}) fs::create_directories(root / dir);
  int written = 0;

  const jxl_seed jxl_seeds[] = {
      {"lossy_64x48", 64, 48, 3, false, false, 1, JXL_ORIENT_IDENTITY},
      {"lossless_rgba_17x9", 17, 9, 4, true, false, 1, JXL_ORIENT_IDENTITY},
      {"container_32x32", 32, 32, 3, false, true, 1, JXL_ORIENT_IDENTITY},
      {"animation_16x16", 16, 16, 4, true, false, 3, JXL_ORIENT_IDENTITY},
      {"rotated_24x8", 24, 8, 3, true, false, 1, JXL_ORIENT_ROTATE_90_CW},
      {"two_groups_300x20", 300, 20, 3, false, false, 1, JXL_ORIENT_IDENTITY},
  };
  const uint8_t sizes[][2] = {{64, 48}, {17, 9}, {100, 7}, {1, 1}, {0, 0}, {129, 3}};
  int s = 0;
  for (const jxl_seed& seed : jxl_seeds) {
    const uint8_t* size = sizes[s++ % std::size(sizes)];
    write_file(root / "decode" / (std::string(seed.name) + ".bin"),
               with_requested_size(size[0], size[1], encode_jxl(seed)));
    ++written;
  }

  const jpeg_seed jpeg_seeds[] = {
      {"baseline_420", 64, 48, false, false, true, 0},
      {"progressive_444", 40, 24, true, false, false, 0},
      {"gray", 33, 17, false, true, true, 0},
      {"restarts", 64, 64, false, false, true, 1},
  };
  for (const jpeg_seed& seed : jpeg_seeds) {
    write_file(root / "recompress" / (std::string(seed.name) + ".jpg"), encode_jpeg(seed));
    ++written;
  }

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
    write_file(root / "scale" / ("geometry_" + std::to_string(g++) + ".bin"), seed);
    ++written;
  }

  if (argc > 2 && fs::is_directory(argv[2])) {
    for (const fs::directory_entry& entry : fs::directory_iterator(argv[2])) {
      if (!entry.is_regular_file() || entry.file_size() > kMaxSharedSeed) continue;
      const std::string ext = entry.path().extension().string();
      const std::string name = "shared_" + entry.path().filename().string();
      if (ext == ".jxl") {
        write_file(root / "decode" / (name + ".bin"),
                   with_requested_size(48, 32, read_file(entry.path())));
        ++written;
      } else if (ext == ".jpg") {
        write_file(root / "recompress" / name, read_file(entry.path()));
        ++written;
      }
    }
  }
  std::printf("make_seeds: %d seeds in %s\n", written, root.c_str());
  return 0;
}
