// Benchmarks of didedad against the same work done directly with libjxl (and
// libyuv for the scale), on the same images and thread counts.
//
// Every comparison row runs its variants interleaved in one loop (library,
// direct, floor, ... in rotating order), so that all of them see the same
// machine state; the row reports the median time of each variant. The run
// ends with a summary table (Markdown) of the ratios and the goals; bench/run
// builds and runs everything and README.md's "Performance" section quotes the
// table.
//
// Peak memory is measured in fresh child processes (this program run again
// with --peak-child): the resident-set high-water mark (VmHWM) is reset just
// before one decode and read right after it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>
#include <libyuv/scale_argb.h>
#include <malloc.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qjxl/qjxl.h"
#include "support/images.h"

// The spawned --peak-child processes get this environment unchanged, so settings such as
// GLIBC_TUNABLES reach them as well.
extern char** environ;

namespace {

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

// The library's constants, repeated for the direct comparisons.
constexpr float kDistanceForQuality09 = 2.277778f;  // qjxl's mapping of quality 0.9
constexpr int kEffort = 1;
constexpr int kDecodingSpeed = 4;

// The general worker's thread count, computed as qjxl_init computes it.
int g_threads = 2;

// The exit status is 2, and run_peak_child takes a nonzero status as failure, so a child that dies
// here ends the parent's run too.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qjxl_bench: %s\n", what.c_str());
  std::exit(2);
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The vector is taken by value, so sorting leaves the caller's samples in the order they were
// measured. With an even count the two middle values are averaged: {1, 2, 4, 10} gives 3. An empty
// input gives 0, which the callers' "> 0" tests treat as no measurement.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Nearest-rank percentile, q in (0, 1].
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For 150 samples and q = 0.99 the product is 148.5, so the rank is 149 and the result is
  // v[148], a value that was really measured and not an interpolated one.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  // The lower bound of 1 keeps rank - 1 from wrapping around when q is very small, and the upper
  // bound keeps the index inside the vector.
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

// Thumbnails are a quarter of each side.
uint32_t thumb_extent(uint32_t extent) { return std::max<uint32_t>(1, extent / 4); }

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

// A photographic-like RGB8 picture: smooth gradients and shading, a few hard
// edged shapes, a band of fine texture and sensor-like noise. Rows are made
// in parallel; the result depends only on the size.
bytes make_photo(uint32_t width, uint32_t height) {
  bytes out(size_t{width} * height * 3);
  // Each thread gets its own range of rows and writes nothing outside it, so the shared output
  // needs no lock.
  auto rows = [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) {
      // The noise generator is seeded from the row number alone. However the rows are split among
      // threads, a row gets the same noise, which is what makes the picture independent of the
      // machine's core count. Adding 1 keeps row 0 from starting at state 0.
      uint32_t state = (y + 1) * 2654435761u;
      // Coordinates run from 0 to 1 inclusive. The test avoids a division by zero when the picture
      // is a single row high; u below does the same for a single column.
      const double v = double(y) / (height > 1 ? height - 1 : 1);
      for (uint32_t x = 0; x < width; ++x) {
        const double u = double(x) / (width > 1 ? width - 1 : 1);
        const double d1 = (u - 0.62) * (u - 0.62) + (v - 0.38) * (v - 0.38);
        const double d2 = (u - 0.25) * (u - 0.25) + (v - 0.7) * (v - 0.7);
        const bool rect = u > 0.08 && u < 0.3 && v > 0.1 && v < 0.35;
        const bool band = v > 0.8 && v < 0.93;
        const double shade = 25 * std::sin(40.0 * u * v) + 12 * std::cos(17.0 * u + 9.0 * v * v);
        uint8_t* p = &out[(size_t{y} * width + x) * 3];
        for (uint32_t c = 0; c < 3; ++c) {
          double value = 120 + 80 * std::sin(5.0 * u + 2.1 * c) * std::cos(3.5 * v - 0.7 * c) + shade;
          // The order of these tests decides what lies on top: sphere, disc and panel replace the
          // value computed so far, so a later one covers an earlier one, while the fabric band
          // only adds to what is there.
          if (d1 < 0.03) value = 215 - 55.0 * c + 400 * (0.03 - d1);  // a lit sphere
          if (d2 < 0.012) value = 40 + 30.0 * c;                       // a dark disc
          if (rect) value = 90 + 50.0 * c + 20 * std::sin(60.0 * v);   // a painted panel
          if (band) value += 35.0 * (((x / 3 + y / 2 + c) % 7) < 3 ? 1 : -1);  // fabric
          // A linear congruential step, taken once per channel so that the noise differs between
          // red, green and blue. The unsigned arithmetic wraps around by design.
          state = state * 1664525u + 1013904223u;
          // The top five bits give 0 to 31, so after subtracting 16 and scaling the noise lies
          // between -9.6 and +9.0.
          value += double(int(state >> 27) - 16) * 0.6;  // noise, about +-10
          // Clamping must come before the conversion, because a value such as 270 or -5 would
          // otherwise wrap when it is narrowed to eight bits.
          p[c] = uint8_t(std::lround(std::fmin(255, std::fmax(0, value))));
        }
      }
    }
  };
  // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of one part.
  // Limiting the parts to the height avoids threads that have no rows.
  const uint32_t parts = std::max(1u, std::min<uint32_t>(height, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (uint32_t i = 0; i < parts; ++i) {
    // Neighbouring parts share their boundary value, so no row is skipped or made twice: 3000 rows
    // in 7 parts give 0 to 428, then 428 to 857, and so on. The product is computed in 64 bits so
    // that it cannot overflow.
    pool.emplace_back(rows, uint32_t(uint64_t{height} * i / parts),
                      uint32_t(uint64_t{height} * (i + 1) / parts));
  }
  // The threads write into the local vector through a reference, so they must all have ended
  // before it is returned.
  for (auto& t : pool) t.join();
  return out;
}

// Finishes an encode and collects its output. The vector's size serves as the buffer's capacity
// and is left larger than the result; only the first *written bytes are the codestream. An empty
// vector starts at 65536 bytes, and a reused one keeps the size it had grown to, so later encodes
// of a similar size need no reallocation.
void drain_encoder(JxlEncoder* enc, bytes* out, size_t* written) {
  // No more frames will follow. Without this call the encoder would go on waiting for input and
  // would not finish the stream.
  JxlEncoderCloseInput(enc);
  if (out->empty()) out->resize(size_t{1} << 16);
  uint8_t* next = out->data();
  size_t avail = out->size();
  JxlEncoderStatus status;
  while ((status = JxlEncoderProcessOutput(enc, &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
    // The offset is saved before the resize, because growing the vector may move its storage and
    // leave `next` pointing into the old block.
    const size_t used = size_t(next - out->data());
    out->resize(out->size() * 2);
    next = out->data() + used;
    avail = out->size() - used;
  }
  if (status != JXL_ENC_SUCCESS) die("libjxl encoder failed");
  *written = size_t(next - out->data());
}

// The benchmark inputs are encoded once, at startup, with a good effort.
bytes encode_input_jxl(const bytes& rgb, uint32_t width, uint32_t height) {
  JxlEncoder* enc = JxlEncoderCreate(nullptr);
  void* runner = JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads());
  JxlEncoderSetParallelRunner(enc, JxlThreadParallelRunner, runner);
  const JxlBasicInfo info = fixtures::xyb_rgb8_info(width, height);
  // Basic info and colour encoding have to be set before the frame is added, as libjxl interprets
  // the pixels with them.
  if (JxlEncoderSetBasicInfo(enc, &info) != JXL_ENC_SUCCESS) die("input: basic info");
  JxlColorEncoding srgb;
  JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
  JxlEncoderSetColorEncoding(enc, &srgb);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 3);
  JxlEncoderSetFrameDistance(settings, 1.0f);
  // An alignment of 0 means tightly packed rows, which matches the width x height x 3 bytes that
  // make_photo returns.
  const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(settings, &format, rgb.data(), rgb.size()) != JXL_ENC_SUCCESS) {
    die("input: frame");
  }
  bytes out;
  size_t written = 0;
  drain_encoder(enc, &out, &written);
  // drain_encoder leaves the buffer at its grown size, so the unused tail is cut off here; the
  // vector's size is later passed on as the size of the image.
  out.resize(written);
  // The encoder refers to the runner, so the encoder goes first and the thread pool after it.
  JxlEncoderDestroy(enc);
  JxlThreadParallelRunnerDestroy(runner);
  return out;
}

// Only the header is parsed, which is enough for the dimensions; no scan is decoded.
bool jpeg_size(const bytes& jpeg, uint32_t* width, uint32_t* height) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error manager must be in place before jpeg_create_decompress, since that call already
  // reports its errors through it.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  const bool ok = jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK;
  *width = cinfo.image_width;
  *height = cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

// ---------------------------------------------------------------------------
// libjxl used directly, with the library's settings
// ---------------------------------------------------------------------------

void* make_runner(int threads) {
  // A null runner makes libjxl work on the calling thread, so a pool is created only from two
  // threads upwards. The users of the result test for null before they set or destroy it.
  return threads >= 2 ? JxlThreadParallelRunnerCreate(nullptr, size_t(threads)) : nullptr;
}

// Owns one libjxl decoder and its thread pool and keeps both across calls, so that repeated
// decodes pay neither for creating threads nor for a new output buffer. An instance handles one
// image at a time and must not be shared by threads that run at once.
class direct_decoder {
 public:
  explicit direct_decoder(int threads) : dec_(JxlDecoderCreate(nullptr)), runner_(make_runner(threads)) {}
  // The decoder goes before the runner, because it may still hold a pointer to it.
  ~direct_decoder() {
    JxlDecoderDestroy(dec_);
    if (runner_) JxlThreadParallelRunnerDestroy(runner_);
  }
  // A copy would hold the same raw pointers and destroy the decoder and the pool a second time.
  direct_decoder(const direct_decoder&) = delete;
  direct_decoder& operator=(const direct_decoder&) = delete;

