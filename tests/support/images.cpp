/*
 * Paints test pictures in memory, compresses them with libjxl or libjpeg, and decodes the results
 * directly with libjxl so that tests have an answer to compare against. Pixels usually start in
 * photo and pass to encode_jxl or encode_jpeg; the finished file can then go to the reference
 * decoders or, for a recompressed JPEG, to reconstruct_jpeg. Codec objects live within one call,
 * so no state carries over between calls. Failures are reported in two ways: encode_jxl,
 * reference_decode and the file reader and writer throw, while drain, reference_profiles,
 * reconstruct_jpeg and testdata return empty results.
 */
#include "support/images.h"

#include <cstdio>  // before jpeglib.h, which needs FILE and size_t
#include <cstdlib>

#include <jpeglib.h>
#include <jxl/decode.h>
#include <jxl/encode.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixtures {

// The result depends only on the arguments, so a test can rebuild the same picture at will. The
// generator advances once per pixel, not per channel, so the first three channels are identical
// whether 3 or 4 are requested.
bytes photo(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
  bytes out(size_t{width} * height * channels);
  uint32_t state = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Positions are scaled to 0..1 across the picture; a side of one pixel divides by 1 instead
      // of 0 and gives position 0.
      const double u = double(x) / (width > 1 ? width - 1 : 1);
      const double v = double(y) / (height > 1 ? height - 1 : 1);
      const bool disc = (u - 0.6) * (u - 0.6) + (v - 0.4) * (v - 0.4) < 0.04;
      state = state * 1664525u + 1013904223u;
      // The top four bits give 0..15, shifted here to -8..7. All colour channels of a pixel share
      // this offset, and alpha gets none.
      const int noise = int(state >> 28) - 8;
      uint8_t* p = &out[(size_t{y} * width + x) * channels];
      for (uint32_t c = 0; c < channels; ++c) {
        double value;
        if (c == 3) {
          value = 255 * (0.5 + 0.5 * u);  // alpha: a ramp
        } else {
          value = 128 + 90 * std::sin(6.0 * u + 2.0 * c) * std::cos(4.0 * v - c) +
                  25 * std::sin(40.0 * u * v);
          // Inside the disc of radius 0.2 (0.04 is its square) the gradient is replaced by a flat
          // colour, 230, 170, 110 for channels 0 to 2, which makes the hard edge. Noise is still
          // added afterwards.
          if (disc) value = 230 - 60.0 * c;
          value += noise;
        }
        p[c] = uint8_t(std::lround(std::fmin(255, std::fmax(0, value))));
      }
    }
  }
  return out;
}

namespace {

void check_enc(JxlEncoderStatus status, const char* what) {
  if (status != JXL_ENC_SUCCESS) throw std::runtime_error(std::string("fixture: ") + what);
}

// The last field aligns rows to 4 bytes; RGBA8 rows are already multiples of 4, so the pixels come
// out without padding.
const JxlPixelFormat kRgba8 = {4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 4};

// The decoder must have reached its colour encoding event before this is called. When a profile's
// size can't be had, its vector stays as it was, which is empty for both callers here.
void fetch_profiles(JxlDecoder* dec, bytes* icc_data, bytes* icc_original) {
  for (auto [target, icc] : {std::pair{JXL_COLOR_PROFILE_TARGET_DATA, icc_data},
                             std::pair{JXL_COLOR_PROFILE_TARGET_ORIGINAL, icc_original}}) {
    size_t size = 0;
    if (JxlDecoderGetICCProfileSize(dec, &kRgba8, target, &size) == JXL_DEC_SUCCESS) {
      icc->resize(size);
      JxlDecoderGetColorAsICCProfile(dec, &kRgba8, target, icc->data(), size);
    }
  }
}

}  // namespace

