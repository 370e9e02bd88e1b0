/*
 * Runs libjxl decodes and encodes on one dedicated thread per worker, while the public calls block
 * until their answer is ready. A caller builds a request, pushes it on the worker's queue and
 * sleeps on the request's own condition variable. The thread takes it, dispatches by type through
 * the service table, stores the result and wakes the caller. The worker's lock guards the queue
 * and the running and failed flags; each request's lock guards its done flag. The two locks are
 * not held together. The codec instance is created, used and destroyed on the worker thread alone.
 */
#include "worker.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "enc.h"
#include "instance.h"
#include "pages.h"

static_assert(offsetof(qjxl_request, elapsed_ms) == offsetof(qjxl_request, result) + 4,
              "result and elapsed_ms are read as one 8-byte qjxl_result");

namespace {

// Holds a POSIX mutex for one scope.
class lock_guard {
 public:
  explicit lock_guard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~lock_guard() { pthread_mutex_unlock(m_); }
  // A copy would unlock the same mutex a second time.
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  pthread_mutex_t* m_;
};

double pack_result(int32_t code, int32_t elapsed_ms) {
  const int32_t halves[2] = {code, elapsed_ms};
  double packed;
  // The bits are copied, not converted: the code fills the first four bytes and the time the next
  // four, so the double has no meaning as a number until it is split again.
  std::memcpy(&packed, halves, sizeof packed);
  return packed;
}

// Wakes the caller waiting on `request`. The request is the caller's again
// as soon as the request lock is released.
void hand_back(qjxl_request* request, int32_t result, int32_t elapsed_ms) {
  // Written before the lock is taken, yet visible to the caller, which reads both only after it
  // has seen done set under that same lock.
  request->result = result;
  request->elapsed_ms = elapsed_ms;
  lock_guard hold(&request->lock);
  request->done = 1;
  request->data = nullptr;
  request->size = 0;
  // Signalled with the lock still held, because the caller may destroy the request as soon as it
  // can see done.
  pthread_cond_signal(&request->cond);
}

void hand_back_unserved(std::deque<qjxl_request*>* requests) {
  for (qjxl_request* request : *requests) hand_back(request, kQjxlNoWorker, 0);
  requests->clear();
}

// The loader's buffer: width x height x 3 bytes, refused as an allocation
// failure when that does not fit a signed 32-bit count.
uint8_t* allocate_image(int32_t width, int32_t height) {
  // For example 20000 x 20000 gives 1,200,000,000 bytes and passes, while 30000 x 30000 gives
  // 2,700,000,000, above 2,147,483,647, and throws. The exception derives from std::bad_alloc, so
  // serve_encode reports it as 7.
  const int64_t bytes = int64_t{width} * height * 3;
  if (bytes < 0 || bytes > std::numeric_limits<int32_t>::max()) {
    throw std::bad_array_new_length();
  }
  auto* buffer = new uint8_t[static_cast<size_t>(bytes)];
  qjxl_advise_huge_pages(buffer, static_cast<size_t>(bytes));  // the loader fills it
  return buffer;
}

// Releases whatever the loader record points at when the encode ends; the
// loader may have swapped in a new[] buffer of its own.
struct image_release {
  request_image* image;
  ~image_release() { delete[] image->data; }
};

int32_t serve_encode(qjxl_request* request, qjxl_instance* instance,
                     const qjxl_services& services) {
  if (!request->bytes_loader && !request->path_loader) return -1;
  // A decode-only instance has no encoder to hand the loader's image to.
  if (!instance->encoder) return -1;

  // The loader gets this record to fill and may change it. The size starts at 0, so a JPEG loader
  // has to set it.
  request_image image{nullptr, request->width, request->height, 0, request->quality,
                      request->is_jpeg};
  // Declared before the allocation so that each way out of the try block frees the buffer; if the
  // allocation throws, data is still null and delete[] does nothing.
  image_release release{&image};
  try {
    image.data = allocate_image(request->width, request->height);
    const int32_t loaded = request->bytes_loader ? request->bytes_loader(request->bytes, &image)
                                                 : request->path_loader(request->path, &image);
    if (loaded != 0) return -1;
    // The request's flag chooses the encoder, not what the loader left.
    if (request->is_jpeg) {
      // The encoders return 1 for success and 0 for failure; subtracting 1 turns that into 0 and
      // -1.
      return services.encode_jpeg(instance->encoder, instance->encoder_runner, image.data,
                                  static_cast<uint32_t>(image.size), &request->output) -
             1;
    }
    // Computed from the record after loading, so dimensions changed by the loader are the ones
    // encoded.
    const uint32_t byte_count =
        static_cast<uint32_t>(image.width) * static_cast<uint32_t>(image.height) * 3u;
    // With an empty profile, qjxl_encode_data tags the image as sRGB.
    const std::vector<uint8_t> no_profile;
    return services.encode_pixels(instance->encoder, instance->encoder_runner, image.data,
                                  byte_count, image.width, image.height, &request->output,
                                  &no_profile, qjxl_narrow_quality(image.quality)) -
           1;
  } catch (const std::bad_alloc& e) {
    std::cerr << e.what() << '\n';
    return 7;
  } catch (...) {
    std::cerr << "Unknown exception while encoding\n";
    return -2;
  }
}

int32_t serve_by_type(qjxl_request* request, void* instance, const qjxl_services& services) {
  switch (request->type) {
    case kQjxlRequestInfo:
      return services.decode_info(instance, request->data, request->size, request->info);
    case kQjxlRequestDecode: {
      const auto* out = static_cast<const qjxl_image_out*>(request->out);
      return services.decode_data(instance, request->data, request->size, out->buffer,
                                  out->width, out->height, &request->icc_data,
                                  &request->icc_original);
    }
    // Any type other than info and decode is handled as an encode.
    default:
      return serve_encode(request, static_cast<qjxl_instance*>(instance), services);
  }
}

void* qjxl_worker_thread(void* arg) {
  auto* worker = static_cast<qjxl_worker*>(arg);
  void* instance = nullptr;
  try {
    instance = worker->services.create_instance(worker->threads, worker->mode);
  } catch (const std::bad_alloc&) {
    // qjxl_create_instance reports libjxl failures as null, but its own new can still throw; both
    // end in the same branch.
    instance = nullptr;
  }
  if (!instance) {
    static const char kMessage[] = "failed to create qjxl instance\n";
    std::fwrite(kMessage, 1, sizeof kMessage - 1, stderr);
    // From here on submissions are refused; those that came first get -3.
    std::deque<qjxl_request*> unserved;
    {
      lock_guard hold(&worker->lock);
      // The flag and the swap share one lock hold, so a submission either lands in the list
      // answered below or sees the flag and is refused. None can be left sleeping.
      worker->failed = true;
      unserved.swap(worker->pending);
    }
    hand_back_unserved(&unserved);
    return nullptr;
  }

  pthread_mutex_lock(&worker->lock);
  for (;;) {
    // The condition is tested again after each wakeup, since a wait may return without a signal.
    while (worker->pending.empty() && worker->running) {
      pthread_cond_wait(&worker->cond, &worker->lock);
    }
    // Stopping wins over queued work: requests still pending are left for qjxl_worker_destroy to
    // answer.
    if (!worker->running) break;
    // Newest first: if A, B and C are queued during a long request, they are served C, B, A.
    qjxl_request* request = worker->pending.back();
    worker->pending.pop_back();
    // Released while serving, so callers can queue more requests meanwhile.
    pthread_mutex_unlock(&worker->lock);

    timeval start;
    timeval end;
    gettimeofday(&start, nullptr);
    const int32_t result = qjxl_serve_request(request, instance, worker->services);
    gettimeofday(&end, nullptr);
    // The request must not be touched after this call.
    hand_back(request, result, qjxl_elapsed_ms(start, end));

    pthread_mutex_lock(&worker->lock);
  }
  pthread_mutex_unlock(&worker->lock);

  // Whatever create_instance the services supply, its result is released here, so it must be a
  // qjxl_instance made with new.
  qjxl_destroy_instance(instance);
  return nullptr;
}

// --- blocking calls --------------------------------------------------------

struct request_delete {
  void operator()(qjxl_request* request) const {
    pthread_mutex_destroy(&request->lock);
    pthread_cond_destroy(&request->cond);
    delete request;
  }
};
using request_ptr = std::unique_ptr<qjxl_request, request_delete>;

request_ptr new_request(int32_t type) {
  request_ptr request(new qjxl_request);
  request->type = type;
  pthread_mutex_init(&request->lock, nullptr);
  pthread_cond_init(&request->cond, nullptr);
  return request;
}

// Pushes the request and sleeps until a worker hands it back. A request that
// no worker can take is answered with -3 at once.
double submit_and_wait(void* handle, qjxl_request* request) {
  auto* worker = static_cast<qjxl_worker*>(handle);
  bool queued = false;
  if (worker) {
    lock_guard hold(&worker->lock);
    if (worker->running && !worker->failed) {
      const bool was_empty = worker->pending.empty();
      worker->pending.push_back(request);
      // One signal on the change from empty is enough: the single worker thread sleeps only on an
      // empty queue, and a non-empty one has already been signalled for.
      if (was_empty) pthread_cond_signal(&worker->cond);
      queued = true;
    }
  }
  if (!queued) {
    request->result = kQjxlNoWorker;
    request->elapsed_ms = 0;
  } else {
    // If the worker has already finished, done is set and the wait is skipped, so an early signal
    // is not lost.
    lock_guard hold(&request->lock);
    while (request->done == 0) pthread_cond_wait(&request->cond, &request->lock);
  }
  return pack_result(request->result, request->elapsed_ms);
}

request_ptr new_encode_request(qjxl_bytes_loader bytes_loader, qjxl_path_loader path_loader,
                               int32_t width, int32_t height, void* user, int32_t is_jpeg,
                               double quality) {
  request_ptr request = new_request(kQjxlRequestEncode);
  request->bytes_loader = bytes_loader;
  request->path_loader = path_loader;
  request->width = width;
  request->height = height;
  request->out = user;
  request->is_jpeg = is_jpeg;
  request->quality = quality;
  return request;
}

}  // namespace