  // The library's decode without its pixel array: the first frame to RGBA8,
  // both ICC profiles fetched, written into `into` (width x height x 4
  // bytes) when given, else into this decoder's own buffer, which is sized
  // once and then reused (so it is already touched). Returns the pixels.
  const uint8_t* decode(const uint8_t* data, size_t size, uint8_t* into = nullptr,
                        int channels = 4) {
    // A reset returns the decoder to its newly created state, which drops the runner and the
    // subscribed events too. Both therefore have to be set again on each call.
    JxlDecoderReset(dec_);
    if (runner_) JxlDecoderSetParallelRunner(dec_, JxlThreadParallelRunner, runner_);
    if (JxlDecoderSubscribeEvents(dec_, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                            JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS) {
      die("direct decode: subscribe");
    }
    JxlDecoderSetInput(dec_, data, size);
    const JxlPixelFormat format = {uint32_t(channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 4};
    uint8_t* target = into;
    // JxlDecoderProcessInput returns at each subscribed event, and the loop serves that event and
    // calls it again. The whole file was handed over at once, so a request for more input means a
    // truncated image and ends in the default branch like any other failure.
    for (;;) {
      switch (JxlDecoderProcessInput(dec_)) {
        case JXL_DEC_BASIC_INFO: {
          JxlBasicInfo info;
          JxlDecoderGetBasicInfo(dec_, &info);
          // Stored in the public members so that the caller can read the image's size after the
          // decode.
          width = info.xsize;
          height = info.ysize;
          if (!target) {
            const size_t need = size_t{width} * height * size_t(channels);
            // The buffer only grows. A second decode of the same picture therefore writes into
            // memory that is already mapped and causes no new page faults for it.
            if (own_.size() < need) own_.resize(need);
            target = own_.data();
          }
          break;
        }
        // The profiles are not handed to the caller. They are fetched so that the direct decode
        // does the same work as the library's decode, which returns both.
        case JXL_DEC_COLOR_ENCODING:
          fetch(format, JXL_COLOR_PROFILE_TARGET_DATA, &icc_data_);
          fetch(format, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &icc_original_);
          break;
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
          size_t need = 0;
          JxlDecoderImageOutBufferSize(dec_, &format, &need);
          if (JxlDecoderSetImageOutBuffer(dec_, &format, target, need) != JXL_DEC_SUCCESS) {
            die("direct decode: output buffer");
          }
          break;
        }
        // Returning at the first full image means that later frames of an animation are not
        // decoded.
        case JXL_DEC_FULL_IMAGE:
          // Ends the decoder's use of the caller's data, so the caller may free or change it after
          // the return.
          JxlDecoderReleaseInput(dec_);
          return target;
        default:
          die("direct decode failed");
      }
    }
  }
  const uint8_t* decode(const bytes& jxl, uint8_t* into = nullptr) {
    return decode(jxl.data(), jxl.size(), into);
  }

  // Basic information only, as the info worker's decoder does it.
  void info(const bytes& jxl, JxlBasicInfo* info) {
    // With only the basic-info event subscribed, processing stops after the header and no pixel is
    // decoded. The calls in the condition depend on their left-to-right order: subscribe, process,
    // then read the result.
    JxlDecoderReset(dec_);
    if (runner_) JxlDecoderSetParallelRunner(dec_, JxlThreadParallelRunner, runner_);
    JxlDecoderSetInput(dec_, jxl.data(), jxl.size());
    if (JxlDecoderSubscribeEvents(dec_, JXL_DEC_BASIC_INFO) != JXL_DEC_SUCCESS ||
        JxlDecoderProcessInput(dec_) != JXL_DEC_BASIC_INFO ||
        JxlDecoderGetBasicInfo(dec_, info) != JXL_DEC_SUCCESS) {
      die("direct basic info failed");
    }
    JxlDecoderReleaseInput(dec_);
  }

  // Size of the image that decode() saw last. info() does not update these; it reports through its
  // own argument.
  uint32_t width = 0;
  uint32_t height = 0;

 private:
  // Asks for the size first and then for the data. If no size is reported, it stays 0, the vector
  // ends up empty and the second call is skipped.
  void fetch(const JxlPixelFormat& format, JxlColorProfileTarget target, bytes* icc) {
    size_t size = 0;
    JxlDecoderGetICCProfileSize(dec_, &format, target, &size);
    icc->resize(size);
    if (size) JxlDecoderGetColorAsICCProfile(dec_, &format, target, icc->data(), size);
  }

  JxlDecoder* dec_;
  void* runner_;
  // decode() returns a pointer into this buffer when no destination is given, so the pixels stay
  // valid only until the next decode or the end of the object.
  bytes own_;
  bytes icc_data_;
  bytes icc_original_;
};

// Encoder counterpart of direct_decoder: one encoder, one pool and one output buffer, reused from
// call to call. Both encode methods begin with begin(), which wipes the settings of the previous
// call, and end with drain_encoder().
class direct_encoder {
 public:
  explicit direct_encoder(int threads) : enc_(JxlEncoderCreate(nullptr)), runner_(make_runner(threads)) {}
  // As in direct_decoder, the encoder is destroyed before the pool it may refer to.
  ~direct_encoder() {
    JxlEncoderDestroy(enc_);
    if (runner_) JxlThreadParallelRunnerDestroy(runner_);
  }
  direct_encoder(const direct_encoder&) = delete;
  direct_encoder& operator=(const direct_encoder&) = delete;

  // bench_recompress lends this pair to the library's own JPEG function. Ownership stays here, so
  // the borrower must not destroy either of them.
  void* runner() const { return runner_; }
  JxlEncoder* encoder() const { return enc_; }

  // RGB8 to a bare codestream: effort 1, decoding speed 4, distance 2.277778
  // (quality 0.9), sRGB. Returns the codestream's size.
  size_t encode_pixels(const uint8_t* rgb, uint32_t width, uint32_t height) {
    // begin() has to come first, because its reset would throw away anything set on the encoder
    // before it.
    JxlEncoderFrameSettings* settings = begin();
    JxlEncoderUseContainer(enc_, JXL_FALSE);
    JxlEncoderStoreJPEGMetadata(enc_, JXL_FALSE);
    const JxlBasicInfo info = fixtures::xyb_rgb8_info(width, height);
    if (JxlEncoderSetBasicInfo(enc_, &info) != JXL_ENC_SUCCESS) die("direct encode: basic info");
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    if (JxlEncoderSetColorEncoding(enc_, &srgb) != JXL_ENC_SUCCESS) die("direct encode: colour");
    JxlEncoderSetFrameDistance(settings, kDistanceForQuality09);
    const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    if (JxlEncoderAddImageFrame(settings, &format, rgb, size_t{width} * height * 3) !=
        JXL_ENC_SUCCESS) {
      die("direct encode: frame");
    }
    size_t written = 0;
    // out_ keeps its grown size on purpose, so the codestream's length is the returned count and
    // not out_.size().
    drain_encoder(enc_, &out_, &written);
    return written;
  }

