// didedad: a JPEG XL codec library over libjxl and libyuv.
//
// The host calls qjxl_init() once, then any number of decode, basic-info and
// encode calls from any of its threads, then qjxl_destroy(). Every call that
// goes to a worker blocks its caller until a worker thread has served it and
// returns a qjxl_result: a result code and the milliseconds the work took,
// read with qjxl_get_error_code() and qjxl_get_processing_time().
//
// Byte arrays are std::vector<uint8_t>; the library resizes the arrays it is
// given by reference and never keeps them after a call returns.
#ifndef QJXL_QJXL_H_
#define QJXL_QJXL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <jxl/codestream_header.h>  // JxlBasicInfo
#include <jxl/encode.h>             // JxlEncoder
#include <libyuv/scale.h>           // libyuv::FilterMode

#if defined(_WIN32)
#define QJXL_EXPORT __declspec(dllexport)
#else
#define QJXL_EXPORT __attribute__((visibility("default")))
#endif

// ---------------------------------------------------------------------------
// Result codes
//
// Decode codes (qjxldec_decode_info, qjxldec_decode_data, qjxl_decode_image,
// qjxl_decode_image_info):
//    0  success
//    1  basic info: the bytes are not JPEG XL;
//       decode: libjxl could not say how large the output buffer must be
//    2  basic info: the event subscription was refused;
//       decode: the subscription was refused, or the bytes are not valid
//       JPEG XL (a decoder error is 2 here, not 1)
//    3  the bytes end too early (an empty input included)
//    4  basic info only: libjxl could not hand over the basic information
//    5  decode only: the image does not fit the 32-bit pixel array
//       (width x height x 4 is 2^32 bytes or more), or libjxl refused it
//    6  decode only: the decoded image could not be scaled into the requested
//       size (a width or height below 1, a row wider than 2^31 bytes, one
//       scaled cell larger than 32768 pixels, or a scale that libyuvARGBScale
//       refuses as unsafe, listed there); the destination is then only partly
//       written, or not at all
//   -1  any other libjxl status, or an exception while decoding
//
// Worker codes (loader-based encodes, and any request a worker hands back):
//    0  the image was encoded
//   -1  no loader was given, the worker is decode-only (mode 1; the loader
//       is not called), the loader returned nonzero, or the encoder failed
//       (the encoder's one-line message is on standard error)
//   -2  the loader or the encoder threw something other than an allocation
//       failure ("Unknown exception while encoding" on standard error)
//   -3  no worker served this request: the worker handle is null (a call
//       before qjxl_init or after qjxl_destroy), the worker could not create
//       its codec instance, or the worker was destroyed while the request
//       was still waiting
//    7  an allocation failure while encoding, including an image whose
//       width x height x 3 does not fit a signed 32-bit count
//
// The synchronous qjxl_encode_image returns 0 for success and 1 for failure.
// ---------------------------------------------------------------------------

// Where a decode puts its pixels. The caller owns the record and the buffer:
// RGBA8, rows of width x 4 bytes with no gap, top row first, at least
// width x height x 4 bytes. The buffer is written only when the decode
// succeeds; the image is copied when its size equals width x height, and
// box-filtered into it otherwise.
struct qjxl_image_out {
  uint8_t* buffer;
  int32_t width;
  int32_t height;
};

// The record that a loader fills for an encode. On entry `data` points at a
// fresh buffer of width x height x 3 bytes (allocated with new[]), `width`,
// `height`, `quality` and `is_jpeg` come from the encode call and `size` is 0.
//
// A pixel loader (is_jpeg 0) writes RGB8 pixels, rows of width x 3 bytes,
// top row first, and may lower `width` and `height` or change `quality`.
// A JPEG loader (is_jpeg nonzero) copies the JPEG file's bytes into `data`
// and stores their count in `size`. Either kind must stay within the buffer.
// The library releases whatever `data` points at afterwards with delete[]:
// a loader that swaps in a buffer of its own must allocate it with new[].
struct request_image {
  uint8_t* data;
  int32_t width;
  int32_t height;
  int32_t size;
  double quality;
  int32_t is_jpeg;
};

// Loaders run on a worker thread and return 0 once the image is delivered;
// any other value fails the request with code -1. A loader must not make a
// blocking call to the worker that runs it.
typedef int32_t (*qjxl_path_loader)(const std::string& path, request_image* image);
typedef int32_t (*qjxl_bytes_loader)(const std::vector<uint8_t>& bytes, request_image* image);