bytes encode_jxl(const bytes& pixels, uint32_t width, uint32_t height, uint32_t channels,
                 const jxl_options& options) {
  std::unique_ptr<JxlEncoder, void (*)(JxlEncoder*)> enc(JxlEncoderCreate(nullptr),
                                                         JxlEncoderDestroy);
  JxlEncoderUseContainer(enc.get(), options.container ? JXL_TRUE : JXL_FALSE);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = width;
  info.ysize = height;
  info.bits_per_sample = 8;
  info.orientation = static_cast<JxlOrientation>(options.orientation);
  // Lossless coding needs the samples kept in their original colour space, and a supplied ICC
  // profile is handled the same way. Otherwise libjxl may convert to XYB, its lossy colour space.
  info.uses_original_profile = options.lossless || !options.icc.empty() ? JXL_TRUE : JXL_FALSE;
  if (channels == 1) info.num_color_channels = 1;
  // Alpha is not a colour channel in libjxl: four interleaved samples are described as the default
  // three colour channels plus one extra channel.
  if (channels == 4) {
    info.num_extra_channels = 1;
    info.alpha_bits = 8;
  }
  if (options.frames > 1) {
    info.have_animation = JXL_TRUE;
    // Ten ticks per second, so the duration of 1 set on each frame below lasts a tenth of a
    // second.
    info.animation.tps_numerator = 10;
    info.animation.tps_denominator = 1;
  }
  check_enc(JxlEncoderSetBasicInfo(enc.get(), &info), "basic info");
  if (options.icc.empty()) {
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, channels == 1 ? JXL_TRUE : JXL_FALSE);
    check_enc(JxlEncoderSetColorEncoding(enc.get(), &srgb), "colour");
  } else {
    check_enc(JxlEncoderSetICCProfile(enc.get(), options.icc.data(), options.icc.size()), "icc");
  }
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, options.effort);
  if (options.lossless) {
    check_enc(JxlEncoderSetFrameLossless(settings, JXL_TRUE), "lossless");
  } else {
    JxlEncoderSetFrameDistance(settings, options.distance);
  }
  const JxlPixelFormat format = {channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  for (uint32_t f = 0; f < options.frames; ++f) {
    JxlFrameHeader header;
    JxlEncoderInitFrameHeader(&header);
    header.duration = 1;
    if (options.frames > 1) JxlEncoderSetFrameHeader(settings, &header);
    bytes frame = pixels;
    // Frame 0 is XORed with 0 and so equals the input, which lets it be compared with the first
    // frame that reference_decode keeps. Frame 1 uses 40, frame 2 uses 80, and frame 7 uses 24
    // because 280 wraps at 256.
    for (size_t i = 0; i < frame.size(); i += channels) frame[i] ^= uint8_t(f * 40);  // frames differ
    check_enc(JxlEncoderAddImageFrame(settings, &format, frame.data(), frame.size()), "frame");
  }
  // Must come after the last frame and before drain: it tells the encoder that nothing follows, so
  // the stream can be finished.
  JxlEncoderCloseInput(enc.get());
  bytes out = drain(enc.get());
  if (out.empty()) throw std::runtime_error("fixture: output");
  return out;
}

bytes drain(JxlEncoder* enc) {
  bytes out(4096);
  uint8_t* next = out.data();
  size_t avail = out.size();
  JxlEncoderStatus status;
  while ((status = JxlEncoderProcessOutput(enc, &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
    const size_t used = size_t(next - out.data());
    out.resize(out.size() * 2);
    // The resize may move the storage, so the write pointer is rebuilt from its offset. With all
    // 4096 bytes used, the vector grows to 8192 and writing resumes at 4096 with 4096 free.
    next = out.data() + used;
    avail = out.size() - used;
  }
  if (status != JXL_ENC_SUCCESS) return {};
  out.resize(size_t(next - out.data()));
  return out;
}

JxlBasicInfo xyb_rgb8_info(uint32_t width, uint32_t height) {
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = width;
  info.ysize = height;
  info.bits_per_sample = 8;
  info.exponent_bits_per_sample = 0;
  info.uses_original_profile = JXL_FALSE;
  return info;
}

std::pair<bytes, bytes> reference_profiles(const bytes& jxl) {
  std::unique_ptr<JxlDecoder, void (*)(JxlDecoder*)> dec(JxlDecoderCreate(nullptr),
                                                         JxlDecoderDestroy);
  // With this single subscription the first stop is the colour encoding, so no pixels are decoded.
  // Any other status leaves both profiles empty instead of throwing.
  JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_COLOR_ENCODING);
  JxlDecoderSetInput(dec.get(), jxl.data(), jxl.size());
  std::pair<bytes, bytes> out;
  if (JxlDecoderProcessInput(dec.get()) == JXL_DEC_COLOR_ENCODING) {
    fetch_profiles(dec.get(), &out.first, &out.second);
  }
  return out;
}

decoded reference_decode(const bytes& jxl) {
  std::unique_ptr<JxlDecoder, void (*)(JxlDecoder*)> dec(JxlDecoderCreate(nullptr),
                                                         JxlDecoderDestroy);
  JxlDecoderSubscribeEvents(dec.get(),
                            JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE);
  JxlDecoderSetInput(dec.get(), jxl.data(), jxl.size());
  JxlDecoderCloseInput(dec.get());
  const JxlPixelFormat& format = kRgba8;
  decoded out;
  bytes frame;
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
    if (status == JXL_DEC_BASIC_INFO) {
      JxlBasicInfo info;
      JxlDecoderGetBasicInfo(dec.get(), &info);
      out.width = info.xsize;
      out.height = info.ysize;
    } else if (status == JXL_DEC_COLOR_ENCODING) {
      fetch_profiles(dec.get(), &out.icc_data, &out.icc_original);
    } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      size_t size = 0;
      JxlDecoderImageOutBufferSize(dec.get(), &format, &size);
      // The decoder writes through this raw pointer until the frame's full image event, so the
      // vector must not be resized or destroyed before then. It is reused for the next frame,
      // hence the copy into the result below.
      frame.assign(size, 0);
      JxlDecoderSetImageOutBuffer(dec.get(), &format, frame.data(), frame.size());
    } else if (status == JXL_DEC_FULL_IMAGE) {
      // Later frames of an animation are decoded and counted, but their pixels are dropped.
      if (out.frames++ == 0) out.rgba = frame;
    } else if (status == JXL_DEC_SUCCESS) {
      return out;
    } else {
      throw std::runtime_error("fixture: reference decode failed");
    }
  }
}