  // Lossless JPEG recompression into a container with the reconstruction
  // data: effort 1, decoding speed 4.
  size_t recompress(const bytes& jpeg) {
    // Neither basic info nor a colour encoding is set here: libjxl takes both from the JPEG file
    // when the frame is added.
    JxlEncoderFrameSettings* settings = begin();
    JxlEncoderUseContainer(enc_, JXL_TRUE);
    JxlEncoderStoreJPEGMetadata(enc_, JXL_TRUE);
    if (JxlEncoderAddJPEGFrame(settings, jpeg.data(), jpeg.size()) != JXL_ENC_SUCCESS) {
      die("direct recompression: frame");
    }
    size_t written = 0;
    drain_encoder(enc_, &out_, &written);
    return written;
  }

 private:
  // Prepares the encoder for a new image. The reset clears the runner and the options, so they are
  // set again here. The returned settings belong to the encoder and become invalid at its next
  // reset, so they must not be kept between calls.
  JxlEncoderFrameSettings* begin() {
    JxlEncoderReset(enc_);
    if (runner_) JxlEncoderSetParallelRunner(enc_, JxlThreadParallelRunner, runner_);
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc_, nullptr);
    JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_DECODING_SPEED, kDecodingSpeed);
    JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, kEffort);
    return settings;
  }

  JxlEncoder* enc_;
  void* runner_;
  bytes out_;  // reused: its capacity stays from one encode to the next
};

// ---------------------------------------------------------------------------
// The library
// ---------------------------------------------------------------------------

void check_result(double result, const char* what) {
  // These library calls return a double, and the code has to be extracted from it; 0 means
  // success. Any other code stops the whole run, so a failed call never enters the figures as a
  // fast one.
  const int32_t code = qjxl_get_error_code(&result);
  if (code != 0) die(std::string(what) + " returned " + std::to_string(code));
}

// Native decodes and thumbnails both go through this function. The width and height passed here
// describe the destination, so a size smaller than the image asks the library to scale.
void lib_decode(const bytes& jxl, uint8_t* out, uint32_t width, uint32_t height) {
  qjxl_image_out image{out, int32_t(width), int32_t(height)};
  // Both vectors are new on each call, so whatever memory the profiles need is allocated within
  // the measured time.
  std::vector<uint8_t> icc_data;
  std::vector<uint8_t> icc_original;
  check_result(qjxl_decode_image(jxl.data(), jxl.size(), &image, icc_data, icc_original),
               "qjxl_decode_image");
}

// What the loaders hand over, by "path"; filled before the benchmarks run
// and only read afterwards.
std::map<std::string, const bytes*> g_loader_sources;

// A host loader: copies the named pixels (or JPEG file) into the worker's
// buffer, as a loader that has its image in memory would.
int32_t memory_loader(const std::string& path, request_image* image) {
  // find() is used rather than operator[], because a lookup must not insert an entry: the map is
  // read only once the benchmarks run.
  const auto it = g_loader_sources.find(path);
  if (it == g_loader_sources.end()) return 1;
  const bytes& src = *it->second;
  // The destination is taken to hold width x height x 3 bytes, for JPEG files as well. For
  // 4000x3000 that is 36,000,000 bytes, and a larger source is refused with 1 instead of being
  // copied past the end.
  if (src.size() > size_t(image->width) * size_t(image->height) * 3) return 1;
  std::memcpy(image->data, src.data(), src.size());
  // Raw pixels have a size that follows from the dimensions, but the length of a JPEG file does
  // not, so it is reported back.
  if (image->is_jpeg) image->size = int32_t(src.size());
  return 0;
}

// ---------------------------------------------------------------------------
// The benchmark inputs
// ---------------------------------------------------------------------------

struct picture {
  // Used as part of the benchmark's name, of the summary's row key and of the loader path, so two
  // pictures in the same list need different names.
  std::string name;
  bytes jxl;  // decode inputs
  bytes rgb;  // encode inputs
  bytes jpeg; // recompression inputs
  uint32_t width = 0;
  uint32_t height = 0;
  double megapixels() const { return double(width) * height / 1e6; }
};

// The registered benchmarks and g_loader_sources keep pointers to elements of these vectors, so
// none of the vectors may grow or be reassigned once prepare_inputs has filled them.
std::vector<picture> g_decode;     // JPEG XL images
std::vector<picture> g_encode;     // RGB8 pictures
std::vector<picture> g_recompress; // JPEG files
picture g_tiny;                    // for the round trip of a blocking call
picture g_generated;               // the 12 MP picture (its JXL)

// Fills the global lists, and must run before register_benchmarks, which creates one row per list
// entry. Photos that cannot be found are skipped, so the generated picture is the only input that
// each kind of row is sure to have.
void prepare_inputs() {
  const uint32_t w = 4000;
  const uint32_t h = 3000;
  const auto t0 = clock_type::now();
  picture gen;
  gen.name = "generated 4000x3000";
  gen.width = w;
  gen.height = h;
  gen.rgb = make_photo(w, h);
  gen.jxl = encode_input_jxl(gen.rgb, w, h);
  gen.jpeg = fixtures::encode_jpeg(gen.rgb, w, h);
  std::fprintf(stderr, "inputs: generated %ux%u picture, JXL %zu bytes, JPEG %zu bytes (%.1f s)\n",
               w, h, gen.jxl.size(), gen.jpeg.size(), seconds_since(t0));

  // Each list gets a copy with just the data it needs, so that the large unused buffers do not
  // stay in memory. `gen` itself stays whole, because the dump further down still writes its three
  // forms.
  picture d = gen;
  d.rgb.clear();
  d.jpeg.clear();
  g_generated = d;
  g_decode.push_back(d);
  picture e = gen;
  e.jxl.clear();
  e.jpeg.clear();
  g_encode.push_back(e);
  picture j = gen;
  j.jxl.clear();
  j.rgb.clear();
  g_recompress.push_back(j);

  // The real photos, when the shared folder is there.
  for (const char* name : {"bike.jxl", "bench_oriented_brg.jxl"}) {
    const std::string path = fixtures::testdata(name);
    if (path.empty()) continue;
    picture p;
    p.name = name;
    p.jxl = fixtures::read_file(path);
    // One thread is enough here, as this decode only prepares an input and is not measured.
    direct_decoder dec(1);
    JxlBasicInfo info;
    dec.info(p.jxl, &info);
    p.width = info.xsize;
    p.height = info.ysize;
    g_decode.push_back(p);
    if (std::string(name) == "bike.jxl") {  // also an encode input, as RGB8
      picture r;
      r.name = name;
      r.width = p.width;
      r.height = p.height;
      r.rgb.resize(size_t{r.width} * r.height * 3);
      dec.decode(p.jxl.data(), p.jxl.size(), r.rgb.data(), 3);
      g_encode.push_back(r);
    }
  }
  for (const char* name : {"bicycles_restarts.jpg"}) {
    const std::string path = fixtures::testdata(name);
    if (path.empty()) continue;
    picture p;
    p.name = name;
    p.jpeg = fixtures::read_file(path);
    // The dimensions are needed later for the loader's request and for the megapixel rate, so a
    // file whose header gives none is left out.
    if (!jpeg_size(p.jpeg, &p.width, &p.height)) continue;
    g_recompress.push_back(p);
  }
  if (fixtures::testdata("bike.jxl").empty()) {
    std::fprintf(stderr, "inputs: %s not found, real photos skipped\n", QJXL_TESTDATA_DIR);
  }

  g_tiny.name = "generated 8x8";
  g_tiny.width = 8;
  g_tiny.height = 8;
  g_tiny.jxl = encode_input_jxl(make_photo(8, 8), 8, 8);

  // For profiling outside the benchmark: QJXL_BENCH_DUMP=DIR writes the
  // generated inputs there.
  if (const char* dir = std::getenv("QJXL_BENCH_DUMP")) {
    // The pairs only point at the data, which lives in `gen` and g_tiny until this function
    // returns, so nothing large is copied.
    for (const auto& [name, data] : {std::pair<const char*, const bytes*>{"generated.jxl", &gen.jxl},
                                     {"generated.jpg", &gen.jpeg}, {"generated.rgb", &gen.rgb},
                                     {"tiny.jxl", &g_tiny.jxl}}) {
      std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
          .write(reinterpret_cast<const char*>(data->data()), std::streamsize(data->size()));
    }
  }

  // The addresses are taken last, after the final push_back, since a growing vector would move its
  // elements. The prefixes must match the paths that bench_encode and bench_recompress build.
  for (const picture& p : g_encode) g_loader_sources["rgb:" + p.name] = &p.rgb;
  for (const picture& p : g_recompress) g_loader_sources["jpeg:" + p.name] = &p.jpeg;
}

// A buffer the caller owns, already touched, as a host's reused destination.
bytes touched(size_t size) { return bytes(size, 0x5a); }

// ---------------------------------------------------------------------------
// Results kept for the summary table
// ---------------------------------------------------------------------------