// ---------------------------------------------------------------------------
// Results
//
// Every worker call returns its result as the 8 bytes of a double: a signed
// 32-bit result code followed by the signed 32-bit processing time in
// milliseconds (the time the worker spent serving, not the time queued).
// The double is only a carrier: copy it, never compute with it.
// ---------------------------------------------------------------------------
QJXL_EXPORT int32_t qjxl_get_error_code(const double* result);
QJXL_EXPORT int32_t qjxl_get_processing_time(const double* result);

// ---------------------------------------------------------------------------
// Public API
//
// Threading: qjxl_init and qjxl_destroy read and write the two globals below
// without a lock. Call them from one thread at a time, and only while no
// other call that goes to a worker is in progress or can begin. Everything
// else may be called from any number of threads at once; each call blocks
// only its own thread until a worker has served it. A worker serves one
// request at a time, the newest waiting one first.
//
// Calls that go to a worker before qjxl_init, after qjxl_destroy, or when a
// worker could not be created return -3 at once (no loader is called and
// info outputs are 0). No entry point catches exceptions: one raised on the
// calling thread (an allocation failure while a request is built or its
// results are copied out, or inside the synchronous encode) reaches the
// caller. What goes wrong on a worker thread comes back as a result code.
// ---------------------------------------------------------------------------

// Starts the library. Destroys workers left from an earlier qjxl_init (the
// general worker first), then creates the general worker jxl_worker_inst
// (decodes and loader-based encodes; libjxl's default worker-thread count,
// at least 2, with a libjxl thread pool of that many threads for its decoder
// and one for its encoder) and the basic-info worker jxl_worker_info (one
// thread, decode only, no pool). Returns without waiting for the workers'
// threads to begin serving. Returns the handle of the new basic-info worker
// (the value of jxl_worker_info), which is null when it could not be made;
// nothing else reports a failed start.
QJXL_EXPORT void* qjxl_init();

// Stops the library: destroys the general worker, then the basic-info
// worker, and sets both globals to null. Each worker finishes the request it
// is serving; requests still waiting on it are answered with -3. Does
// nothing when the library is not started (before qjxl_init, or twice).
QJXL_EXPORT void qjxl_destroy();

// Decodes the first frame of a JPEG XL image (bare codestream or container,
// `size` bytes at `data`) to RGBA8 at out->width x out->height, on the
// general worker: copied when the image has that size, box-filtered into it
// otherwise.
//   data, out   the caller's; read (and out->buffer written) in place by the
//               worker, so they stay valid and untouched until the call
//               returns. out->buffer holds at least width x height x 4 bytes;
//               it is written when the decode succeeds (a failed rescale,
//               code 6, may leave it partly written) and left alone
//               otherwise.
//   icc_data    replaced on every return: the ICC profile of the decoded
//               pixels, or empty when decoding stopped before libjxl
//               reported the colour encoding.
//   icc_original  likewise: the ICC profile the image was coded in.
// Result codes: 0, 1, 2, 3, 5, 6 or -1 (decode codes above), or -3.
QJXL_EXPORT double qjxl_decode_image(const uint8_t* data, size_t size, qjxl_image_out* out,
                                     std::vector<uint8_t>& icc_data,
                                     std::vector<uint8_t>& icc_original);

// Reads the image's width and height in pixels (in display orientation, as
// libjxl reports them) without decoding pixels. Runs on the basic-info
// worker, so it never waits behind the general worker's decodes and encodes.
//   data        the caller's, read in place until the call returns.
//   width, height  never null; written on every return. They hold the size
//               after code 0, and 0 when the size was not read.
// Result codes: 0, 1, 2, 3, 4 or -1 (basic-info codes above), or -3.
QJXL_EXPORT double qjxl_decode_image_info(const uint8_t* data, size_t size, uint32_t* width,
                                          uint32_t* height);

// Encodes RGB8 pixels at once on the calling thread (no worker, no lock, no
// processing time), with the encoder and encoder thread pool of `instance`.
//   instance    made by the caller with qjxl_create_instance in a mode other
//               than 1, and used by one thread at a time; a decode-only
//               instance gives 1.
//   rgb         width x height pixels, rows of width x 3 bytes, top row
//               first. Its byte count is handed to the encoder as it is:
//               libjxl refuses fewer than width x height x 3 bytes, and
//               libjxl 0.7 also refuses more.
//   quality     0.1 (lowest) to 1.0 (highest), narrowed to the nearest float
//               as on the loader roads and clamped by the distance mapping.
//   output      after 0, exactly the bare JPEG XL codestream (FF 0A ...);
//               after 1, as it was, or what the encoder wrote before its
//               output step failed.
//   icc         the pixels' ICC profile, or empty for sRGB.
// Returns 0 for success, 1 for failure; a failing libjxl call writes its
// name and " failed" on standard error.
QJXL_EXPORT int32_t qjxl_encode_image(void* instance, const std::vector<uint8_t>& rgb,
                                      int32_t width, int32_t height, double quality,
                                      std::vector<uint8_t>& output,
                                      const std::vector<uint8_t>& icc);