bytes encode_jpeg(const bytes& rgb, uint32_t width, uint32_t height, const jpeg_options& options) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates one itself and enlarges it as needed; ownership passes
  // to this function, which frees it at the end.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // The order matters: the defaults depend on the input colour space and would overwrite later
  // choices, and the progressive script below depends on the final number of components. All
  // settings must be in place before compression starts.
  if (options.gray) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  jpeg_set_quality(&cinfo, options.quality, TRUE);
  // The defaults sample luma 2x2 and chroma 1x1, which is 4:2:0; setting every factor to 1 gives
  // 4:4:4. Grey has no chroma to subsample.
  if (!options.subsample && !options.gray) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      cinfo.comp_info[c].h_samp_factor = 1;
      cinfo.comp_info[c].v_samp_factor = 1;
    }
  }
  if (options.progressive) jpeg_simple_progression(&cinfo);
  cinfo.restart_in_rows = options.restart_rows;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t{cinfo.next_scanline} * width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The buffer pointer and size are final only once compression has finished, and destroying the
  // compressor does not free the buffer.
  bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

bytes reconstruct_jpeg(const bytes& jxl) {
  std::unique_ptr<JxlDecoder, void (*)(JxlDecoder*)> dec(JxlDecoderCreate(nullptr),
                                                         JxlDecoderDestroy);
  JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_FULL_IMAGE);
  JxlDecoderSetInput(dec.get(), jxl.data(), jxl.size());
  JxlDecoderCloseInput(dec.get());
  bytes jpeg(1 << 16);
  bool have_reconstruction = false;
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
    if (status == JXL_DEC_JPEG_RECONSTRUCTION) {
      have_reconstruction = true;
      JxlDecoderSetJPEGBuffer(dec.get(), jpeg.data(), jpeg.size());
    } else if (status == JXL_DEC_JPEG_NEED_MORE_OUTPUT) {
      // Releasing returns the number of unused bytes and must precede the resize, since the
      // decoder holds a pointer into the vector. With 65536 bytes and none unused, the vector
      // doubles to 131072 and output continues at offset 65536.
      const size_t used = jpeg.size() - JxlDecoderReleaseJPEGBuffer(dec.get());
      jpeg.resize(jpeg.size() * 2);
      JxlDecoderSetJPEGBuffer(dec.get(), jpeg.data() + used, jpeg.size() - used);
    } else if (status == JXL_DEC_FULL_IMAGE || status == JXL_DEC_SUCCESS) {
      if (!have_reconstruction) return {};
      jpeg.resize(jpeg.size() - JxlDecoderReleaseJPEGBuffer(dec.get()));
      return jpeg;
    } else {
      // Errors and truncated input end here. So does a file without JPEG reconstruction data,
      // because the decoder then asks for a pixel buffer, which this loop never supplies.
      return {};
    }
  }
}

bytes png_bytes() {
  // A 1x1 RGB PNG.
  static const uint8_t kPng[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
      0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08,
      0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D,
      0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  return bytes(std::begin(kPng), std::end(kPng));
}

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fixture: cannot read " + path);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  // One check covers both a failed open and a failed write, because writing to a stream that did
  // not open leaves it in a failed state.
  if (!out) throw std::runtime_error("fixture: cannot write " + path);
}

std::string testdata(const std::string& name) {
  const std::string path = std::string(QJXL_TESTDATA_DIR) + "/" + name;
  // Opening the file tests that it can be read, not merely that the folder exists. The empty
  // string returned otherwise is what makes QJXL_REQUIRE_TESTDATA skip the test.
  std::ifstream probe(path, std::ios::binary);
  return probe ? path : std::string();
}

}  // namespace fixtures
