#include "dec.h"

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "instance.h"
#include "pages.h"
#include "qjxl/qjxl.h"
#include "scale.h"

namespace {

// The decoder's own RGBA8 frame. Its bytes are never read before libjxl
// writes them, so they are not zeroed. Large frames are 2 MiB aligned and ask
// for huge pages, which saves most of the first-touch page faults. The frame
// is followed by kQjxlScaleSlack bytes that libjxl never writes and that are
// never delivered: libyuv may read that far past the last pixel when it scales.
struct free_deleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using pixel_array = std::unique_ptr<uint8_t, free_deleter>;

pixel_array allocate_pixels(size_t size) {
  const size_t with_slack = size + kQjxlScaleSlack;
  void* p = nullptr;
  if (with_slack >= kQjxlHugePage) {
    const size_t rounded = (with_slack + kQjxlHugePage - 1) / kQjxlHugePage * kQjxlHugePage;
    p = std::aligned_alloc(kQjxlHugePage, rounded);
    if (p) qjxl_advise_huge_pages(p, rounded);
  } else {
    p = std::malloc(with_slack);
  }
  if (!p) throw std::bad_alloc();
  // Only the slack is cleared, so that libyuv never reads indeterminate bytes.
  std::memset(static_cast<uint8_t*>(p) + size, 0, kQjxlScaleSlack);
  return pixel_array(static_cast<uint8_t*>(p));
}

JxlDecoder* reset_decoder(qjxl_instance* instance) {
  JxlDecoder* dec = instance->decoder;
  JxlDecoderReset(dec);
  if (instance->decoder_runner) {
    JxlDecoderSetParallelRunner(dec, JxlThreadParallelRunner, instance->decoder_runner);
  }
  return dec;
}

// Gives the decoder back its input on every way out of a call.
struct input_release {
  JxlDecoder* dec;
  ~input_release() { JxlDecoderReleaseInput(dec); }
};

void fetch_profile(JxlDecoder* dec, const JxlPixelFormat& format, JxlColorProfileTarget target,
                   std::vector<uint8_t>* icc) {
  size_t size = 0;  // a refused query leaves it at 0
  JxlDecoderGetICCProfileSize(dec, &format, target, &size);
  if (size == 0) return;
  icc->resize(size);
  JxlDecoderGetColorAsICCProfile(dec, &format, target, icc->data(), size);
}

bool stride_fits(int64_t width) {
  const int64_t stride = width * 4;
  return stride >= std::numeric_limits<int32_t>::min() &&
         stride <= std::numeric_limits<int32_t>::max();
}

// Copies or box-filters the decoded frame into the caller's buffer.
int32_t deliver(const uint8_t* pixels, uint32_t pixel_bytes, const JxlBasicInfo& info,
                uint8_t* out, int32_t out_width, int32_t out_height) {
  if (info.xsize == static_cast<uint32_t>(out_width) &&
      info.ysize == static_cast<uint32_t>(out_height)) {
    std::memcpy(out, pixels, pixel_bytes);
    return kQjxlDecOk;
  }
  // Both row strides are signed 32-bit byte counts for libyuv.
  if (!stride_fits(info.xsize) || !stride_fits(out_width)) return kQjxlDecScaleFailed;
  const int32_t src_width = static_cast<int32_t>(info.xsize);
  const int32_t src_height = static_cast<int32_t>(info.ysize);
  if (libyuvARGBScale(pixels, src_width * 4, src_width, src_height, out, out_width * 4,
                      out_width, out_height, kQjxlScaleTile, libyuv::kFilterBox) != 0) {
    return kQjxlDecScaleFailed;
  }
  return kQjxlDecOk;
}

}  // namespace

int32_t qjxldec_decode_info(void* handle, const uint8_t* data, size_t size, JxlBasicInfo* info) {
  JxlDecoder* dec = reset_decoder(static_cast<qjxl_instance*>(handle));
  JxlDecoderSetInput(dec, data, size);
  input_release release{dec};

  if (JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO) != JXL_DEC_SUCCESS) return 2;
  switch (JxlDecoderProcessInput(dec)) {
    case JXL_DEC_SUCCESS:
      return 0;
    case JXL_DEC_ERROR:
      return 1;
    case JXL_DEC_NEED_MORE_INPUT:
      return 3;
    case JXL_DEC_BASIC_INFO:
      return JxlDecoderGetBasicInfo(dec, info) == JXL_DEC_SUCCESS ? 0 : 4;
    default:
      return -1;
  }
}

extern "C" int32_t qjxldec_decode_data(void* handle, const uint8_t* data, size_t size,
                                       uint8_t* out, int32_t out_width, int32_t out_height,
                                       std::vector<uint8_t>* icc_data,
                                       std::vector<uint8_t>* icc_original) {
  icc_data->clear();
  icc_original->clear();

  JxlDecoder* dec = reset_decoder(static_cast<qjxl_instance*>(handle));
  const JxlPixelFormat format = {4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 4};
  // The frame's byte count, kept modulo 2^32 as the pixel array's size. The
  // array itself is made only once libjxl asks for it, so a header alone
  // never makes the library allocate. Declared before the input guard, so
  // the input is released before the array is freed.
  uint32_t pixel_bytes = 0;
  pixel_array pixels;
  JxlDecoderSetInput(dec, data, size);
  input_release release{dec};

  if (JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                         JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS) {
    return 2;
  }

  JxlBasicInfo info{};
  for (;;) {
    switch (JxlDecoderProcessInput(dec)) {
      case JXL_DEC_BASIC_INFO:
        JxlDecoderGetBasicInfo(dec, &info);
        pixel_bytes = info.xsize * info.ysize * 4u;
        break;
      case JXL_DEC_COLOR_ENCODING:
        fetch_profile(dec, format, JXL_COLOR_PROFILE_TARGET_DATA, icc_data);
        fetch_profile(dec, format, JXL_COLOR_PROFILE_TARGET_ORIGINAL, icc_original);
        break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        size_t required = 0;
        if (JxlDecoderImageOutBufferSize(dec, &format, &required) != JXL_DEC_SUCCESS) return 1;
        if (uint64_t{required} != uint64_t{pixel_bytes}) return 5;
        pixels = allocate_pixels(pixel_bytes);
        if (JxlDecoderSetImageOutBuffer(dec, &format, pixels.get(), required) !=
            JXL_DEC_SUCCESS) {
          return 5;
        }
        break;
      }
      case JXL_DEC_FULL_IMAGE:
      case JXL_DEC_SUCCESS:
        // The first full frame ends the decode; later animation frames are
        // not decoded.
        if (!pixels) {  // no frame was asked for: deliver a blank one
          pixels = allocate_pixels(pixel_bytes);
          std::memset(pixels.get(), 0, pixel_bytes);
        }
        return deliver(pixels.get(), pixel_bytes, info, out, out_width, out_height);
      case JXL_DEC_ERROR:
        return 2;
      case JXL_DEC_NEED_MORE_INPUT:
        return 3;
      default:
        return -1;
    }
  }
}
