/*
 * Forwards the host's calls to two workers whose handles live in globals: one for decodes and
 * loader-based encodes, one for basic info alone. Starting and stopping write those handles
 * without a lock, and each forwarded call reads its handle at the moment it is made, so neither
 * may overlap with such calls. The encode that takes an instance bypasses the workers and runs on
 * the calling thread.
 */
#include <jxl/thread_parallel_runner.h>

#include <cstring>

#include "enc.h"
#include "instance.h"
#include "qjxl/qjxl.h"

void* jxl_worker_inst = nullptr;
void* jxl_worker_info = nullptr;

namespace {

// Reaches only the path overload without a quality argument; the bytes overload passes no quality
// on, so a change here does not affect it.
constexpr double kDefaultQuality = 0.9;
constexpr int32_t kModeFull = 0;
constexpr int32_t kModeDecodeOnly = 1;

// Copies four bytes out with memcpy, since reading a double through an int32_t pointer would break
// the aliasing rules. Offset 0 yields the code, offset 4 the milliseconds.
int32_t result_half(const double* result, size_t offset) {
  int32_t half;
  std::memcpy(&half, reinterpret_cast<const unsigned char*>(result) + offset, sizeof half);
  return half;
}

// Each handle is nulled once its worker is destroyed, so a second call finds nothing to destroy
// twice.
void stop_workers() {
  if (jxl_worker_inst) {
    qjxl_worker_destroy(jxl_worker_inst);
    jxl_worker_inst = nullptr;
  }
  if (jxl_worker_info) {
    qjxl_worker_destroy(jxl_worker_info);
    jxl_worker_info = nullptr;
  }
}

}  // namespace

int32_t qjxl_get_error_code(const double* result) { return result_half(result, 0); }

int32_t qjxl_get_processing_time(const double* result) { return result_half(result, 4); }

void* qjxl_init() {
  const auto hardware = static_cast<int32_t>(JxlThreadParallelRunnerDefaultNumWorkerThreads());
  stop_workers();
  // One hardware thread gives 2 here and eight give 8; two is the least for which an instance gets
  // thread pools.
  jxl_worker_inst = qjxl_worker_create(hardware > 2 ? hardware : 2, kModeFull);
  jxl_worker_info = qjxl_worker_create(1, kModeDecodeOnly);
  return jxl_worker_info;
}

void qjxl_destroy() { stop_workers(); }

double qjxl_decode_image(const uint8_t* data, size_t size, qjxl_image_out* out,
                         std::vector<uint8_t>& icc_data, std::vector<uint8_t>& icc_original) {
  return qjxl_worker_decode_image(jxl_worker_inst, data, size, out, icc_data, icc_original);
}

double qjxl_decode_image_info(const uint8_t* data, size_t size, uint32_t* width,
                              uint32_t* height) {
  JxlBasicInfo info{};  // a failed read hands back 0 x 0, not stack contents
  // The worker fills this stack record directly, which works because the call blocks until the
  // request is answered.
  const double result = qjxl_worker_decode_info(jxl_worker_info, data, size, &info);
  *width = info.xsize;
  *height = info.ysize;
  return result;
}

int32_t qjxl_encode_image(void* instance, const std::vector<uint8_t>& rgb, int32_t width,
                          int32_t height, double quality, std::vector<uint8_t>& output,
                          const std::vector<uint8_t>& icc) {
  const auto* codec = static_cast<const qjxl_instance*>(instance);
  if (!codec->encoder) return 1;  // a decode-only instance cannot encode
  const int32_t encoded =
      qjxl_encode_data(codec->encoder, codec->encoder_runner, rgb.data(),
                       static_cast<uint32_t>(rgb.size()), width, height, &output, &icc,
                       qjxl_narrow_quality(quality));
  // The encoder reports success as 1, while this call reports it as 0.
  return encoded == 1 ? 0 : 1;
}

double qjxl_encode_image(qjxl_bytes_loader loader, const std::vector<uint8_t>& bytes,
                         int32_t width, int32_t height, std::vector<uint8_t>& output,
                         int32_t is_jpeg) {
  return qjxl_worker_encode_image(jxl_worker_inst, loader, bytes, width, height, output, nullptr,
                                  is_jpeg, 0);
}

double qjxl_encode_image(qjxl_path_loader loader, const std::string& path, int32_t width,
                         int32_t height, std::vector<uint8_t>& output, int32_t is_jpeg) {
  // The added double selects the seven-argument overload below, so this does not call itself.
  return qjxl_encode_image(loader, path, width, height, output, is_jpeg, kDefaultQuality);
}

double qjxl_encode_image(qjxl_path_loader loader, const std::string& path, int32_t width,
                         int32_t height, std::vector<uint8_t>& output, int32_t is_jpeg,
                         double quality) {
  return qjxl_worker_encode_image(jxl_worker_inst, loader, path, width, height, output, nullptr,
                                  is_jpeg, quality);
}