// Encodes through a loader on the general worker. The request holds a copy of
// `bytes` (or `path`); the worker calls the loader on its own thread with
// that copy and a request_image for a width x height image (see above).
//   loader      the host's; it must not make a blocking call to the general
//               worker, which is busy running it.
//   is_jpeg     nonzero: the loader delivers a JPEG file, recompressed
//               losslessly into a JPEG XL container that rebuilds it byte for
//               byte; 0: it delivers RGB8 pixels, encoded as an sRGB bare
//               codestream.
//   quality     the loader finds 0.9 in request_image::quality, or the
//               caller's value unchanged with the quality overload.
//   output      replaced on every return: the encoded bytes after 0; empty
//               when the loader failed or nothing was encoded, or what the
//               encoder wrote before its output step failed.
// Result codes: 0, -1, -2, -3 or 7 (worker codes above).
QJXL_EXPORT double qjxl_encode_image(qjxl_bytes_loader loader, const std::vector<uint8_t>& bytes,
                                     int32_t width, int32_t height,
                                     std::vector<uint8_t>& output, int32_t is_jpeg);
QJXL_EXPORT double qjxl_encode_image(qjxl_path_loader loader, const std::string& path,
                                     int32_t width, int32_t height,
                                     std::vector<uint8_t>& output, int32_t is_jpeg);
QJXL_EXPORT double qjxl_encode_image(qjxl_path_loader loader, const std::string& path,
                                     int32_t width, int32_t height,
                                     std::vector<uint8_t>& output, int32_t is_jpeg,
                                     double quality);

// The two workers that qjxl_init starts, as worker handles (null when not
// started). Written only by qjxl_init and qjxl_destroy; read afresh by every
// call.
QJXL_EXPORT extern void* jxl_worker_inst;
QJXL_EXPORT extern void* jxl_worker_info;

// ---------------------------------------------------------------------------
// Lower level: codec instances
// ---------------------------------------------------------------------------

// Makes a libjxl decoder, an encoder unless mode is 1 (decode only), and,
// when threads is 2 or more, a thread pool of that many threads for each of
// them. Returns null when libjxl cannot make one of them, also when the
// system refuses a pool one of its threads. An instance is used by one
// thread at a time.
QJXL_EXPORT void* qjxl_create_instance(int32_t threads, int32_t mode);
// Releases an instance and everything it owns; null is accepted.
QJXL_EXPORT void qjxl_destroy_instance(void* instance);

// ---------------------------------------------------------------------------
// Lower level: workers and blocking calls
//
// A worker is one thread with its own codec instance, serving the newest
// waiting request first. qjxl_worker_destroy lets the request in service
// finish; requests still waiting are answered with -3.
// ---------------------------------------------------------------------------
QJXL_EXPORT void* qjxl_worker_create(int32_t threads, int32_t mode);
QJXL_EXPORT void qjxl_worker_destroy(void* worker);

QJXL_EXPORT double qjxl_worker_decode_info(void* worker, const uint8_t* data, uint64_t size,
                                           JxlBasicInfo* info);
QJXL_EXPORT double qjxl_worker_decode_image(void* worker, const uint8_t* data, uint64_t size,
                                            qjxl_image_out* out, std::vector<uint8_t>& icc_data,
                                            std::vector<uint8_t>& icc_original);
// `user` is carried in the request and never read. Encodes need a worker
// whose mode is not 1: on a decode-only worker they return -1 without
// calling the loader.
QJXL_EXPORT double qjxl_worker_encode_image(void* worker, qjxl_path_loader loader,
                                            const std::string& path, int32_t width,
                                            int32_t height, std::vector<uint8_t>& output,
                                            void* user, int32_t is_jpeg, double quality);
// The bytes overload always hands the loader quality 0.9; `ignored` is unused.
QJXL_EXPORT double qjxl_worker_encode_image(void* worker, qjxl_bytes_loader loader,
                                            const std::vector<uint8_t>& bytes, int32_t width,
                                            int32_t height, std::vector<uint8_t>& output,
                                            void* user, int32_t is_jpeg, int32_t ignored);