qjxl_services qjxl_default_services() {
  return {qjxl_create_instance, qjxldec_decode_info, qjxldec_decode_data,
          qjxlenc_encode_jpeg_lossless, qjxl_encode_data};
}

// Works in wrapping 32-bit arithmetic, and the microsecond difference may be negative. From
// 10.900000 to 12.100000 the seconds give 2000 and the micros -800000 / 1000 = -800, so 1200 ms.
// Division truncates toward zero: 1.000900 to 2.000000 gives 1000, not 999.
int32_t qjxl_elapsed_ms(const timeval& start, const timeval& end) {
  const uint32_t seconds = static_cast<uint32_t>(end.tv_sec) - static_cast<uint32_t>(start.tv_sec);
  const int32_t micros =
      static_cast<int32_t>(static_cast<uint32_t>(end.tv_usec) - static_cast<uint32_t>(start.tv_usec));
  return static_cast<int32_t>(seconds * 1000u + static_cast<uint32_t>(micros / 1000));
}

// Keeps exceptions from ending the worker thread. serve_encode already maps those of its loaders
// and encoders to 7 or -2, so this mainly catches what the decode services throw.
int32_t qjxl_serve_request(qjxl_request* request, void* instance, const qjxl_services& services) {
  try {
    return serve_by_type(request, instance, services);
  } catch (const std::exception& e) {
    std::printf("Worker request: %d, exeception: %s\n", request->type, e.what());
  } catch (...) {
    std::printf("Worker request: %d, exeception: %s\n", request->type, "unknown exception");
  }
  return -1;
}