struct row_result {
  std::string service;
  std::string image;
  double megapixels = 0;
  std::map<std::string, double> median_s;  // by variant name
  std::map<std::string, double> faults;    // minor page faults per call, by variant name
};
// Keyed by the name of the comparison row. A later run of the same row replaces the entry.
std::map<std::string, row_result> g_rows;
// The map sorts its keys, so the order in which the rows first ran is kept separately for the
// summary.
std::vector<std::string> g_row_order;

struct round_trip_result {
  // Stays false when the benchmark was filtered out on the command line, and the summary then
  // leaves this section out. The times below are in microseconds, unlike the seconds in
  // row_result.
  bool have = false;
  double lib_median = 0, lib_p99 = 0;
  double direct_median = 0, direct_p99 = 0;
  double bare_median = 0, bare_p99 = 0;
  double handed_median = 0, handed_p99 = 0;  // the same call handed to a plain thread
  size_t samples = 0;
};
round_trip_result g_round_trip;

struct throughput_result {
  // Megapixels per second over the wall time of all threads together, not per thread.
  double mps = 0;
  int64_t decodes = 0;
  double slowest_s = 0;
};
std::map<int, throughput_result> g_throughput;  // by host threads

struct peak_result {
  bool have = false;
  // Growth of the resident set during one decode, in units of 10^6 bytes, as the median of several
  // children.
  double lib_native_mb = 0, direct_native_mb = 0, lib_thumb_mb = 0, direct_thumb_mb = 0;
  double frame_mb = 0;
};
peak_result g_peak;

