#include "enc.h"

#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <cstdio>
#include <cstring>

#include "qjxl/qjxl.h"

namespace {

constexpr float kDefaultQuality = 0.9f;
constexpr int kEffort = 1;         // fastest encoding
constexpr int kDecodingSpeed = 4;  // fastest decoding
constexpr size_t kFirstOutputChunk = 64;

// One diagnostic line, written whole in a single call.
int32_t fail(const char* call) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%s failed\n", call);
  std::fwrite(line, 1, static_cast<size_t>(n), stderr);
  return 0;
}

// Resets the encoder and attaches the runner. False (after its message) when
// the encode cannot go on.
bool begin_encode(JxlEncoder* enc, void* runner) {
  JxlEncoderReset(enc);
  if (runner &&
      JxlEncoderSetParallelRunner(enc, JxlThreadParallelRunner, runner) != JXL_ENC_SUCCESS) {
    fail("JxlEncoderSetParallelRunner");
    return false;
  }
  return true;
}

// A fresh frame-settings set at the lowest effort and highest decoding speed;
// null (after its message) when libjxl cannot make one.
JxlEncoderFrameSettings* make_frame_settings(JxlEncoder* enc) {
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
  if (!settings) {
    fail("JxlEncoderFrameSettingsCreate");
    return nullptr;
  }
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_DECODING_SPEED, kDecodingSpeed);
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, kEffort);
  return settings;
}

// Closes the input and drains the whole output into `out`, which grows from
// 64 bytes by doubling and ends holding exactly the bytes written.
int32_t finish_encode(JxlEncoder* enc, std::vector<uint8_t>* out) {
  JxlEncoderCloseInput(enc);
  out->resize(kFirstOutputChunk);
  uint8_t* next = out->data();
  size_t avail = out->size();
  JxlEncoderStatus status = JxlEncoderProcessOutput(enc, &next, &avail);
  while (status == JXL_ENC_NEED_MORE_OUTPUT) {
    const size_t written = static_cast<size_t>(next - out->data());
    out->resize(out->size() * 2);
    next = out->data() + written;
    avail = out->size() - written;
    status = JxlEncoderProcessOutput(enc, &next, &avail);
  }
  out->resize(static_cast<size_t>(next - out->data()));
  if (status != JXL_ENC_SUCCESS) return fail("JxlEncoderProcessOutput");
  return 1;
}

}  // namespace

float qjxl_quality_to_distance(float quality) {
  constexpr double kLow = 0.1f;   // 0.10000000149011612
  constexpr double kSpan = 0.9f;  // 0.8999999761581421
  double q = std::isnan(quality) ? double{kDefaultQuality} : double{quality};
  if (q < 0.1) q = 0.1;
  else if (q > 1.0) q = 1.0;
  return static_cast<float>(8.5 - ((q - kLow) * 7) / kSpan);
}

extern "C" int32_t qjxl_encode_data(JxlEncoder* enc, void* runner, const uint8_t* pixels,
                                    uint32_t byte_count, int32_t width, int32_t height,
                                    std::vector<uint8_t>* output,
                                    const std::vector<uint8_t>* icc, float quality) {
  if (!begin_encode(enc, runner)) return 0;
  // A recompression on this encoder leaves both switches on, and the reset
  // does not clear them.
  JxlEncoderUseContainer(enc, JXL_FALSE);
  JxlEncoderStoreJPEGMetadata(enc, JXL_FALSE);

  const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = static_cast<uint32_t>(width);
  info.ysize = static_cast<uint32_t>(height);
  info.bits_per_sample = 8;
  info.exponent_bits_per_sample = 0;
  info.uses_original_profile = JXL_FALSE;
  if (JxlEncoderSetBasicInfo(enc, &info) != JXL_ENC_SUCCESS) {
    return fail("JxlEncoderSetBasicInfo");
  }
  JxlEncoderFrameSettings* settings = make_frame_settings(enc);
  if (!settings) return 0;

  // A profile libjxl refuses is replaced by sRGB without a message.
  if (icc->empty() || JxlEncoderSetICCProfile(enc, icc->data(), icc->size()) == JXL_ENC_ERROR) {
    JxlColorEncoding srgb;
    std::memset(&srgb, 0, sizeof srgb);
    JxlColorEncodingSetToSRGB(&srgb, /*is_gray=*/format.num_channels < 3 ? JXL_TRUE : JXL_FALSE);
    if (JxlEncoderSetColorEncoding(enc, &srgb) != JXL_ENC_SUCCESS) {
      return fail("JxlEncoderSetColorEncoding");
    }
  }

  JxlEncoderSetFrameDistance(settings, qjxl_quality_to_distance(quality));
  if (JxlEncoderAddImageFrame(settings, &format, pixels, size_t{byte_count}) !=
      JXL_ENC_SUCCESS) {
    return fail("JxlEncoderAddImageFrame");
  }
  return finish_encode(enc, output);
}

extern "C" int32_t qjxlenc_encode_jpeg_lossless(JxlEncoder* enc, void* runner,
                                                const uint8_t* jpeg, uint32_t size,
                                                std::vector<uint8_t>* out) {
  if (!begin_encode(enc, runner)) return 0;
  JxlEncoderFrameSettings* settings = make_frame_settings(enc);
  if (!settings) return 0;
  // Both switches must be on before the frame is added: libjxl builds the
  // reconstruction data while it reads the JPEG file.
  JxlEncoderUseContainer(enc, JXL_TRUE);
  JxlEncoderStoreJPEGMetadata(enc, JXL_TRUE);
  if (JxlEncoderAddJPEGFrame(settings, jpeg, size_t{size}) != JXL_ENC_SUCCESS) {
    return fail("JxlEncoderAddJPEGFrame");
  }
  return finish_encode(enc, out);
}