void* qjxl_worker_create_with(int32_t threads, int32_t mode, const qjxl_services& services) {
  auto* worker = new qjxl_worker;
  worker->mode = mode;
  worker->threads = threads;
  worker->running = true;
  worker->failed = false;
  worker->services = services;
  pthread_mutex_init(&worker->lock, nullptr);
  pthread_cond_init(&worker->cond, nullptr);
  // Every field must be set by now, as the new thread reads them at once. A non-null return does
  // not mean the codec exists: if its creation fails on the thread, later calls get -3.
  if (pthread_create(&worker->thread, nullptr, qjxl_worker_thread, worker) != 0) {
    pthread_mutex_destroy(&worker->lock);
    pthread_cond_destroy(&worker->cond);
    delete worker;
    return nullptr;
  }
  return worker;
}

void* qjxl_worker_create(int32_t threads, int32_t mode) {
  return qjxl_worker_create_with(threads, mode, qjxl_default_services());
}

void qjxl_worker_destroy(void* handle) {
  auto* worker = static_cast<qjxl_worker*>(handle);
  {
    lock_guard hold(&worker->lock);
    worker->running = false;
    pthread_cond_signal(&worker->cond);
  }
  // The thread finishes the request in service, if any, before it ends.
  pthread_join(worker->thread, nullptr);
  // After the join nothing else pops the queue, so no lock is needed. Callers woken here no longer
  // touch the worker, which can then be freed.
  hand_back_unserved(&worker->pending);
  pthread_mutex_destroy(&worker->lock);
  pthread_cond_destroy(&worker->cond);
  delete worker;
}

