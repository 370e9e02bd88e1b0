// Worker service: one thread with its own codec instance serving a stack of
// requests that blocking calls push.
#ifndef QJXL_SRC_WORKER_H_
#define QJXL_SRC_WORKER_H_

#include <jxl/codestream_header.h>
#include <jxl/encode.h>
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "qjxl/qjxl.h"

enum : int32_t {
  kQjxlRequestInfo = 0,
  kQjxlRequestDecode = 1,
  kQjxlRequestEncode = 2,
};

// Answer to a request that no worker served (see the public header).
constexpr int32_t kQjxlNoWorker = -3;

// What a worker calls to do its work. The real table comes from
// qjxl_default_services(); tests put stand-ins in its place.
struct qjxl_services {
  void* (*create_instance)(int32_t threads, int32_t mode);
  int32_t (*decode_info)(void* instance, const uint8_t* data, size_t size, JxlBasicInfo* info);
  int32_t (*decode_data)(void* instance, const uint8_t* data, size_t size, uint8_t* out,
                         int32_t out_width, int32_t out_height, std::vector<uint8_t>* icc_data,
                         std::vector<uint8_t>* icc_original);
  int32_t (*encode_jpeg)(JxlEncoder* encoder, void* runner, const uint8_t* jpeg, uint32_t size,
                         std::vector<uint8_t>* out);
  int32_t (*encode_pixels)(JxlEncoder* encoder, void* runner, const uint8_t* pixels,
                           uint32_t byte_count, int32_t width, int32_t height,
                           std::vector<uint8_t>* output, const std::vector<uint8_t>* icc,
                           float quality);
};

qjxl_services qjxl_default_services();

// One pending job. Built, pushed and released by the blocking call; between
// the take and the hand-back the worker thread owns it.
struct qjxl_request {
  int32_t type = kQjxlRequestInfo;
  int32_t is_jpeg = 0;
  std::vector<uint8_t> bytes;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  std::string path;
  void* out = nullptr;  // qjxl_image_out for a decode; the caller's user pointer for an encode
  JxlBasicInfo* info = nullptr;
  int32_t result = 0;  // result and elapsed_ms read together as a qjxl_result
  int32_t elapsed_ms = 0;
  int32_t width = 0;
  int32_t height = 0;
  double quality = 0.9;
  std::vector<uint8_t> icc_data;
  std::vector<uint8_t> icc_original;
  pthread_mutex_t lock;
  pthread_cond_t cond;
  int32_t done = 0;
  qjxl_bytes_loader bytes_loader = nullptr;
  qjxl_path_loader path_loader = nullptr;
  std::vector<uint8_t> output;
};

struct qjxl_worker {
  int32_t mode;
  pthread_t thread;
  int32_t threads;
  pthread_mutex_t lock;  // guards pending, failed and the clearing of running
  pthread_cond_t cond;   // wakes the worker thread
  // True from creation until destroy clears it; a thread that finds it false
  // once its instance exists never starts serving.
  std::atomic<bool> running;
  std::deque<qjxl_request*> pending;  // a stack: the back is served first
  bool failed;  // the thread could not make its codec instance
  qjxl_services services;
};

// A worker whose thread calls `services` instead of the codec layers.
void* qjxl_worker_create_with(int32_t threads, int32_t mode, const qjxl_services& services);

// Serves one request on `instance` and returns its result code; catches
// everything the work throws.
int32_t qjxl_serve_request(qjxl_request* request, void* instance, const qjxl_services& services);

// Wall-clock milliseconds between two readings, in wrapping 32-bit
// arithmetic, the microsecond difference truncated on its own.
int32_t qjxl_elapsed_ms(const timeval& start, const timeval& end);

#endif  // QJXL_SRC_WORKER_H_