// ---------------------------------------------------------------------------
// Lower level: codec functions, under plain C names
// ---------------------------------------------------------------------------

// Reads the basic information of a JPEG XL image into *info. Decode codes.
QJXL_EXPORT int32_t qjxldec_decode_info(void* instance, const uint8_t* data, size_t size,
                                        JxlBasicInfo* info);

extern "C" {

// Decodes the first frame to RGBA8 into `out` (out_width x out_height) and
// fills both ICC profiles. Decode codes.
QJXL_EXPORT int32_t qjxldec_decode_data(void* instance, const uint8_t* data, size_t size,
                                        uint8_t* out, int32_t out_width, int32_t out_height,
                                        std::vector<uint8_t>* icc_data,
                                        std::vector<uint8_t>* icc_original);

// Scales 4-byte pixels with libyuv, cell by cell so that sources wider than
// libyuv's 32768-pixel clip limit work. 0 on success, -1 when libyuv refuses
// a cell (earlier cells stay written). libyuv may read up to 64 bytes past
// the source's last byte, so the source needs that much readable slack.
//
// Returns -1 with nothing written for the scales that Debian's libyuv cannot
// do safely. With W and H the source's width and height without sign, and
// the steps sx = (W << 16) / dst_width and sy = (H << 16) / dst_height
// (64-bit, truncated; the ones libyuv steps by):
// - a shrink of 32768 times or more: sx or sy of 2^31 or more (a width into
//   1 pixel counts as unshrunk unless mirrored, a height into 1 row always);
// - a mirrored (negative-width) source whose right end, (dst_width - 1) x sx
//   plus libyuv's start (0 to half a step), is 2^31 or more (never at 32768
//   columns or fewer, always beyond 65536 into 2 or more pixels);
// - a 4x width box shrink (sx = 4.0, both axes shrunk more than 2x) whose sy
//   is an even whole number but not a multiple of 4 (libyuv asserts), and an
//   odd W or H where sx and sy are other even whole numbers;
// - a source taller than 32768 rows that libyuv interpolates: all but the
//   whole-row scales (sx and sy even whole numbers, or both 1.0) and the
//   point-sampled ones (filter none; sx and sy odd whole numbers, sx above
//   1.0, as a kept width is interpolated row by row; a source 1 pixel wide;
//   or libyuv dropping the filter because the width stays or shrinks
//   exactly 3 times and so does the height); a point-sampled one is still
//   refused when a row of cells spans 32768 source rows or more;
// - the linear filter enlarging the height over more than one row of cells
//   (unless libyuv drops it: a source 1 pixel wide, or a width that stays or
//   shrinks exactly 3 times);
// - the linear filter on a bottom-up (negative-height) source with sx = 2.0
//   and H exactly 2 x dst_height.
QJXL_EXPORT int32_t libyuvARGBScale(const uint8_t* src, int32_t src_stride, int32_t src_width,
                                    int32_t src_height, uint8_t* dst, int32_t dst_stride,
                                    int32_t dst_width, int32_t dst_height, int32_t tile_size,
                                    libyuv::FilterMode filter);

// Encodes RGB8 pixels into a bare JPEG XL codestream, effort 1, decoding
// speed 4. quality 0.1..1.0 maps onto distance 8.5..1.5 (clamped; a NaN
// quality is encoded as the default 0.9). `icc` may be empty for sRGB; a
// profile libjxl refuses is replaced by sRGB. `runner` may be null.
// Returns 1 on success, 0 on failure with one line on standard error
// ("<libjxl call> failed"); `output` is untouched by failures before the
// output is drained.
QJXL_EXPORT int32_t qjxl_encode_data(JxlEncoder* encoder, void* runner, const uint8_t* pixels,
                                     uint32_t byte_count, int32_t width, int32_t height,
                                     std::vector<uint8_t>* output,
                                     const std::vector<uint8_t>* icc, float quality);

// Recompresses a JPEG file losslessly into a JPEG XL container carrying the
// reconstruction data. Returns 1 on success, 0 on failure as above.
QJXL_EXPORT int32_t qjxlenc_encode_jpeg_lossless(JxlEncoder* encoder, void* runner,
                                                 const uint8_t* jpeg, uint32_t size,
                                                 std::vector<uint8_t>* out);

}  // extern "C"

#endif  // QJXL_QJXL_H_