// Minor page faults of the whole process so far (the variants run one at a
// time, so a difference belongs to the variant that ran).
long minor_faults() {
  // RUSAGE_SELF covers all threads of the process, so faults taken by libjxl's pools and by the
  // library's workers are counted along with those of the calling thread.
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

struct variant {
  // The summary looks variants up by this exact text, and it also names the counters, so a renamed
  // variant silently loses its summary line.
  std::string name;
  // The closures capture locals of the benchmark function by reference, so a variant is only
  // usable while that function is still running.
  std::function<void()> run;
};

// Runs the variants interleaved, in rotating order; the first variant's time
// is the benchmark's (manual) time. Medians go to the counters and to the
// summary.
void run_compare(benchmark::State& state, const std::string& key, const std::string& service,
                 const picture& image, const std::vector<variant>& variants) {
  // Google Benchmark calls the same function several times with growing iteration counts. The
  // static set limits the warm-up to the first call for each key; tuned rows have their own keys
  // and so warm up again after the malloc settings have changed.
  static std::set<std::string> warmed;
  if (warmed.insert(key).second) {
    for (const variant& v : variants) v.run();  // first-use costs stay out of the figures
  }
  std::vector<std::vector<double>> times(variants.size());
  std::vector<long> faults(variants.size());
  size_t rotation = 0;
  for (auto _ : state) {
    double first = 0;
    for (size_t j = 0; j < variants.size(); ++j) {
      // The starting variant moves by one per iteration: with three variants the orders are 0 1 2,
      // then 1 2 0, then 2 0 1. No variant always profits or suffers from what ran just before it.
      const size_t v = (j + rotation) % variants.size();
      // The fault counter is read before the clock starts and again after the elapsed time has
      // been taken, so these system calls are not part of the measured time.
      const long f0 = minor_faults();
      const auto t0 = clock_type::now();
      variants[v].run();
      const double s = seconds_since(t0);
      faults[v] += minor_faults() - f0;
      times[v].push_back(s);
      // The framework sees the time of variant 0 alone and chooses the iteration count from it, so
      // the real duration of a row is several times longer than it suggests.
      if (v == 0) first = s;
    }
    ++rotation;
    state.SetIterationTime(first);
  }
  row_result row;
  row.service = service;
  row.image = image.name;
  row.megapixels = image.megapixels();
  for (size_t v = 0; v < variants.size(); ++v) {
    const double m = median(times[v]);
    row.median_s[variants[v].name] = m;
    // Faults are summed over all iterations and then divided by the number of calls. The max()
    // avoids a division by zero if no iteration ran.
    row.faults[variants[v].name] = double(faults[v]) / double(std::max<size_t>(1, times[v].size()));
    state.counters[variants[v].name + "_ms"] = m * 1e3;
  }
  // Variant 0 has to be the library's, since the rate and each "lib/..." ratio are computed from
  // it.
  const double lib = row.median_s[variants[0].name];
  state.counters["MP/s"] = lib > 0 ? row.megapixels / lib : 0;
  for (size_t v = 1; v < variants.size(); ++v) {
    const double ref = row.median_s[variants[v].name];
    state.counters["lib/" + variants[v].name] = ref > 0 ? lib / ref : 0;
  }
  // Repeated calls for one key must not list the row twice. The medians of the last call are the
  // ones that stay.
  if (!g_rows.count(key)) g_row_order.push_back(key);
  g_rows[key] = row;
}

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------

// A thread that answers a bare mutex-and-condition hand-off: the floor of
// any blocking call to another thread. With `work`, the thread runs it
// outside the lock before answering, as a worker serves a request.
class handoff_thread {
 public:
  // `work` is fixed for the thread's lifetime and runs on each round trip, whereas call() passes a
  // task for one trip. There is a single job slot, so only one caller at a time may use an object
  // of this class.
  explicit handoff_thread(std::function<void()> work = {}) : work_(std::move(work)) {
    // The mutex and both conditions must be ready before the thread is created, because main()
    // locks and waits on them immediately.
    pthread_mutex_init(&m_, nullptr);
    pthread_cond_init(&job_cv_, nullptr);
    pthread_cond_init(&done_cv_, nullptr);
    pthread_create(&thread_, nullptr, &handoff_thread::main, this);
  }
  ~handoff_thread() {
    // Setting the flag under the mutex prevents a lost wake-up: the thread cannot be between
    // testing stop_ and starting to wait. The join then makes sure it no longer touches the
    // members when they go away.
    pthread_mutex_lock(&m_);
    stop_ = true;
    pthread_cond_signal(&job_cv_);
    pthread_mutex_unlock(&m_);
    pthread_join(thread_, nullptr);
  }
  // Runs `task` on the thread (outside the lock) and waits for it.
  void call(const std::function<void()>& task) {
    // Written without the lock, but before round_trip() takes it. The thread reads the pointer
    // only after it has seen job_ under the same mutex, so it sees this value. The task may live
    // on the caller's stack, since the call returns only after it has run.
    task_ = &task;
    round_trip();
    task_ = nullptr;
  }
  // Posts a job and blocks until it is answered. The flags, not the signals, carry the state: the
  // thread clears job_ and the caller clears done_, so a spurious wake-up or an early signal does
  // no harm.
  void round_trip() {
    pthread_mutex_lock(&m_);
    job_ = true;
    pthread_cond_signal(&job_cv_);
    while (!done_) pthread_cond_wait(&done_cv_, &m_);
    done_ = false;
    pthread_mutex_unlock(&m_);
  }

 private:
  static void* main(void* arg) {
    auto* self = static_cast<handoff_thread*>(arg);
    pthread_mutex_lock(&self->m_);
    for (;;) {
      while (!self->job_ && !self->stop_) pthread_cond_wait(&self->job_cv_, &self->m_);
      // Stopping comes before a pending job, so a job posted together with stop_ would not be run.
      if (self->stop_) break;
      self->job_ = false;
      const std::function<void()>* task = self->task_;
      // With neither work nor task the mutex is not released at all before the answer. That is the
      // bare hand-off whose time serves as the floor.
      if (self->work_ || task) {
        // Running the work unlocked lets the caller get from signalling to waiting without
        // contending for the mutex during the whole job.
        pthread_mutex_unlock(&self->m_);
        if (self->work_) self->work_();
        if (task) (*task)();
        pthread_mutex_lock(&self->m_);
      }
      self->done_ = true;
      pthread_cond_signal(&self->done_cv_);
    }
    pthread_mutex_unlock(&self->m_);
    return nullptr;
  }
  std::function<void()> work_;
  const std::function<void()>* task_ = nullptr;  // set by call() before the hand-off
  pthread_t thread_;
  pthread_mutex_t m_;
  pthread_cond_t job_cv_;
  pthread_cond_t done_cv_;
  bool job_ = false;
  bool done_ = false;
  bool stop_ = false;
};


// A host's choice, never the library's: glibc keeps the memory freed by
// libjxl's decodes instead of trimming it back to the kernel, so that the
// next decode does not fault it in again. Set once, for the rows that run
// last ("host malloc tuned"); GLIBC_TUNABLES=glibc.malloc.trim_threshold=
// 1073741824:glibc.malloc.mmap_threshold=33554432 does the same.
void tune_host_malloc() {
  // A function-local static is initialised only once, so later calls do nothing, and the settings
  // cannot be undone for the rest of the process.
  static const bool done = [] {
    // 32 << 20 is 33554432 bytes. Setting the threshold explicitly also stops glibc from adjusting
    // it by itself. Smaller blocks then come from the heap, where the trim threshold lets up to 1
    // GiB stay free; one block of 48,000,000 bytes, an RGBA frame of the 12 MP picture, is still
    // mapped separately.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
  }();
  (void)done;
}

// print_summary recognises this prefix and strips its six characters, so the two places must
// change together.
std::string tuned_prefix(bool tuned) { return tuned ? "tuned_" : ""; }

void bench_decode_native(benchmark::State& state, const picture* p, bool tuned) {
  if (tuned) tune_host_malloc();
  // Static, because the framework calls this function repeatedly: each picture keeps its decoder,
  // its thread pool and its touched buffer from one call to the next, and the tuned rows use them
  // as well.
  static std::map<const picture*, std::unique_ptr<direct_decoder>> decoders;
  auto& dec = decoders[p];
  if (!dec) dec = std::make_unique<direct_decoder>(g_threads);
  // The floor again, on a plain thread of the bench's own (as the library
  // decodes on its worker thread), with a decoder of its own.
  static handoff_thread plain;
  static std::map<const picture*, std::unique_ptr<direct_decoder>> thread_decoders;
  auto& thread_dec = thread_decoders[p];
  if (!thread_dec) thread_dec = std::make_unique<direct_decoder>(g_threads);
  const size_t frame = size_t{p->width} * p->height * 4;
  // Allocated and written before the timing starts, so the page faults of the destination are not
  // charged to the variant that happens to run first.
  bytes out = touched(frame);
  // Built once outside the loop so that no std::function is constructed in the measured time. It
  // captures locals by reference, which works because plain.call() waits for the task to finish.
  const std::function<void()> floor_task = [&] {
    const uint8_t* pixels = thread_dec->decode(p->jxl);
    std::memcpy(out.data(), pixels, frame);
  };
  run_compare(state, tuned_prefix(tuned) + "decode_native/" + p->name, "decode, native size", *p,
              {{"lib", [&] { lib_decode(p->jxl, out.data(), p->width, p->height); }},
               {"direct", [&] { benchmark::DoNotOptimize(dec->decode(p->jxl)); }},
               {"floor", [&] {
                  // Copying the frame makes this variant comparable with the library, which must
                  // deliver its pixels in the caller's buffer. The "direct" variant above stops
                  // with the pixels in the decoder's own buffer.
                  const uint8_t* pixels = dec->decode(p->jxl);
                  std::memcpy(out.data(), pixels, frame);
                  benchmark::ClobberMemory();
                }},
               {"floor_on_thread", [&] {
                  plain.call(floor_task);
                  benchmark::ClobberMemory();
                }}});
}

void bench_decode_thumb(benchmark::State& state, const picture* p, bool tuned) {
  if (tuned) tune_host_malloc();
  static std::map<const picture*, std::unique_ptr<direct_decoder>> decoders;
  auto& dec = decoders[p];
  if (!dec) dec = std::make_unique<direct_decoder>(g_threads);
  const uint32_t tw = thumb_extent(p->width);
  const uint32_t th = thumb_extent(p->height);
  bytes out = touched(size_t{tw} * th * 4);
  run_compare(state, tuned_prefix(tuned) + "decode_thumb/" + p->name, "decode, thumbnail", *p,
              {{"lib", [&] { lib_decode(p->jxl, out.data(), tw, th); }},
               {"direct+scale", [&] {
                  // The direct route decodes at full size and scales afterwards. Strides are in
                  // bytes, hence width x 4, and the clip rectangle covers the whole thumbnail, so
                  // nothing is cut off.
                  const uint8_t* pixels = dec->decode(p->jxl);
                  if (libyuv::ARGBScaleClip(pixels, int(p->width * 4), int(p->width),
                                            int(p->height), out.data(), int(tw * 4), int(tw),
                                            int(th), 0, 0, int(tw), int(th),
                                            libyuv::kFilterBox) != 0) {
                    die("libyuv scale failed");
                  }
                  benchmark::ClobberMemory();
                }}});
}

void bench_encode(benchmark::State& state, const picture* p) {
  static std::map<const picture*, std::unique_ptr<direct_encoder>> encoders;
  // Created on the first call and then reused, so the synchronous variant does not pay for
  // creating an instance. The second argument is 0 for this encoding instance, while
  // bench_round_trip passes 1 for its decoding ones.
  static void* instance = qjxl_create_instance(g_threads, 0);
  auto& enc = encoders[p];
  if (!enc) enc = std::make_unique<direct_encoder>(g_threads);
  const std::string path = "rgb:" + p->name;
  // The output vectors live outside the closures, so the capacity they reach in one iteration is
  // there for the next.
  std::vector<uint8_t> output;
  std::vector<uint8_t> output_sync;
  const std::vector<uint8_t> no_icc;
  run_compare(state, "encode/" + p->name, "pixel encode, quality 0.9", *p,
              {{"lib", [&] {
                  // The last argument is 0 for raw pixels and 1 for JPEG input, as
                  // bench_recompress passes it. The loader finds the pixels through `path`.
                  check_result(qjxl_encode_image(memory_loader, path, int32_t(p->width),
                                                 int32_t(p->height), output, 0),
                               "qjxl_encode_image (path loader)");
                }},
               {"lib_sync", [&] {
                  // This overload takes the pixels and the quality directly and returns a plain
                  // status, which is why it does not go through check_result.
                  if (qjxl_encode_image(instance, p->rgb, int32_t(p->width), int32_t(p->height),
                                        0.9, output_sync, no_icc) != 0) {
                    die("qjxl_encode_image (instance) failed");
                  }
                }},
               {"direct", [&] {
                  benchmark::DoNotOptimize(enc->encode_pixels(p->rgb.data(), p->width, p->height));
                }},
               {"direct+copy", [&] {  // the loader's work: the pixels copied into a fresh new[] buffer
                  // new uint8_t[] leaves the memory uninitialised, so its pages are first touched
                  // by the memcpy. The cost of those page faults thus belongs to this variant.
                  std::unique_ptr<uint8_t[]> copy(new uint8_t[p->rgb.size()]);
                  std::memcpy(copy.get(), p->rgb.data(), p->rgb.size());
                  benchmark::DoNotOptimize(enc->encode_pixels(copy.get(), p->width, p->height));
                }}});
}

void bench_recompress(benchmark::State& state, const picture* p) {
  static std::map<const picture*, std::unique_ptr<direct_encoder>> encoders;
  static std::map<const picture*, std::unique_ptr<direct_encoder>> layer_encoders;
  auto& enc = encoders[p];
  if (!enc) enc = std::make_unique<direct_encoder>(g_threads);
  // The library's JPEG function works on the encoder it is given, so it gets one of its own and
  // shares no state with the "direct" variant.
  auto& layer = layer_encoders[p];
  if (!layer) layer = std::make_unique<direct_encoder>(g_threads);
  const std::string path = "jpeg:" + p->name;
  std::vector<uint8_t> output;
  std::vector<uint8_t> output_layer;
  run_compare(state, "recompress/" + p->name, "lossless JPEG recompression", *p,
              {{"lib", [&] {
                  check_result(qjxl_encode_image(memory_loader, path, int32_t(p->width),
                                                 int32_t(p->height), output, 1),
                               "qjxl_encode_image (JPEG, path loader)");
                }},
               {"lib_layer", [&] {
                  // Success is 1 here, not 0 as with the other calls, so the comparison must not
                  // be changed to match them.
                  if (qjxlenc_encode_jpeg_lossless(layer->encoder(), layer->runner(),
                                                   p->jpeg.data(), uint32_t(p->jpeg.size()),
                                                   &output_layer) != 1) {
                    die("qjxlenc_encode_jpeg_lossless failed");
                  }
                }},
               {"direct", [&] { benchmark::DoNotOptimize(enc->recompress(p->jpeg)); }}});
}

void bench_info(benchmark::State& state, const picture* p) {
  static direct_decoder dec(1);  // the info worker's decoder has no runner
  run_compare(state, "info/" + p->name, "basic info", *p,
              {{"lib", [&] {
                  uint32_t w = 0, h = 0;
                  check_result(qjxl_decode_image_info(p->jxl.data(), p->jxl.size(), &w, &h),
                               "qjxl_decode_image_info");
                  // Uses the result so that the compiler cannot drop the call or the work behind
                  // it.
                  benchmark::DoNotOptimize(w);
                }},
               {"direct", [&] {
                  JxlBasicInfo info;
                  dec.info(p->jxl, &info);
                  benchmark::DoNotOptimize(info.xsize);
                }}});
}

// Follows the same interleaved scheme as run_compare, but also needs the 99th percentiles, which
// run_compare does not compute. It reads no fault counters around these very short calls.
void bench_round_trip(benchmark::State& state) {
  static void* instance = qjxl_create_instance(1, 1);  // as the info worker's
  // A second instance for the plain thread, so that the "handed" and "direct" variants never share
  // decoder state.
  static void* thread_instance = qjxl_create_instance(1, 1);
  const bytes& jxl = g_tiny.jxl;
  auto info_call = [&jxl](void* inst) {
    JxlBasicInfo info;
    if (qjxldec_decode_info(inst, jxl.data(), jxl.size(), &info) != 0) die("qjxldec_decode_info");
  };
  static handoff_thread bare;
  // The thread is static and outlives this call, so it holds a copy of info_call. The reference
  // inside that copy leads to the global g_tiny, which stays alive.
  static handoff_thread handed([info_call] { info_call(thread_instance); });
  auto run_lib = [&] {
    uint32_t w = 0, h = 0;
    check_result(qjxl_decode_image_info(jxl.data(), jxl.size(), &w, &h), "qjxl_decode_image_info");
  };
  // The positions matter: 0 is the library, 1 the direct call, 2 the bare hand-off and 3 the same
  // call handed over. The code after the loop reads `times` by these numbers.
  const std::vector<std::function<void()>> variants = {
      run_lib, [&] { info_call(instance); }, [&] { bare.round_trip(); },
      [&] { handed.round_trip(); }};
  std::vector<std::vector<double>> times(variants.size());
  for (int i = 0; i < 200; ++i) {  // warm-up
    for (const auto& v : variants) v();
  }
  size_t rotation = 0;
  for (auto _ : state) {
    double lib_s = 0;
    for (size_t j = 0; j < variants.size(); ++j) {
      const size_t v = (j + rotation) % variants.size();
      const auto t0 = clock_type::now();
      variants[v]();
      const double s = seconds_since(t0);
      times[v].push_back(s);
      if (v == 0) lib_s = s;
    }
    ++rotation;
    state.SetIterationTime(lib_s);
  }
  round_trip_result& r = g_round_trip;
  r.have = true;
  r.samples = times[0].size();
  // Samples are in seconds, and the factor 1e6 turns them into the microseconds that
  // round_trip_result holds.
  r.lib_median = median(times[0]) * 1e6;
  r.lib_p99 = percentile(times[0], 0.99) * 1e6;
  r.direct_median = median(times[1]) * 1e6;
  r.direct_p99 = percentile(times[1], 0.99) * 1e6;
  r.bare_median = median(times[2]) * 1e6;
  r.bare_p99 = percentile(times[2], 0.99) * 1e6;
  r.handed_median = median(times[3]) * 1e6;
  r.handed_p99 = percentile(times[3], 0.99) * 1e6;
  state.counters["lib_med_us"] = r.lib_median;
  state.counters["direct_med_us"] = r.direct_median;
  // This is the difference of two medians, not the median of paired differences; the 99th
  // percentiles below are subtracted in the same way.
  state.counters["added_med_us"] = r.lib_median - r.direct_median;
  state.counters["added_p99_us"] = r.lib_p99 - r.direct_p99;
  state.counters["bare_med_us"] = r.bare_median;
  state.counters["handed_med_us"] = r.handed_median;
}

// Host threads calling the general worker at once, each with its own
// destination. The rate is decodes x megapixels over the wall time from the
// first call's start to the last call's end, across all threads (Google
// Benchmark's own per-thread averaging would flatter it: the worker serves
// the newest request first, so some threads finish long before others).
struct throughput_clock {
  // Shared by all host threads of one run. The threads update it while they run, so each field is
  // atomic; thread 0 resets it beforehand and evaluates it afterwards.
  std::atomic<int64_t> start_ns{0};
  std::atomic<int64_t> end_ns{0};
  std::atomic<int64_t> decodes{0};
  std::atomic<int64_t> slowest_ns{0};
};
throughput_clock g_throughput_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch())
      .count();
}