double qjxl_worker_decode_info(void* worker, const uint8_t* data, uint64_t size,
                               JxlBasicInfo* info) {
  request_ptr request = new_request(kQjxlRequestInfo);
  // Only the pointer is kept; the caller's bytes stay valid because this call blocks until the
  // request is answered.
  request->data = data;
  request->size = size;
  request->info = info;
  return submit_and_wait(worker, request.get());
}

double qjxl_worker_decode_image(void* worker, const uint8_t* data, uint64_t size,
                                qjxl_image_out* out, std::vector<uint8_t>& icc_data,
                                std::vector<uint8_t>& icc_original) {
  request_ptr request = new_request(kQjxlRequestDecode);
  request->data = data;
  request->size = size;
  request->out = out;
  const double result = submit_and_wait(worker, request.get());
  // Moved out whatever the result, so the caller's previous contents are replaced even when the
  // decode fails.
  icc_data = std::move(request->icc_data);
  icc_original = std::move(request->icc_original);
  return result;
}

double qjxl_worker_encode_image(void* worker, qjxl_path_loader loader, const std::string& path,
                                int32_t width, int32_t height, std::vector<uint8_t>& output,
                                void* user, int32_t is_jpeg, double quality) {
  request_ptr request = new_encode_request(nullptr, loader, width, height, user, is_jpeg, quality);
  request->path = path;
  const double result = submit_and_wait(worker, request.get());
  output = std::move(request->output);
  return result;
}

double qjxl_worker_encode_image(void* worker, qjxl_bytes_loader loader,
                                const std::vector<uint8_t>& bytes, int32_t width, int32_t height,
                                std::vector<uint8_t>& output, void* user, int32_t is_jpeg,
                                int32_t /*ignored*/) {
  // This overload takes no quality from the caller: the loader's record starts at 0.9.
  request_ptr request = new_encode_request(loader, nullptr, width, height, user, is_jpeg, 0.9);
  request->bytes = bytes;
  const double result = submit_and_wait(worker, request.get());
  output = std::move(request->output);
  return result;
}