// When the exchange fails, `cur` receives the value another thread has stored. The loop then ends
// if that value is already small enough, and otherwise tries again.
void atomic_min(std::atomic<int64_t>* a, int64_t v) {
  int64_t cur = a->load();
  while (v < cur && !a->compare_exchange_weak(cur, v)) {}
}

void atomic_max(std::atomic<int64_t>* a, int64_t v) {
  int64_t cur = a->load();
  while (v > cur && !a->compare_exchange_weak(cur, v)) {}
}

// Runs once in each host thread. All of them decode the same picture, and only thread 0 handles
// the shared totals.
void bench_throughput(benchmark::State& state) {
  const picture& p = g_generated;
  throughput_clock& clk = g_throughput_clock;
  if (state.thread_index() == 0) {  // before the start barrier: no other thread uses it yet
    // Starting at the largest value lets the first recorded start replace it, whichever thread
    // that comes from.
    clk.start_ns = std::numeric_limits<int64_t>::max();
    clk.end_ns = 0;
    clk.decodes = 0;
    clk.slowest_ns = 0;
  }
  // Each thread prepares its own destination ahead of the loop, so neither the allocation nor the
  // page faults fall between t0 and t1.
  bytes out = touched(size_t{p.width} * p.height * 4);
  for (auto _ : state) {
    const int64_t t0 = now_ns();
    lib_decode(p.jxl, out.data(), p.width, p.height);
    const int64_t t1 = now_ns();
    atomic_min(&clk.start_ns, t0);
    atomic_max(&clk.end_ns, t1);
    atomic_max(&clk.slowest_ns, t1 - t0);
    ++clk.decodes;
  }
  // After the loop every thread has passed the stop barrier.
  if (state.thread_index() == 0) {
    const double wall = double(clk.end_ns - clk.start_ns) / 1e9;
    throughput_result& r = g_throughput[state.threads()];
    // For example, 16 decodes of 12 megapixels within 2 seconds of wall time give 96 MP/s, however
    // the decodes were spread over the threads.
    r.mps = wall > 0 ? double(clk.decodes) * p.megapixels() / wall : 0;
    r.decodes = clk.decodes;
    r.slowest_s = double(clk.slowest_ns) / 1e9;
    // Google Benchmark adds up counters over the threads by default, so only thread 0 may set
    // them.
    state.counters["MP/s"] = r.mps;
    state.counters["slowest_call_ms"] = r.slowest_s * 1e3;
  }
}

// --- peak memory -------------------------------------------------------------

long rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts in pages, and its second field is the resident part. With 4096-byte pages each
  // page adds 4 kB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long hwm_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The offset 6 skips "VmHWM:". atol then passes over the blanks and stops before the unit,
    // which the kernel gives as kB.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool reset_hwm() {
  // Writing 5 to clear_refs makes Linux set the peak resident size back to the current one.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The stream is buffered, so only the flush performs the write. It must happen before the
  // decode, and it lets a refused write show in the returned state.
  clear.flush();
  return bool(clear);
}

// The child: one decode, in a fresh process. Prints "<baseline kB> <peak kB>
// <hwm reset 0|1>", where the baseline is the resident size right before
// the decode (after the workers or the decoder are made and the destination
// is allocated and touched).
int peak_child(char** argv) {
  // These positions must match the argument list that run_peak_child builds; argv[1] is the
  // --peak-child flag itself.
  const std::string mode = argv[2];
  const int fd = std::atoi(argv[3]);
  const uint32_t w = uint32_t(std::atol(argv[4]));
  const uint32_t h = uint32_t(std::atol(argv[5]));
  g_threads = std::atoi(argv[6]);
  struct stat st;
  if (fstat(fd, &st) != 0) return 3;
  bytes jxl(size_t(st.st_size));
  // The descriptor shares its file offset with the parent, which left it at the end after writing
  // the image. pread with offset 0 neither depends on that position nor changes it for the next
  // child.
  if (pread(fd, jxl.data(), jxl.size(), 0) != ssize_t(jxl.size())) return 3;
  close(fd);

  const bool lib = mode.rfind("lib", 0) == 0;
  const bool thumb = mode.find("thumb") != std::string::npos;
  const uint32_t ow = thumb ? thumb_extent(w) : w;
  const uint32_t oh = thumb ? thumb_extent(h) : h;
  // Touched before the baseline is read, so the destination counts as memory that was there
  // already and not as part of the decode's growth.
  bytes out = touched(size_t{ow} * oh * 4);
  std::unique_ptr<direct_decoder> dec;
  JxlBasicInfo info;
  if (lib) {
    qjxl_init();
    // A basic-info request on the general worker returns once its thread
    // has made its codec instance and thread pools.
    check_result(qjxl_worker_decode_info(jxl_worker_inst, jxl.data(), jxl.size(), &info), "info");
  } else {
    // The info call mirrors the library branch: the decoder and its pool exist and have been used
    // once before the baseline is taken.
    dec = std::make_unique<direct_decoder>(g_threads);
    dec->info(jxl, &info);
  }
  // The baseline is read right before the reset, so the high-water mark starts from about the same
  // level and the difference is the growth of this one decode.
  const long baseline = rss_kb();
  const bool reset = reset_hwm();
  if (lib) {
    lib_decode(jxl, out.data(), ow, oh);
  } else if (!thumb) {
    dec->decode(jxl, out.data());  // straight into the destination
  } else {
    const uint8_t* pixels = dec->decode(jxl);  // its own buffer, then the scale
    libyuv::ARGBScaleClip(pixels, int(w * 4), int(w), int(h), out.data(), int(ow * 4), int(ow),
                          int(oh), 0, 0, int(ow), int(oh), libyuv::kFilterBox);
  }
  // Read before anything is printed or torn down, so that the peak covers nothing beyond the
  // decode and, for direct thumbnails, the scale.
  const long peak = hwm_kb();
  std::printf("%ld %ld %d\n", baseline, peak, reset ? 1 : 0);
  std::fflush(stdout);
  if (lib) qjxl_destroy();
  return 0;
}

// Runs one child and returns its decode's peak growth in MB (10^6 bytes).
double run_peak_child(const std::string& mode, int fd, const picture& p) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, so its single printf line reaches
  // the parent.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string fd_s = std::to_string(fd), w_s = std::to_string(p.width),
                    h_s = std::to_string(p.height), t_s = std::to_string(g_threads);
  char self[4096];
  // readlink does not terminate the string, so one byte is kept free for the zero that is written
  // at index n.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("readlink /proc/self/exe");
  self[n] = 0;
  const char* args[] = {self, "--peak-child", mode.c_str(), fd_s.c_str(), w_s.c_str(),
                        h_s.c_str(), t_s.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawn wants an array of non-const pointers but does not modify the strings, hence the
  // cast.
  if (posix_spawn(&pid, self, &actions, nullptr, const_cast<char**>(args), environ) != 0) {
    die("posix_spawn");
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its own copy of the write end. Otherwise the read loop below would never
  // see the end of the data, even after the child has exited.
  close(pipe_fds[1]);
  std::string text;
  char buf[256];
  ssize_t got;
  while ((got = read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(got));
  close(pipe_fds[0]);
  int status = 0;
  // Waits only after the pipe has been read to its end, so the child cannot be stuck writing while
  // the parent waits for it.
  waitpid(pid, &status, 0);
  long baseline = 0, peak = 0;
  int reset = 0;
  // A child that crashed, returned an error or printed something other than three numbers stops
  // the run; no value is made up for it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%ld %ld %d", &baseline, &peak, &reset) != 3) {
    die("peak-memory child " + mode + " failed");
  }
  // Only a warning: without the reset the mark covers the process's whole life, so the peak may
  // stem from before the decode.
  if (!reset) std::fprintf(stderr, "peak memory: VmHWM could not be reset in the child\n");
  // /proc gives units of 1024 bytes and the table uses 10^6, so a growth of 50000 kB is reported
  // as 51.2 MB.
  return double(peak - baseline) * 1024 / 1e6;
}

void bench_peak_memory(benchmark::State& state) {
  const picture& p = g_generated;
  // With no flags the descriptor is not closed on exec, so it keeps its number in the children and
  // the number can be passed as an argument. The image is handed over without a file on disk.
  const int fd = memfd_create("qjxl-bench-input", 0);  // inherited by the children
  if (fd < 0 || write(fd, p.jxl.data(), p.jxl.size()) != ssize_t(p.jxl.size())) die("memfd");
  constexpr int kRuns = 3;
  std::map<std::string, std::vector<double>> runs;
  for (auto _ : state) {
    // All four modes run once per round, so a slow change in the machine's state affects them
    // alike. With three rounds the median is the middle run.
    for (int i = 0; i < kRuns; ++i) {
      for (const char* mode : {"lib-native", "direct-native", "lib-thumb", "direct-thumb"}) {
        runs[mode].push_back(run_peak_child(mode, fd, p));
      }
    }
  }
  close(fd);
  peak_result& r = g_peak;
  r.have = true;
  r.lib_native_mb = median(runs["lib-native"]);
  r.direct_native_mb = median(runs["direct-native"]);
  r.lib_thumb_mb = median(runs["lib-thumb"]);
  r.direct_thumb_mb = median(runs["direct-thumb"]);
  r.frame_mb = double(p.width) * p.height * 4 / 1e6;
  state.counters["lib_native_MB"] = r.lib_native_mb;
  state.counters["direct_native_MB"] = r.direct_native_mb;
  state.counters["lib_thumb_MB"] = r.lib_thumb_mb;
  state.counters["direct_thumb_MB"] = r.direct_thumb_mb;
  state.counters["frame_MB"] = r.frame_mb;
}

// --- reporting ---------------------------------------------------------------

std::string fmt_time(double s) {
  char buf[64];
  if (s >= 1e-3) std::snprintf(buf, sizeof buf, "%.1f ms", s * 1e3);
  else std::snprintf(buf, sizeof buf, "%.1f µs", s * 1e6);
  return buf;
}

std::string fmt_rate(double mp, double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f MP/s", s > 0 ? mp / s : 0.0);
  return buf;
}

// The format must contain exactly one conversion for a double, as v is the only argument.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string loadavg() {
  // The first three fields are the load averages over 1, 5 and 15 minutes.
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Prints the stored results and measures nothing. Sections whose benchmark did not run are left
// out, so a filtered run gives a shorter but still valid table.
void print_summary(const std::string& load_before) {
  std::printf("\n## Summary\n\n");
  // libjxl packs its version into one number, and the divisions take it apart: 1002003 would print
  // as 1.2.3.
  std::printf("Machine: %ld cores online (%u hardware threads); general worker: %d libjxl threads "
              "per pool; the direct runs use %d-thread JxlThreadParallelRunner pools; libjxl %u.%u.%u; "
              "load average before %s, after %s.\n\n",
              sysconf(_SC_NPROCESSORS_ONLN), std::thread::hardware_concurrency(), g_threads,
              g_threads, JxlDecoderVersion() / 1000000, JxlDecoderVersion() / 1000 % 1000,
              JxlDecoderVersion() % 1000, load_before.c_str(), loadavg().c_str());

  std::printf("Median times; ratio = library time / reference time (below 1: the library is "
              "faster).\n\n");
  std::printf("| service | image | library | reference | ratio | goal | met | page faults per call (library / reference) |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  // Prints one table row. A goal of 0 means that the comparison is for information only and shows
  // dashes. If either variant is missing from the row, nothing is printed.
  auto line = [](const row_result& r, const std::string& lib_name, const std::string& label,
                 const std::string& ref_name, const std::string& ref_label, double goal) {
    const auto li = r.median_s.find(lib_name);
    const auto ri = r.median_s.find(ref_name);
    if (li == r.median_s.end() || ri == r.median_s.end()) return;
    const double ratio = li->second / ri->second;
    std::printf("| %s%s | %s | %s (%s) | %s: %s (%s) | %.3f | %s | %s | %.0f / %.0f |\n",
                r.service.c_str(), label.c_str(), r.image.c_str(), fmt_time(li->second).c_str(),
                fmt_rate(r.megapixels, li->second).c_str(), ref_label.c_str(),
                fmt_time(ri->second).c_str(), fmt_rate(r.megapixels, ri->second).c_str(), ratio,
                goal > 0 ? fmt("≤ %.2f", goal).c_str() : "–",
                goal > 0 ? (ratio <= goal ? "yes" : "**no**") : "–",
                r.faults.at(lib_name), r.faults.at(ref_name));
  };
  // Each key's prefix selects the comparisons to print. The tests rely on rfind(text, 0) == 0,
  // which is true only if the key starts with the text.
  for (const std::string& key : g_row_order) {
    const row_result& r = g_rows[key];
    const bool tuned = key.rfind("tuned_", 0) == 0;
    // "tuned_" has six characters, so the rest is the key of the untuned row and takes the same
    // branches; only the note differs.
    const std::string k = tuned ? key.substr(6) : key;
    const std::string note = tuned ? " [host malloc tuned]" : "";
    if (k.rfind("decode_native/", 0) == 0) {
      line(r, "lib", note, "floor", "floor (direct + copy)", 1.05);
      line(r, "lib", note, "direct", "direct decode", 0);
      line(r, "lib", note, "floor_on_thread", "floor on a plain thread", 0);
    } else if (k.rfind("decode_thumb/", 0) == 0) {
      line(r, "lib", " (¼ × ¼)" + note, "direct+scale", "direct + libyuv box scale", 1.05);
    } else if (key.rfind("encode/", 0) == 0) {
      line(r, "lib", " (worker, path loader)", "direct", "direct", 1.03);
      line(r, "lib", " (worker, path loader)", "direct+copy", "direct from a fresh copy", 0);
      line(r, "lib_sync", " (synchronous, own instance)", "direct", "direct", 1.03);
    } else if (key.rfind("recompress/", 0) == 0) {
      line(r, "lib", " (worker, path loader)", "direct", "direct", 1.03);
      line(r, "lib_layer", " (qjxlenc_encode_jpeg_lossless)", "direct", "direct", 1.03);
    } else if (key.rfind("info/", 0) == 0) {
      line(r, "lib", " (info worker)", "direct", "direct", 0);
    }
  }

  if (g_round_trip.have) {
    const round_trip_result& r = g_round_trip;
    const double added_median = r.lib_median - r.direct_median;
    const double added_p99 = r.lib_p99 - r.direct_p99;
    std::printf("\nBlocking call, basic info on an 8x8 image (%zu samples each):\n\n", r.samples);
    std::printf("| | median | 99th percentile |\n|---|---|---|\n");
    std::printf("| qjxl_decode_image_info | %.1f µs | %.1f µs |\n", r.lib_median, r.lib_p99);
    std::printf("| qjxldec_decode_info on an instance | %.1f µs | %.1f µs |\n", r.direct_median,
                r.direct_p99);
    std::printf("| added by the blocking call | %.1f µs | %.1f µs |\n", added_median, added_p99);
    std::printf("| bare mutex-and-condition hand-off round trip | %.1f µs | %.1f µs |\n",
                r.bare_median, r.bare_p99);
    std::printf("| the same qjxldec_decode_info handed to a plain thread that way | %.1f µs | %.1f µs |\n",
                r.handed_median, r.handed_p99);
    std::printf("| added by that plain hand-off | %.1f µs | %.1f µs |\n",
                r.handed_median - r.direct_median, r.handed_p99 - r.direct_p99);
    std::printf("\nGoal: added median ≤ 2 × bare hand-off median (%.1f µs): %s (%.2f × the bare "
                "hand-off; %.2f × the plain hand-off of the same call).\n",
                2 * r.bare_median, added_median <= 2 * r.bare_median ? "yes" : "**no**",
                added_median / r.bare_median, added_median / (r.handed_median - r.direct_median));
  }

  if (!g_throughput.empty()) {
    // The reference is the row without malloc tuning. If that row did not run, floor_s is 0, and
    // so are the reference rate and the ratios computed from it.
    const auto it = g_rows.find("decode_native/" + g_generated.name);
    const double floor_s = it != g_rows.end() ? it->second.median_s["floor"] : 0;
    const double floor_mps = floor_s > 0 ? g_generated.megapixels() / floor_s : 0;
    std::printf("\nThroughput, native-size decodes of the %s picture, host threads calling the "
                "general worker at once (reference: the floor above, %.0f MP/s):\n\n",
                g_generated.name.c_str(), floor_mps);
    std::printf("| host threads | decodes | library | ratio (time per MP, library / floor) | slowest call |\n");
    std::printf("|---|---|---|---|---|\n");
    // Time per megapixel is the inverse of the rate, so the ratio divides the floor's rate by the
    // library's: 300 MP/s against 290 MP/s gives 1.034, and above 1 the library is slower.
    for (const auto& [threads, r] : g_throughput) {
      std::printf("| %d | %lld | %.0f MP/s | %.3f | %.0f ms |\n", threads, (long long)r.decodes,
                  r.mps, r.mps > 0 ? floor_mps / r.mps : 0, r.slowest_s * 1e3);
    }
  }

  if (g_peak.have) {
    const peak_result& r = g_peak;
    std::printf("\nPeak memory of one decode of the %s picture (growth of the resident set's "
                "high-water mark in a fresh process, MB = 10^6 bytes; one RGBA8 frame = %.1f "
                "MB):\n\n",
                g_generated.name.c_str(), r.frame_mb);
    std::printf("| decode | library | direct | library − direct | goal: ≤ direct + one frame | met |\n");
    std::printf("|---|---|---|---|---|---|\n");
    // The library may use one RGBA frame more than the direct decode. For the 4000x3000 picture
    // that is 48.0 MB, so a direct peak of 60 MB allows the library up to 108 MB.
    auto row = [&](const char* what, double lib, double direct) {
      std::printf("| %s | %.1f MB | %.1f MB | %+.1f MB | ≤ %.1f MB | %s |\n", what, lib, direct,
                  lib - direct, direct + r.frame_mb, lib <= direct + r.frame_mb ? "yes" : "**no**");
    };
    row("native size (direct: into the destination)", r.lib_native_mb, r.direct_native_mb);
    row("thumbnail (direct: own buffer, then the scale)", r.lib_thumb_mb, r.direct_thumb_mb);
  }
  std::printf("\n");
  std::fflush(stdout);
}

void register_benchmarks() {
  using benchmark::RegisterBenchmark;
  // Registration only stores the function and its arguments, so &p has to stay valid until the
  // benchmarks run. It refers to an element of the global vector and not to a copy in the loop.
  auto decode_rows = [](bool tuned) {
    for (const picture& p : g_decode) {
      // UseManualTime goes with the SetIterationTime call in run_compare. Without it the framework
      // would report the time of all variants together.
      RegisterBenchmark((tuned_prefix(tuned) + "decode_native/" + p.name).c_str(),
                        bench_decode_native, &p, tuned)
          ->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    for (const picture& p : g_decode) {
      RegisterBenchmark((tuned_prefix(tuned) + "decode_thumb/" + p.name).c_str(),
                        bench_decode_thumb, &p, tuned)
          ->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  };
  decode_rows(false);
  for (const picture& p : g_encode) {
    RegisterBenchmark(("encode/" + p.name).c_str(), bench_encode, &p)
        ->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  for (const picture& p : g_recompress) {
    RegisterBenchmark(("recompress/" + p.name).c_str(), bench_recompress, &p)
        ->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  for (const picture& p : g_decode) {
    RegisterBenchmark(("info/" + p.name).c_str(), bench_info, &p)
        ->UseManualTime()->Unit(benchmark::kMicrosecond);
  }
  RegisterBenchmark("round_trip/info 8x8", bench_round_trip)
      ->UseManualTime()->Unit(benchmark::kMicrosecond);
  // Real time is the right measure here, because the calling threads mostly wait for the worker
  // and use little CPU time of their own.
  RegisterBenchmark(("throughput/" + g_generated.name).c_str(), bench_throughput)
      ->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Unit(benchmark::kMillisecond);
  // One iteration already starts 12 child processes, three for each of four modes, so the
  // framework is kept from repeating it.
  RegisterBenchmark(("peak_memory/" + g_generated.name).c_str(), bench_peak_memory)
      ->Iterations(1)->Unit(benchmark::kSecond);
  // Last, as they change the process's malloc settings for good.
  decode_rows(true);
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before anything else, so that the child neither parses benchmark options nor prepares
  // inputs, which would add to its memory. Seven arguments are required because peak_child reads
  // up to argv[6].
  if (argc >= 7 && std::strcmp(argv[1], "--peak-child") == 0) return peak_child(argv);

  const int hardware = int(JxlThreadParallelRunnerDefaultNumWorkerThreads());
  // At least two threads, so that make_runner creates a pool for g_threads even on a single-core
  // machine.
  g_threads = hardware > 2 ? hardware : 2;

  // Removes the framework's own options from argv, so whatever is left afterwards is unknown and
  // is rejected.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Read before the inputs are made, as that work keeps all cores busy and would raise the load
  // average by itself.
  const std::string load_before = loadavg();

  // The order is fixed: registration walks the filled lists and keeps pointers into them, and the
  // library must be initialised before the first benchmark calls it.
  prepare_inputs();
  register_benchmarks();
  qjxl_init();

  benchmark::RunSpecifiedBenchmarks();
  // The summary needs only the stored results and globals, so the library can be shut down before
  // it is printed.
  qjxl_destroy();
  print_summary(load_before);
  benchmark::Shutdown();
  return 0;
}
