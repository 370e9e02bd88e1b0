// The worker service: serving one request, the worker thread and its stack
// of requests, the blocking calls, and start-up and shut-down (including
// requests that no worker serves, code -3).
//
// Most rows run on test stand-ins for the codec layers (a qjxl_services
// table). The stand-ins get their state through the request itself: an
// encode probe's address travels in the loader's bytes or path, a decode
// probe's address is the request's `data`, and for direct calls of
// qjxl_serve_request the fake instance's `encoder` field carries the probe.
// The rows that need the real codec use qjxl_default_services().
#include "worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "instance.h"
#include "support/fixtures.h"

// ---------------------------------------------------------------------------
// Watching the loader buffer: replaced array new/delete count the worker's
// allocation of one size and the release of one pointer. Clang's sanitizer
// runtimes define these operators themselves, so there the watch is off and
// the release checks are left to the leak checker.
// ---------------------------------------------------------------------------
#if defined(__clang__)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QJXL_TEST_NO_ARRAY_WATCH 1
#endif
#endif

namespace {

// One record shared by the replaced operators, which may run on the worker's thread, and by the
// test that reads the counts; hence atomics rather than plain integers. There is a single record
// for the whole process, so one watch_arrays object at a time gives meaningful numbers.
struct array_watch {
  // Zero switches the counting off: operator new[] skips requests of zero bytes before it
  // compares, so no request can equal a zero `size`.
  std::atomic<size_t> size{0};  // new[] calls of exactly this many bytes are counted
  std::atomic<int> allocations{0};
  // The matching delete[] sets this back to null, so a later allocation that happens to reuse the
  // same address is not counted when it is released.
  std::atomic<void*> watched{nullptr};  // the one delete[] of this pointer is counted
  std::atomic<int> releases{0};
};

// Both the operators and the test helpers reach the record through this function. It must not
// allocate with new[], because operator new[] itself calls it.
array_watch& arrays() {
  static array_watch watch;  // constant-initialised: usable from operator new[]
  return watch;
}

#ifdef QJXL_TEST_NO_ARRAY_WATCH
// With the watch off, the class and the calls on it still compile and the counters just stay at
// zero. Tests therefore wrap their count checks in `if (kArrayWatch)`; a bare check for one
// release would fail in such a build.
constexpr bool kArrayWatch = false;
#else
constexpr bool kArrayWatch = true;
#endif

// Counts new[] of `size` bytes while it lives.
class watch_arrays {
 public:
  // `size` is stored last, so counting begins after both counters are back at zero. Clearing
  // `watched` drops a pointer that an earlier test armed and whose release was not seen.
  explicit watch_arrays(size_t size) {
    arrays().watched = nullptr;
    arrays().releases = 0;
    arrays().allocations = 0;
    arrays().size = size;
  }
  // Turning the watch off here matters because the record outlives the test: a size left behind
  // would go on counting in whatever runs next.
  ~watch_arrays() {
    arrays().size = 0;
    arrays().watched = nullptr;
  }
  watch_arrays(const watch_arrays&) = delete;
  watch_arrays& operator=(const watch_arrays&) = delete;

  int allocations() const { return arrays().allocations; }
  int releases() const { return arrays().releases; }
};

// Resets the count before arming the pointer. In the other order, a release on another thread
// between the two stores would be counted and then wiped. run_loader calls this from inside the
// serve, when the buffer's address is first known to the test.
void watch_release_of(void* pointer) {
  arrays().releases = 0;
  arrays().watched = pointer;
}

}  // namespace

#ifndef QJXL_TEST_NO_ARRAY_WATCH
// Memory comes from malloc so that the matching delete[] below can hand it to free. A request of
// zero bytes becomes one byte, since new[] must return a non-null pointer and malloc(0) may return
// null. Failure is reported by throwing, as callers of the plain form expect.
void* operator new[](std::size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (!p) throw std::bad_alloc();
  // Matching is by exact size alone. A 37 x 29 request makes a loader buffer of 37 * 29 * 3 = 3219
  // bytes, so a watch on 3219 counts that one. Vectors do not disturb the count: std::allocator
  // uses plain operator new, not new[].
  if (n != 0 && n == arrays().size.load()) arrays().allocations.fetch_add(1);
  return p;
}

// This runs for every array release in the program, so it does no more than one atomic exchange
// before freeing. The exchange must come before free: afterwards the address could already belong
// to another allocation.
void operator delete[](void* p) noexcept {
  if (p) {
    // A copy is needed because a failed compare_exchange_strong overwrites its first argument with
    // the value it found, which would lose the pointer that free still needs.
    void* expected = p;
    if (arrays().watched.compare_exchange_strong(expected, nullptr)) arrays().releases.fetch_add(1);
  }
  std::free(p);
}

// The compiler may call the sized form instead of the plain one. Forwarding keeps both on the same
// path, so a release is counted whichever is chosen.
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }
#endif

namespace {

using fixtures::bytes;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

int32_t code_of(double result) { return qjxl_get_error_code(&result); }
// The blocking calls return the code and the elapsed milliseconds together in one double. This and
// code_of each read their part through the double's address, so the value must not be rounded or
// converted on the way.
int32_t ms_of(double result) { return qjxl_get_processing_time(&result); }

// Stores the address itself, not the object, in the first sizeof(T*) bytes, followed by `tail`.
// With 8-byte pointers and a tail of {0xAB, 0xCD} the result has 10 bytes. Copies of the vector
// still lead to the same object, which must outlive the request that carries them.
template <typename T>
bytes pointer_bytes(T* pointer, const bytes& tail = {}) {
  bytes out(sizeof pointer);
  std::memcpy(out.data(), &pointer, sizeof pointer);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// The address bytes may include zeros, so the string is built by length and filled through
// &out[0]. Code that took the path as a C string would stop at the first zero byte and lose the
// tail.
template <typename T>
std::string pointer_path(T* pointer, const std::string& tail = {}) {
  std::string out(sizeof pointer, '\0');
  std::memcpy(&out[0], &pointer, sizeof pointer);
  return out + tail;
}

// The inverse of pointer_bytes and pointer_path. It uses memcpy because the source need not be
// aligned for a pointer. `where` must hold at least sizeof(T*) bytes, and T must be the type that
// was stored, as nothing in the bytes records it.
template <typename T>
T* pointer_from(const void* where) {
  T* pointer;
  std::memcpy(&pointer, where, sizeof pointer);
  return pointer;
}

// A run that does not end in time aborts the test binary rather than hang it.
[[noreturn]] void hung(const char* what) {
  std::fprintf(stderr, "worker_test: timed out waiting for %s\n", what);
  std::abort();
}

// The predicate is tested before the clock, so a condition that became true during the last sleep
// still counts after the deadline. Predicates run on the calling thread and may take the worker's
// lock, as pending_count does.
template <typename Predicate>
void wait_until(Predicate predicate, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) hung(what);
    std::this_thread::sleep_for(1ms);
  }
}

// Aborting on a timeout is the point: the destructor of a future from std::async waits for its
// thread, so a failed assertion here would unwind into that destructor and hang.
template <typename T>
T get_within(std::future<T>& future, const char* what) {
  if (future.wait_for(30s) != std::future_status::ready) hung(what);
  return future.get();
}

// A zero wait asks for the state without blocking. The answer is meaningful because on_thread
// forces std::launch::async; a deferred task would report `deferred` and look unfinished for good.
template <typename T>
bool is_ready(std::future<T>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

// std::launch::async guarantees a real thread, which the tests need since the calls they pass in
// block. The returned future joins that thread when destroyed, so it has to be kept, and anything
// captured by reference must be declared before it.
template <typename F>
auto on_thread(F f) {
  return std::async(std::launch::async, std::move(f));
}

qjxl_worker* as_worker(void* handle) { return static_cast<qjxl_worker*>(handle); }

// Takes the worker's lock because callers push to the stack and the worker's thread pops from it.
// The request being served is not in the count: the tests hold one in its loader and then wait for
// exactly one more. The handle must not have been destroyed yet.
size_t pending_count(void* handle) {
  qjxl_worker* worker = as_worker(handle);
  pthread_mutex_lock(&worker->lock);
  const size_t count = worker->pending.size();
  pthread_mutex_unlock(&worker->lock);
  return count;
}

// `failed` is written by the worker's thread, so it is read under the same lock as the stack.
// Tests poll this through wait_until to learn that start-up has ended without an instance.
bool has_failed(void* handle) {
  qjxl_worker* worker = as_worker(handle);
  pthread_mutex_lock(&worker->lock);
  const bool failed = worker->failed;
  pthread_mutex_unlock(&worker->lock);
  return failed;
}

// Handles are void pointers, so the default deleter of unique_ptr cannot be used. Destroying joins
// the worker's thread, which means a worker_ptr leaving scope blocks while a loader is still held
// by a latch.
struct worker_delete {
  void operator()(void* worker) const {
    if (worker) qjxl_worker_destroy(worker);
  }
};
using worker_ptr = std::unique_ptr<void, worker_delete>;

// A one-shot latch: the party that arrives waits until the test opens it.
class latch {
 public:
  // Both flags stay set once raised, so the order of the calls does not matter: if open() came
  // first, this announces the arrival and passes straight through. It runs on the worker's thread,
  // inside a loader, and so keeps the worker busy.
  void arrive_and_wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    arrived_ = true;
    cond_.notify_all();
    cond_.wait(hold, [this] { return open_; });
  }
  // When this returns, the worker is inside the loader with its request already taken off the
  // stack. Later pushes then pile up in a known state. The wait is bounded, unlike the one in
  // arrive_and_wait, which relies on the test to open the latch.
  void wait_arrived() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!cond_.wait_for(hold, 30s, [this] { return arrived_; })) {
      hold.unlock();
      hung("the latch");
    }
  }
  // One condition variable serves both directions, the test waiting for the arrival and the loader
  // waiting for the opening, so notify_all is used; notify_one could wake the wrong side.
  void open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool arrived_ = false;
  bool open_ = false;
};

// The order in which loaders ran.
class order_log {
 public:
  void add(int id) {
    std::lock_guard<std::mutex> hold(mutex_);
    ids_.push_back(id);
  }
  // Returns a copy made under the lock, so the caller can compare it while loaders may still be
  // adding.
  std::vector<int> ids() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> ids_;
};

// The kinds separate the catch clauses: an allocation failure, one with its own text, another
// standard exception, and two things that do not derive from std::exception.
enum class raise { nothing, bad_alloc, custom_bad_alloc, runtime_error, integer, plain_struct };

// Its own what() text shows that the line comes from the thrown object. A handler that caught by
// value would slice it to std::bad_alloc and print the library's text instead.
struct out_of_loader_memory : std::bad_alloc {
  const char* what() const noexcept override { return "loader ran out of memory"; }
};
// Has no what() and no standard base, so a catch-all clause is the one that can stop it.
struct not_an_exception {
  int value;
};

// `message` is used for runtime_error alone; the other kinds carry their own text or none. With
// raise::nothing it returns, so probes can call it unconditionally at the point where a failure
// would occur.
void raise_as(raise kind, const std::string& message) {
  switch (kind) {
    case raise::nothing:
      return;
    case raise::bad_alloc:
      throw std::bad_alloc();
    case raise::custom_bad_alloc:
      throw out_of_loader_memory();
    case raise::runtime_error:
      throw std::runtime_error(message);
    case raise::integer:
      throw 42;
    case raise::plain_struct:
      throw not_an_exception{7};
  }
}

// ---------------------------------------------------------------------------
// Encode probe: scripts a loader (and, in direct serves, an encoder) and
// records what they were handed.
// ---------------------------------------------------------------------------
struct encode_probe {
  // What the loader does, in this order: wait on `hold`, log `id`, swap in a
  // buffer of its own, start watching the buffer left in `data`, raise, copy
  // `content` into the buffer, change the record, return `loader_result`.
  latch* hold = nullptr;
  order_log* log = nullptr;
  int id = 0;
  bool swap_buffer = false;
  bool watch = false;
  // Raised before any content is copied, with the record's data pointer still valid, so the
  // release of the buffer can be checked on the exception path.
  raise loader_raises = raise::nothing;
  // Copied with no bounds check, so it must fit the buffer: width * height * 3 bytes of the
  // request, for example 3 bytes for 1 x 1. An empty vector leaves the buffer as it was handed
  // over.
  bytes content;
  bool set_size = false;  // size = content.size()
  int32_t new_width = 0;  // nonzero: written into the record
  int32_t new_height = 0;
  bool set_quality = false;
  double new_quality = 0;
  int32_t new_is_jpeg = -1;  // -1: left alone
  int32_t loader_result = 0;

  // What the probe encoder does (direct serves only).
  raise encoder_raises = raise::nothing;
  bytes encoder_output;
  // The two layers use opposite conventions: an encoder reports success with 1 and a loader with
  // 0. The serve turns the encoder's 1 into code 0 and its 0 into -1.
  int32_t encoder_result = 1;

  // What the loader saw.
  int loader_calls = 0;
  char loader_kind = 0;  // 'b' bytes loader, 'p' path loader
  // A copy of the record taken before the loader changes anything, so the test can compare the
  // request's values with what arrives at the encoder.
  request_image on_entry{};
  // Kept for comparing addresses. For a blocking call it points into a request that is gone once
  // the call returns, so it must not be dereferenced then.
  const void* argument = nullptr;  // address of the bytes or path it was handed
  bytes bytes_seen;
  std::string path_seen;
  std::thread::id loader_thread;
  // Compared with encoder_data to show that the encoder got this very buffer. The memory has been
  // released by the time the test looks, so only the address may be used.
  uint8_t* data_left = nullptr;  // the record's data when it returned

  // What the probe encoder saw.
  int encoder_calls = 0;
  char encoder_kind = 0;  // 'j' JPEG recompression, 'p' pixel encode
  void* runner = nullptr;
  const uint8_t* encoder_data = nullptr;
  uint32_t encoder_count = 0;  // JPEG size or pixel byte count
  // Copied during the call, since the source buffer is released before the serve returns.
  bytes encoder_bytes;         // what it read from the data
  int32_t encoder_width = 0;
  int32_t encoder_height = 0;
  bool icc_given = false;
  bool icc_empty = false;
  float encoder_quality = 0;
  bytes* encoder_target = nullptr;
};

// What was handed over is recorded before the latch, so a test that has seen wait_arrived can rely
// on it. The log entry comes after the latch and gives the order in which loaders proceed.
// Everything that changes the record follows, and a raise skips all of it from that point on.
int32_t run_loader(encode_probe* probe, char kind, const void* argument, request_image* image) {
  ++probe->loader_calls;
  probe->loader_kind = kind;
  probe->on_entry = *image;
  probe->argument = argument;
  probe->loader_thread = std::this_thread::get_id();
  if (probe->hold) probe->hold->arrive_and_wait();
  if (probe->log) probe->log->add(probe->id);
  if (probe->swap_buffer) {
    // The new buffer is made before the old one is deleted, so the two addresses must differ, and
    // a test checks that they do. The extra byte keeps the request above zero even for empty
    // content. It must come from new[], because the serve releases it with delete[].
    auto* mine = new uint8_t[probe->content.size() + 1];
    delete[] image->data;  // the handed buffer is the loader's to release now
    image->data = mine;
  }
  // Placed after the swap, so that the watched buffer is the one the serve has to release, and
  // before the raise, so that the release is also counted when the loader throws.
  if (probe->watch) watch_release_of(image->data);
  raise_as(probe->loader_raises, "loader raised");
  if (!probe->content.empty()) {
    std::memcpy(image->data, probe->content.data(), probe->content.size());
  }
  if (probe->set_size) image->size = static_cast<int32_t>(probe->content.size());
  if (probe->new_width) image->width = probe->new_width;
  if (probe->new_height) image->height = probe->new_height;
  if (probe->set_quality) image->quality = probe->new_quality;
  if (probe->new_is_jpeg >= 0) image->is_jpeg = probe->new_is_jpeg;
  // Reached only on a normal return; after a raise it stays null.
  probe->data_left = image->data;
  return probe->loader_result;
}

// The vector must start with the address of a live encode_probe, as pointer_bytes lays it out. The
// bytes are copied before run_loader so that they are recorded even if the scripted loader throws.
int32_t probe_bytes_loader(const std::vector<uint8_t>& bytes, request_image* image) {
  auto* probe = pointer_from<encode_probe>(bytes.data());
  probe->bytes_seen = bytes;
  return run_loader(probe, 'b', &bytes, image);
}

// The same for a path made by pointer_path. The whole string is kept, address bytes included, so a
// test can compare it with the path it sent and notice any truncation.
int32_t probe_path_loader(const std::string& path, request_image* image) {
  auto* probe = pointer_from<encode_probe>(path.data());
  probe->path_seen = path;
  return run_loader(probe, 'p', &path, image);
}

// Probe encoders: the fake instance's `encoder` field is the probe. Both
// record what they were handed, then raise or write the scripted output.
int32_t run_encoder(JxlEncoder* encoder, char kind, void* runner, const uint8_t* data,
                    uint32_t count, std::vector<uint8_t>* out) {
  // The pointer is not a libjxl encoder and must not reach a libjxl function. The cast holds for
  // instances built by fake_instance; with a real instance these probe encoders would write into
  // the encoder object.
  auto* probe = reinterpret_cast<encode_probe*>(encoder);
  ++probe->encoder_calls;
  probe->encoder_kind = kind;
  probe->runner = runner;
  probe->encoder_data = data;
  probe->encoder_count = count;
  // Reads all `count` bytes, so a count larger than the buffer shows up under a memory checker
  // rather than passing unnoticed.
  probe->encoder_bytes.assign(data, data + count);
  probe->encoder_target = out;
  // Everything seen is recorded before this line, and the output is written after it. An encoder
  // that raises therefore leaves the request's output as it was.
  raise_as(probe->encoder_raises, "encoder raised");
  *out = probe->encoder_output;
  return probe->encoder_result;
}

int32_t probe_encode_jpeg(JxlEncoder* encoder, void* runner, const uint8_t* jpeg, uint32_t size,
                          std::vector<uint8_t>* out) {
  return run_encoder(encoder, 'j', runner, jpeg, size, out);
}

int32_t probe_encode_pixels(JxlEncoder* encoder, void* runner, const uint8_t* pixels,
                            uint32_t byte_count, int32_t width, int32_t height,
                            std::vector<uint8_t>* output, const std::vector<uint8_t>* icc,
                            float quality) {
  // The arguments that exist only for pixels are noted first, because run_encoder may throw and
  // not return here.
  auto* probe = reinterpret_cast<encode_probe*>(encoder);
  probe->encoder_width = width;
  probe->encoder_height = height;
  probe->icc_given = icc != nullptr;
  // Kept apart from icc_given because a null profile and an empty one are different arguments. The
  // && keeps a null from being dereferenced.
  probe->icc_empty = icc && icc->empty();
  probe->encoder_quality = quality;
  return run_encoder(encoder, 'p', runner, pixels, byte_count, output);
}

// Echo encoders, for requests served by a worker thread: the output is a
// kind letter followed by the bytes handed over.
int32_t echo_encode_jpeg(JxlEncoder*, void*, const uint8_t* jpeg, uint32_t size,
                         std::vector<uint8_t>* out) {
  // assign discards what `out` held, so a leftover byte from another request would show as a wrong
  // result. For input {0xFF, 0xD8} the output is {'J', 0xFF, 0xD8}.
  out->assign(1, 'J');
  out->insert(out->end(), jpeg, jpeg + size);
  return 1;
}

// Width and height are ignored; the length of the output gives away the byte count. A 3 x 2
// request has 3 * 2 * 3 = 18 pixel bytes and yields 19 bytes, the first being 'P'. Having no
// probe, it can run for many callers without shared state.
int32_t echo_encode_pixels(JxlEncoder*, void*, const uint8_t* pixels, uint32_t byte_count,
                           int32_t, int32_t, std::vector<uint8_t>* output,
                           const std::vector<uint8_t>*, float) {
  output->assign(1, 'P');
  output->insert(output->end(), pixels, pixels + byte_count);
  return 1;
}

// ---------------------------------------------------------------------------
// Decode probe: its address is the request's `data`.
// ---------------------------------------------------------------------------
struct decode_probe {
  int32_t result = 0;
  raise raises = raise::nothing;
  std::string message = "decoder exploded";
  // False leaves both target arrays untouched, like a decoder that stops before it reaches the
  // colour profile. Tests use that to check that the caller's old profiles are still emptied.
  bool set_profiles = false;
  bytes icc_data;
  bytes icc_original;
  // Written into the info record when nonzero, which shows that the caller's own record was
  // filled.
  uint32_t xsize = 0;

  int calls = 0;
  void* instance = nullptr;
  uint64_t size = 0;
  JxlBasicInfo* info = nullptr;
  uint8_t* buffer = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t>* icc_data_target = nullptr;
  std::vector<uint8_t>* icc_original_target = nullptr;
  std::thread::id thread;
};

// The request's `data` is an address and nothing more here: no byte behind it is read as image
// data. That is why tests can pass any `size`, such as 12345, and just check that it arrives
// unchanged.
const uint8_t* as_data(decode_probe* probe) { return reinterpret_cast<const uint8_t*>(probe); }

// Casting away const is allowed because the probe was declared non-const; as_data merely added it.
// Requests whose `data` is not a probe must not reach a probe decoder.
decode_probe* decode_probe_of(const uint8_t* data) {
  return const_cast<decode_probe*>(reinterpret_cast<const decode_probe*>(data));
}

int32_t probe_decode_info(void* instance, const uint8_t* data, size_t size, JxlBasicInfo* info) {
  decode_probe* probe = decode_probe_of(data);
  ++probe->calls;
  probe->instance = instance;
  probe->size = size;
  probe->info = info;
  probe->thread = std::this_thread::get_id();
  raise_as(probe->raises, probe->message);
  // After the raise, so a decoder that throws leaves the info record unchanged.
  if (probe->xsize) info->xsize = probe->xsize;
  return probe->result;
}

int32_t probe_decode_data(void* instance, const uint8_t* data, size_t size, uint8_t* out,
                          int32_t out_width, int32_t out_height, std::vector<uint8_t>* icc_data,
                          std::vector<uint8_t>* icc_original) {
  decode_probe* probe = decode_probe_of(data);
  ++probe->calls;
  probe->instance = instance;
  probe->size = size;
  probe->buffer = out;
  probe->width = out_width;
  probe->height = out_height;
  probe->icc_data_target = icc_data;
  probe->icc_original_target = icc_original;
  probe->thread = std::this_thread::get_id();
  raise_as(probe->raises, probe->message);
  // Also after the raise: an exception leaves the request's profile arrays as they were, and
  // BlockingCalls checks that the caller then gets them back empty.
  if (probe->set_profiles) {
    *icc_data = probe->icc_data;
    *icc_original = probe->icc_original;
  }
  return probe->result;
}

// ---------------------------------------------------------------------------
// Instance stand-ins. The worker releases its instance with
// qjxl_destroy_instance, so a stand-in instance is a real one: without
// thread pools, and with an encoder unless the mode is decode-only, as the
// worker hands encodes only to an instance that has one.
// ---------------------------------------------------------------------------
void* empty_instance(int32_t, int32_t mode) { return qjxl_create_instance(0, mode); }
void* no_instance(int32_t, int32_t) { return nullptr; }
// Throws on the worker's own thread, where an exception that escaped would end the process. The
// worker has to treat it like a null instance.
void* throwing_instance(int32_t, int32_t) { throw std::bad_alloc(); }

// Instance creation held until the test opens the gate; mode kGateFails
// then fails. The gate is the one piece of state a create_instance stand-in
// cannot be handed, so it lives here.
constexpr int32_t kGateFails = 77;
// Shared by the tests that use gated_instance, one at a time. It starts open, so a worker created
// without close_gate passes without waiting.
struct start_gate {
  std::mutex mutex;
  std::condition_variable cond;
  int entered = 0;
  bool open = true;
};
start_gate& gate() {
  static start_gate g;
  return g;
}
// Call this before creating the worker; its thread might otherwise go through the open gate first.
// Resetting `entered` keeps wait_gate_entered from being satisfied by a thread of an earlier test.
void close_gate() {
  std::lock_guard<std::mutex> hold(gate().mutex);
  gate().entered = 0;
  gate().open = false;
}
void open_gate() {
  std::lock_guard<std::mutex> hold(gate().mutex);
  gate().open = true;
  gate().cond.notify_all();
}
// Once this returns, the worker has a running thread but no instance yet, and it stays so until
// open_gate. Requests pushed in between are left pending.
void wait_gate_entered() {
  std::unique_lock<std::mutex> hold(gate().mutex);
  if (!gate().cond.wait_for(hold, 30s, [] { return gate().entered > 0; })) {
    hold.unlock();
    hung("instance creation");
  }
}
// Announces itself before waiting, and uses notify_all because the test and this thread share one
// condition variable. The mode goes on to the real constructor unless it is kGateFails, so one
// function covers both the good and the failed start.
void* gated_instance(int32_t, int32_t mode) {
  std::unique_lock<std::mutex> hold(gate().mutex);
  ++gate().entered;
  gate().cond.notify_all();
  gate().cond.wait(hold, [] { return gate().open; });
  return mode == kGateFails ? nullptr : qjxl_create_instance(0, mode);
}

// Services for direct serves (probe encoders) and for worker threads (echo
// encoders).
qjxl_services probe_services() {
  return {empty_instance, probe_decode_info, probe_decode_data, probe_encode_jpeg,
          probe_encode_pixels};
}
// The factory is a parameter because tests of start-up and shut-down vary nothing else. The
// default makes real instances without thread pools, which the worker can release in the ordinary
// way.
qjxl_services echo_services(void* (*create)(int32_t, int32_t) = empty_instance) {
  return {create, probe_decode_info, probe_decode_data, echo_encode_jpeg, echo_encode_pixels};
}

// A fake instance for direct serves: the encoder field carries the probe.
int runner_marker;
// Only the encoder and the last runner are set, so a serve that passed the wrong runner would hand
// over null instead of &runner_marker. It must not go to qjxl_destroy_instance, because the probe
// is not an encoder libjxl made.
qjxl_instance fake_instance(encode_probe* probe) {
  return qjxl_instance{nullptr, reinterpret_cast<JxlEncoder*>(probe), nullptr, &runner_marker};
}

void bytes_request(qjxl_request* request, encode_probe* probe, int32_t width, int32_t height,
                   int32_t is_jpeg, double quality = 0.9) {
  request->type = kQjxlRequestEncode;
  // The two tail bytes give the loader's input some content after the address, so comparing
  // bytes_seen with the request also covers what follows it.
  request->bytes = pointer_bytes(probe, {0xAB, 0xCD});
  request->bytes_loader = probe_bytes_loader;
  request->width = width;
  request->height = height;
  request->is_jpeg = is_jpeg;
  request->quality = quality;
}

struct served {
  int32_t code;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Captures both streams, because encodes report on standard error and decodes on standard output;
// a test can then check that the other one stayed silent. The serve runs on the calling thread
// with no worker and no locks involved.
served serve_captured(qjxl_request* request, void* instance,
                      const qjxl_services& services = probe_services()) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int32_t code = qjxl_serve_request(request, instance, services);
  // Text still in the stdio buffers must be written out while the capture is active, or it could
  // be missed here and turn up in the next one.
  std::fflush(stdout);
  std::fflush(stderr);
  served result{code, "", ""};
  result.err = testing::internal::GetCapturedStderr();
  result.out = testing::internal::GetCapturedStdout();
  return result;
}

// An encode request served directly on a fake instance whose encoder is the
// probe. Script the probe before serve().
struct direct_encode {
  encode_probe probe;
  // Members are initialised in order of declaration, so `probe` has to stay above this line: its
  // address is taken here.
  qjxl_instance instance = fake_instance(&probe);
  qjxl_request request;

  direct_encode(int32_t width, int32_t height, int32_t is_jpeg, double quality = 0.9) {
    bytes_request(&request, &probe, width, height, is_jpeg, quality);
  }
  // A copy would keep the address of the original's probe in both the instance and the request's
  // bytes, and record into the wrong object.
  direct_encode(const direct_encode&) = delete;
  direct_encode& operator=(const direct_encode&) = delete;

  served serve() { return serve_captured(&request, &instance); }
};

// Serves a decode (into one pixel) or basic-info request whose decoder raises
// `kind` with `message`.
served serve_raising(int32_t type, raise kind, const std::string& message = "decoder exploded") {
  // Left uninitialised on purpose of use: its address serves as an instance handle and its value
  // is not read.
  int instance_marker;
  decode_probe probe;
  probe.raises = kind;
  probe.message = message;
  uint8_t pixels[4];
  qjxl_image_out out{pixels, 1, 1};
  JxlBasicInfo info{};
  qjxl_request request;
  request.type = type;
  request.data = as_data(&probe);
  // Sets just the target that the type uses and leaves the other at its default, as a decode has
  // no info record and an info request has no pixels.
  if (type == kQjxlRequestInfo) {
    request.info = &info;
  } else {
    request.out = &out;
  }
  return serve_captured(&request, &instance_marker);
}

// A blocking 1 x 1 encode whose bytes loader is the probe.
double encode_1x1(void* worker, encode_probe* probe, bytes& output) {
  // The buffer for 1 x 1 is 3 bytes, so `content` may hold at most 3 bytes. The call blocks until
  // the worker hands the request back, which makes it fine for `probe` to live on the caller's
  // stack.
  return qjxl_worker_encode_image(worker, probe_bytes_loader, pointer_bytes(probe), 1, 1, output,
                                  nullptr, 0, 0);
}

// A request built by hand and pushed as the blocking calls push, so that the
// test can look at it after the hand-back.
struct manual_request {
  qjxl_request request;
  // The direct serves above need neither the lock nor the condition variable, but a worker signals
  // the hand-back through them, so they have to exist before the push.
  manual_request() {
    pthread_mutex_init(&request.lock, nullptr);
    pthread_cond_init(&request.cond, nullptr);
  }
  ~manual_request() {
    pthread_mutex_destroy(&request.lock);
    pthread_cond_destroy(&request.cond);
  }
  manual_request(const manual_request&) = delete;
  manual_request& operator=(const manual_request&) = delete;
};

// The worker's lock is released before the request's lock is taken, so the two are not held
// together. If the worker has finished by then, `done` is already set and the wait is skipped; the
// loop also covers spurious wake-ups.
void push_and_wait(void* handle, qjxl_request* request) {
  qjxl_worker* worker = as_worker(handle);
  pthread_mutex_lock(&worker->lock);
  const bool was_empty = worker->pending.empty();
  worker->pending.push_back(request);
  // A signal is sent only for the change from empty to non-empty. `was_empty` must be read before
  // push_back, otherwise it would be false each time and an idle worker would sleep on.
  if (was_empty) pthread_cond_signal(&worker->cond);
  pthread_mutex_unlock(&worker->lock);
  pthread_mutex_lock(&request->lock);
  while (request->done == 0) pthread_cond_wait(&request->cond, &request->lock);
  pthread_mutex_unlock(&request->lock);
}

// Fields are stored as given, with no carry from microseconds into seconds. A `long` for the
// seconds lets a test go past the 32-bit range where long has 64 bits.
timeval at(long seconds, long micros) {
  timeval t{};
  t.tv_sec = seconds;
  t.tv_usec = micros;
  return t;
}

// ===========================================================================
// Elapsed milliseconds
// ===========================================================================

TEST(ElapsedMs, MicrosecondsBorrowFromTheSeconds) {
  // Seconds and microseconds are converted apart and then added. First row: 1 * 1000 + (100 -
  // 999900) / 1000 = 1000 - 999 = 1. Third row: 2 * 1000 + (400000 - 500000) / 1000 = 2000 - 100 =
  // 1900.
  EXPECT_EQ(qjxl_elapsed_ms(at(10, 999900), at(11, 100)), 1);
  EXPECT_EQ(qjxl_elapsed_ms(at(10, 100), at(10, 999900)), 999);
  EXPECT_EQ(qjxl_elapsed_ms(at(10, 500000), at(12, 400000)), 1900);
}

TEST(ElapsedMs, MicrosecondDifferenceTruncatesTowardZeroOnItsOwn) {
  EXPECT_EQ(qjxl_elapsed_ms(at(10, 0), at(10, 0)), 0);
  EXPECT_EQ(qjxl_elapsed_ms(at(10, 999999), at(11, 0)), 1);     // 1000 - 999
  EXPECT_EQ(qjxl_elapsed_ms(at(10, 1500), at(10, 500)), -1);    // -1000 us
  EXPECT_EQ(qjxl_elapsed_ms(at(11, 100), at(10, 999900)), -1);  // -1000 + 999
  EXPECT_EQ(qjxl_elapsed_ms(at(5, 0), at(5, 999)), 0);
}

// In the last row the seconds cut to 32 bits are -1 and 1, whose difference is still 2, hence 2000
// ms. Callers get a signed 32-bit value, so very long spans can come out negative.
TEST(ElapsedMs, WrapsModulo2To32) {
  // 3,000,000 s is 3e9 ms: wrapped to 3e9 - 2^32.
  EXPECT_EQ(qjxl_elapsed_ms(at(0, 0), at(3000000, 0)), static_cast<int32_t>(-1294967296));
  // Seconds far from zero: only the 32-bit difference counts.
  EXPECT_EQ(qjxl_elapsed_ms(at(4294967295L, 0), at(4294967296L + 1, 0)), 2000);
}

// ===========================================================================
// Serving one request: the worker's result table
// ===========================================================================

TEST(ServeEncode, NeitherLoaderGivesMinusOneWithoutAllocation) {
  encode_probe probe;
  qjxl_instance instance = fake_instance(&probe);
  qjxl_request request;
  request.type = kQjxlRequestEncode;
  request.width = 37;
  request.height = 29;
  // Filled beforehand so that an early return can be told from an encode that ran and produced
  // nothing.
  request.output = {1, 2, 3};
  watch_arrays watch(37 * 29 * 3);
  const served s = serve_captured(&request, &instance);
  EXPECT_EQ(s.code, -1);
  EXPECT_EQ(probe.encoder_calls, 0);
  EXPECT_TRUE(s.out.empty());
  EXPECT_TRUE(s.err.empty());
  if (kArrayWatch) {
    EXPECT_EQ(watch.allocations(), 0);
  }
  EXPECT_EQ(request.output, (bytes{1, 2, 3}));  // the encode layer never ran
}

TEST(ServeEncode, LoaderRecordHoldsTheRequestsValues) {
  direct_encode e(37, 29, 0, 0.625);
  encode_probe& probe = e.probe;
  // The same 3219 bytes as the watched buffer, but held in a vector, which does not go through
  // operator new[], so the expected allocation count stays at 1.
  probe.content = bytes(37 * 29 * 3, 0x5A);
  watch_arrays watch(37 * 29 * 3);
  probe.watch = true;
  const served s = e.serve();
  EXPECT_EQ(s.code, 0);
  ASSERT_EQ(probe.loader_calls, 1);
  EXPECT_EQ(probe.loader_kind, 'b');
  EXPECT_NE(probe.on_entry.data, nullptr);
  EXPECT_EQ(probe.on_entry.width, 37);
  EXPECT_EQ(probe.on_entry.height, 29);
  EXPECT_EQ(probe.on_entry.size, 0);
  EXPECT_EQ(probe.on_entry.quality, 0.625);
  EXPECT_EQ(probe.on_entry.is_jpeg, 0);
  // The loader was handed the request's own bytes.
  EXPECT_EQ(probe.argument, &e.request.bytes);
  EXPECT_EQ(probe.bytes_seen, e.request.bytes);
  if (kArrayWatch) {
    EXPECT_EQ(watch.allocations(), 1);  // width x height x 3 bytes, once
    EXPECT_EQ(watch.releases(), 1);
  }
}

TEST(ServeEncode, PixelEncodeGetsInstanceEncoderRecordAndEmptyProfile) {
  direct_encode e(8, 6, 0);
  encode_probe& probe = e.probe;
  probe.content = fixtures::photo(8, 6);
  probe.encoder_output = {0xFF, 0x0A, 1};
  const served s = e.serve();
  EXPECT_EQ(s.code, 0);  // encode layer 1 -> 0
  ASSERT_EQ(probe.encoder_calls, 1);
  EXPECT_EQ(probe.encoder_kind, 'p');
  EXPECT_EQ(probe.runner, &runner_marker);
  // The encoder reads straight from the buffer the loader filled; a copy in between would have a
  // different address.
  EXPECT_EQ(probe.encoder_data, probe.data_left);
  EXPECT_EQ(probe.encoder_count, 8u * 6 * 3);
  EXPECT_EQ(probe.encoder_bytes, probe.content);
  EXPECT_EQ(probe.encoder_width, 8);
  EXPECT_EQ(probe.encoder_height, 6);
  EXPECT_TRUE(probe.icc_given);
  EXPECT_TRUE(probe.icc_empty);
  // The request holds a double and the encoder takes a float. 0.9 narrowed to float is 0.9f, while
  // comparing with the double 0.9 would fail.
  EXPECT_EQ(probe.encoder_quality, 0.9f);
  EXPECT_EQ(probe.encoder_target, &e.request.output);
  EXPECT_EQ(e.request.output, (bytes{0xFF, 0x0A, 1}));
  EXPECT_TRUE(s.err.empty());
  EXPECT_TRUE(s.out.empty());
}

// A failed encode is not rolled back at this level: whatever the encoder wrote stays in the
// request's output next to the -1. The buffer still has to be released once, as on success.
TEST(ServeEncode, EncoderFailureGivesMinusOneAndKeepsItsOutput) {
  direct_encode pixels(4, 4, 0);
  pixels.probe.encoder_result = 0;
  pixels.probe.encoder_output = {9, 9};
  watch_arrays watch(4 * 4 * 3);
  pixels.probe.watch = true;
  EXPECT_EQ(pixels.serve().code, -1);
  EXPECT_EQ(pixels.probe.encoder_calls, 1);
  EXPECT_EQ(pixels.request.output, (bytes{9, 9}));
  if (kArrayWatch) {
    EXPECT_EQ(watch.releases(), 1);
  }

  direct_encode jpeg(4, 4, 1);
  jpeg.probe.encoder_result = 0;
  jpeg.probe.set_size = true;
  jpeg.probe.content = {1, 2, 3};
  EXPECT_EQ(jpeg.serve().code, -1);
  EXPECT_EQ(jpeg.probe.encoder_kind, 'j');
}

// The bytes loader takes precedence. The path here leads to a second probe, so a call to the path
// loader would show up in its own count.
TEST(ServeEncode, BothLoadersSetCallsOnlyTheBytesLoader) {
  direct_encode e(4, 4, 0);
  encode_probe path_probe;
  e.request.path = pointer_path(&path_probe);
  e.request.path_loader = probe_path_loader;
  EXPECT_EQ(e.serve().code, 0);
  EXPECT_EQ(e.probe.loader_calls, 1);
  EXPECT_EQ(e.probe.loader_kind, 'b');
  EXPECT_EQ(path_probe.loader_calls, 0);
}

TEST(ServeEncode, PathLoaderGetsTheRequestPath) {
  encode_probe probe;
  qjxl_instance instance = fake_instance(&probe);
  qjxl_request request;
  request.type = kQjxlRequestEncode;
  request.path = pointer_path(&probe, "/photos/a.jpg");
  request.path_loader = probe_path_loader;
  request.width = 4;
  request.height = 4;
  EXPECT_EQ(serve_captured(&request, &instance).code, 0);
  EXPECT_EQ(probe.loader_kind, 'p');
  EXPECT_EQ(probe.argument, &request.path);
  EXPECT_EQ(probe.path_seen, request.path);
}

TEST(ServeEncode, LoaderReturningNonzeroGivesMinusOneAndReleasesTheBuffer) {
  for (const int32_t returned : {1, 3, -9}) {
    direct_encode e(37, 29, 0);
    // Any nonzero value counts as a failure, positive or negative, and the value itself is
    // dropped: 1, 3 and -9 all give -1.
    e.probe.loader_result = returned;
    e.probe.watch = true;
    watch_arrays watch(37 * 29 * 3);
    const served s = e.serve();
    EXPECT_EQ(s.code, -1) << returned;
    EXPECT_EQ(e.probe.loader_calls, 1);
    EXPECT_EQ(e.probe.encoder_calls, 0);
    EXPECT_TRUE(s.err.empty());
    if (kArrayWatch) {
      EXPECT_EQ(watch.allocations(), 1);
      EXPECT_EQ(watch.releases(), 1) << returned;
    }
  }
}

// The buffer is sized from the request, 8 * 6 * 3 = 144 bytes, but the encoder gets the sizes the
// loader left: 4 * 3 * 3 = 36 bytes. A loader may therefore shrink the image; it has no larger
// buffer to grow into.
TEST(ServeEncode, LoaderChangingSizeAndQualityReachesTheEncoder) {
  direct_encode e(8, 6, 0);
  encode_probe& probe = e.probe;
  probe.new_width = 4;
  probe.new_height = 3;
  probe.set_quality = true;
  probe.new_quality = 0.37;
  probe.content = bytes(4 * 3 * 3, 0x11);
  EXPECT_EQ(e.serve().code, 0);
  EXPECT_EQ(probe.encoder_width, 4);
  EXPECT_EQ(probe.encoder_height, 3);
  EXPECT_EQ(probe.encoder_count, 4u * 3 * 3);
  EXPECT_EQ(probe.encoder_quality, 0.37f);
  EXPECT_EQ(probe.encoder_bytes, probe.content);
}

TEST(ServeEncode, JpegRequestIsRecompressedWhateverTheLoaderLeftInIsJpeg) {
  direct_encode e(16, 16, 1);
  encode_probe& probe = e.probe;
  probe.content = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5, 0xFF, 0xD9};
  probe.set_size = true;
  probe.new_is_jpeg = 0;
  // With these values a byte count taken from the sizes would be 1 * 1 * 3 = 3. The check for the
  // 11 bytes of `content` shows that `size` is what counts for JPEG.
  probe.new_width = 1;  // width, height and quality are not used for JPEG
  probe.new_height = 1;
  probe.set_quality = true;
  probe.new_quality = 0.1;
  EXPECT_EQ(e.serve().code, 0);
  EXPECT_EQ(probe.on_entry.is_jpeg, 1);
  ASSERT_EQ(probe.encoder_calls, 1);
  EXPECT_EQ(probe.encoder_kind, 'j');
  EXPECT_EQ(probe.runner, &runner_marker);
  EXPECT_EQ(probe.encoder_data, probe.data_left);
  EXPECT_EQ(probe.encoder_count, probe.content.size());
  EXPECT_EQ(probe.encoder_bytes, probe.content);
  EXPECT_EQ(probe.encoder_target, &e.request.output);
}

TEST(ServeEncode, PixelRequestWhoseLoaderSetsIsJpegStaysPixels) {
  direct_encode e(2, 2, 0);
  // Here the opposite holds: the request says pixels, so the loader's flag and its `size` of 3 are
  // both ignored, and the count is 2 * 2 * 3 = 12.
  e.probe.new_is_jpeg = 1;
  e.probe.set_size = true;
  e.probe.content = {1, 2, 3};
  EXPECT_EQ(e.serve().code, 0);
  EXPECT_EQ(e.probe.encoder_kind, 'p');
  EXPECT_EQ(e.probe.encoder_count, 2u * 2 * 3);
}

// Types 0 and 1 are basic info and decode. Everything else falls through to the encode branch,
// negative values included, so a new request type needs its own branch ahead of it.
TEST(ServeEncode, AnyTypeBeyondOneIsAnEncode) {
  for (const int32_t type : {2, 5, -4}) {
    direct_encode e(2, 2, 0);
    e.request.type = type;
    EXPECT_EQ(e.serve().code, 0) << type;
    EXPECT_EQ(e.probe.loader_calls, 1) << type;
    EXPECT_EQ(e.probe.encoder_calls, 1) << type;
  }
}

TEST(ServeEncode, LoaderSwappingInItsOwnBufferHasThatOneReleased) {
  direct_encode e(2, 2, 0);
  encode_probe& probe = e.probe;
  probe.swap_buffer = true;
  probe.content = bytes(2 * 2 * 3, 0x42);
  // No allocation size is of interest, so zero leaves the counting of new[] off. The object is
  // still needed to reset the release count and to clear the watch afterwards.
  watch_arrays watch(0);
  probe.watch = true;
  EXPECT_EQ(e.serve().code, 0);
  EXPECT_NE(probe.data_left, probe.on_entry.data);
  EXPECT_EQ(probe.encoder_data, probe.data_left);
  EXPECT_EQ(probe.encoder_bytes, probe.content);
  if (kArrayWatch) {
    EXPECT_EQ(watch.releases(), 1);
  }
}

// The one line an allocation failure writes: its description and a newline.
bool is_allocation_line(const std::string& err) {
  return err == std::string(std::bad_alloc().what()) + "\n" ||
         err == std::string(std::bad_array_new_length().what()) + "\n";
}

TEST(ServeEncode, SizesThatDoNotFitAreRefusedWithSevenBeforeTheLoader) {
  const std::pair<int32_t, int32_t> sizes[] = {
      {-4, 5},          // negative product
      {5, -4},          //
      {-1, 1},          //
      {65536, 65536},   // 2^32: wraps to 0 in 32 bits
      {50000, 50000},   // 2.5e9
      {1, 715827883},   // x 3 is 2^31 + 1
      {46341, 46341},   // product just over 2^31
      {2147483647, 2},  //
  };
  // The product is checked before memory is requested, so none of these rows needs a huge
  // allocation. A check in 32 bits would not do: 65536 x 65536 would come out as 0 and pass as a
  // tiny image.
  for (const auto& [width, height] : sizes) {
    direct_encode e(width, height, 0);
    const served s = e.serve();
    EXPECT_EQ(s.code, 7) << width << " x " << height;
    EXPECT_TRUE(is_allocation_line(s.err)) << width << " x " << height << ": " << s.err;
    EXPECT_TRUE(s.out.empty());
    EXPECT_EQ(e.probe.loader_calls, 0) << width << " x " << height;
    EXPECT_EQ(e.probe.encoder_calls, 0);
  }
}

// An exception in the loader or the encoder: an allocation failure gives 7
// and its description, anything else -2 and a fixed line. Either way the
// buffer handed to the loader is released.
struct thrown_case {
  const char* name;
  raise kind;
  bool in_encoder;
  // Selects the encoder that runs, and so matters to the rows whose exception comes from an
  // encoder.
  int32_t is_jpeg;
  int32_t code;
  // Compared as a whole, so an extra line or a missing newline fails the row.
  std::string line;  // the whole of standard error
};

void PrintTo(const thrown_case& c, std::ostream* os) {
  *os << (c.in_encoder ? (c.is_jpeg ? "JPEG encoder" : "pixel encoder") : "loader")
      << " throws, code " << c.code;
}

class ServeEncodeThrow : public testing::TestWithParam<thrown_case> {};

TEST_P(ServeEncodeThrow, GivesItsCodeAndLineAndReleasesTheBuffer) {
  const thrown_case& c = GetParam();
  direct_encode e(37, 29, c.is_jpeg);
  (c.in_encoder ? e.probe.encoder_raises : e.probe.loader_raises) = c.kind;
  // This covers encoder failures as well: the loader runs first and arms the watch, and the
  // encoder throws while the buffer is still held.
  e.probe.watch = true;
  watch_arrays watch(37 * 29 * 3);
  const served s = e.serve();
  EXPECT_EQ(s.code, c.code);
  EXPECT_EQ(s.err, c.line);
  EXPECT_TRUE(s.out.empty());
  if (!c.in_encoder) {
    EXPECT_EQ(e.probe.encoder_calls, 0);
  }
  if (kArrayWatch) {
    EXPECT_EQ(watch.releases(), 1);
  }
}

// The text of std::bad_alloc belongs to the standard library in use, so the expected line is built
// from it. A literal would tie the test to one library.
const std::string kBadAllocLine = std::string(std::bad_alloc().what()) + "\n";
const std::string kCustomBadAllocLine = "loader ran out of memory\n";
const std::string kUnknownLine = "Unknown exception while encoding\n";

INSTANTIATE_TEST_SUITE_P(
    Kinds, ServeEncodeThrow,
    testing::Values(
        thrown_case{"loader_bad_alloc", raise::bad_alloc, false, 0, 7, kBadAllocLine},
        thrown_case{"loader_custom_bad_alloc", raise::custom_bad_alloc, false, 0, 7,
                    kCustomBadAllocLine},
        thrown_case{"pixel_encoder_custom_bad_alloc", raise::custom_bad_alloc, true, 0, 7,
                    kCustomBadAllocLine},
        thrown_case{"jpeg_encoder_custom_bad_alloc", raise::custom_bad_alloc, true, 1, 7,
                    kCustomBadAllocLine},
        thrown_case{"loader_runtime_error", raise::runtime_error, false, 0, -2, kUnknownLine},
        thrown_case{"encoder_runtime_error", raise::runtime_error, true, 0, -2, kUnknownLine},
        thrown_case{"loader_integer", raise::integer, false, 0, -2, kUnknownLine},
        thrown_case{"encoder_integer", raise::integer, true, 0, -2, kUnknownLine},
        thrown_case{"loader_plain_struct", raise::plain_struct, false, 0, -2, kUnknownLine},
        thrown_case{"encoder_plain_struct", raise::plain_struct, true, 0, -2, kUnknownLine}),
    [](const testing::TestParamInfo<thrown_case>& info) { return std::string(info.param.name); });

TEST(ServeDecode, CodesAreStoredUnchangedAndArgumentsPassedThrough) {
  int instance_marker;
  decode_probe info_probe;
  info_probe.result = 4;
  info_probe.xsize = 321;
  JxlBasicInfo info{};
  qjxl_request info_request;
  info_request.type = kQjxlRequestInfo;
  info_request.data = as_data(&info_probe);
  info_request.size = 12345;
  info_request.info = &info;
  const served s = serve_captured(&info_request, &instance_marker);
  EXPECT_EQ(s.code, 4);
  EXPECT_EQ(info_probe.instance, &instance_marker);
  EXPECT_EQ(info_probe.size, 12345u);
  EXPECT_EQ(info_probe.info, &info);
  EXPECT_EQ(info.xsize, 321u);
  EXPECT_TRUE(s.out.empty());
  EXPECT_TRUE(s.err.empty());

  // Positive, zero and negative codes all pass through, unlike encodes, where the serve maps the
  // result of the layer below.
  for (const int32_t code : {0, 2, 5, 6, -1, -17}) {
    decode_probe probe;
    probe.result = code;
    uint8_t pixels[16];
    qjxl_image_out out{pixels, 2, 2};
    qjxl_request request;
    request.type = kQjxlRequestDecode;
    request.data = as_data(&probe);
    request.size = 99;
    request.out = &out;
    EXPECT_EQ(serve_captured(&request, &instance_marker).code, code);
    EXPECT_EQ(probe.instance, &instance_marker);
    EXPECT_EQ(probe.size, 99u);
    EXPECT_EQ(probe.buffer, pixels);
    EXPECT_EQ(probe.width, 2);
    EXPECT_EQ(probe.height, 2);
    EXPECT_EQ(probe.icc_data_target, &request.icc_data);
    EXPECT_EQ(probe.icc_original_target, &request.icc_original);
  }
}

// Decodes treat exceptions differently from encodes: an allocation failure has no code of its own
// here, and the line goes to standard output with the request's type in it. The three rows cover
// both types and a bad_alloc.
TEST(ServeDecode, StandardExceptionGivesMinusOneAndOneLineOnStandardOutput) {
  struct row {
    int32_t type;
    raise kind;
    std::string message;
    std::string line;
  };
  const row rows[] = {
      {kQjxlRequestDecode, raise::runtime_error, "decoder exploded",
       "Worker request: 1, exeception: decoder exploded\n"},
      {kQjxlRequestInfo, raise::runtime_error, "no basic info",
       "Worker request: 0, exeception: no basic info\n"},
      {kQjxlRequestDecode, raise::bad_alloc, "",
       std::string("Worker request: 1, exeception: ") + std::bad_alloc().what() + "\n"},
  };
  for (const row& r : rows) {
    const served s = serve_raising(r.type, r.kind, r.message);
    EXPECT_EQ(s.code, -1) << r.line;
    EXPECT_EQ(s.out, r.line);
    EXPECT_TRUE(s.err.empty()) << r.line;
  }
}

// The wording for something without a what() is not fixed by this test. It checks the form
// instead: the known prefix, some text after it, one newline at the end, and the same line for
// both kinds.
TEST(ServeDecode, NonStandardExceptionGivesMinusOneAndTheSameFixedLine) {
  std::string lines[2];
  int i = 0;
  for (const raise kind : {raise::integer, raise::plain_struct}) {
    const served s = serve_raising(kQjxlRequestDecode, kind);
    EXPECT_EQ(s.code, -1);
    EXPECT_TRUE(s.err.empty());
    lines[i++] = s.out;
  }
  const std::string prefix = "Worker request: 1, exeception: ";
  // An assertion rather than an expectation, because back() and the searches below need a
  // non-empty string. The extra 1 stands for the newline, so a line with an empty description
  // fails.
  ASSERT_GT(lines[0].size(), prefix.size() + 1);
  EXPECT_EQ(lines[0].compare(0, prefix.size(), prefix), 0) << lines[0];
  EXPECT_EQ(lines[0].back(), '\n');
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);  // one line
  EXPECT_EQ(lines[1], lines[0]);                        // a fixed description

  const served s = serve_raising(kQjxlRequestInfo, raise::integer);
  EXPECT_EQ(s.code, -1);
  // 31 is the length of the prefix up to and including the space after the colon. The 0 is the
  // type of a basic-info request.
  EXPECT_EQ(s.out.compare(0, 31, "Worker request: 0, exeception: "), 0) << s.out;
}

// ===========================================================================
// The worker thread
// ===========================================================================

TEST(WorkerThread, HandBackClearsDataAndSizeWhateverTheType) {
  worker_ptr worker(qjxl_worker_create_with(1, 0, echo_services()));
  ASSERT_NE(worker, nullptr);

  decode_probe info_probe;
  info_probe.result = 3;
  JxlBasicInfo info{};
  manual_request info_request;
  info_request.request.type = kQjxlRequestInfo;
  info_request.request.data = as_data(&info_probe);
  info_request.request.size = 40;
  info_request.request.info = &info;
  push_and_wait(worker.get(), &info_request.request);
  EXPECT_EQ(info_request.request.done, 1);
  EXPECT_EQ(info_request.request.result, 3);
  EXPECT_EQ(info_request.request.data, nullptr);
  EXPECT_EQ(info_request.request.size, 0u);
  // The probe noted the size while it was serving, so 40 did reach the decoder and was cleared
  // afterwards, at the hand-back.
  EXPECT_EQ(info_probe.size, 40u);

  decode_probe decode_probe_;
  uint8_t pixels[4];
  qjxl_image_out out{pixels, 1, 1};
  manual_request decode_request;
  decode_request.request.type = kQjxlRequestDecode;
  decode_request.request.data = as_data(&decode_probe_);
  decode_request.request.size = 41;
  decode_request.request.out = &out;
  push_and_wait(worker.get(), &decode_request.request);
  EXPECT_EQ(decode_request.request.result, 0);
  EXPECT_EQ(decode_request.request.data, nullptr);
  EXPECT_EQ(decode_request.request.size, 0u);

  // Not a probe address, which is fine here: without a loader the encode branch stops at -1 and
  // nothing looks at these bytes.
  static const uint8_t some_bytes[3] = {1, 2, 3};
  for (const int32_t type : {2, 5}) {
    manual_request encode_request;
    encode_request.request.type = type;  // neither loader: -1
    encode_request.request.data = some_bytes;
    encode_request.request.size = 3;
    push_and_wait(worker.get(), &encode_request.request);
    EXPECT_EQ(encode_request.request.result, -1);
    EXPECT_EQ(encode_request.request.data, nullptr);
    EXPECT_EQ(encode_request.request.size, 0u);
  }
}

// The rows pair thread counts with modes: one thread means no pools, more than one means pools,
// and mode 1 means no encoder and so no encoder pool either. Row {3, 1} is the one with a decoder
// pool but no encoder pool.
TEST(WorkerThread, CreatesOneInstanceFromThreadsAndModeAndServesOnItsOwnThread) {
  struct row {
    int32_t threads;
    int32_t mode;
    bool encoder;
    bool runners;
  };
  for (const row r : {row{2, 0, true, true}, row{1, 0, true, false}, row{3, 1, false, true},
                      row{1, 1, false, false}}) {
    // A real instance with the probe decoders: its fields can be inspected while no real decoding
    // takes place.
    qjxl_services services = echo_services(qjxl_create_instance);
    worker_ptr worker(qjxl_worker_create_with(r.threads, r.mode, services));
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(as_worker(worker.get())->threads, r.threads);
    EXPECT_EQ(as_worker(worker.get())->mode, r.mode);
    decode_probe first;
    decode_probe second;
    JxlBasicInfo info{};
    EXPECT_EQ(code_of(qjxl_worker_decode_info(worker.get(), as_data(&first), 1, &info)), 0);
    EXPECT_EQ(code_of(qjxl_worker_decode_info(worker.get(), as_data(&second), 1, &info)), 0);
    ASSERT_NE(first.instance, nullptr);
    EXPECT_EQ(first.instance, second.instance);  // made once, reused
    // Reading the worker's instance from this thread is possible because the worker is idle
    // between the calls and lives until worker_ptr goes out of scope.
    const auto* instance = static_cast<const qjxl_instance*>(first.instance);
    EXPECT_NE(instance->decoder, nullptr);
    EXPECT_EQ(instance->encoder != nullptr, r.encoder);
    EXPECT_EQ(instance->decoder_runner != nullptr, r.runners);
    EXPECT_EQ(instance->encoder_runner != nullptr, r.runners && r.encoder);
    EXPECT_EQ(first.thread, second.thread);
    EXPECT_NE(first.thread, std::this_thread::get_id());

    if (r.encoder) {  // loaders run on the worker's thread too
      encode_probe probe;
      bytes output;
      EXPECT_EQ(code_of(encode_1x1(worker.get(), &probe, output)), 0);
      EXPECT_EQ(probe.loader_thread, first.thread);
    }
  }
}

TEST(WorkerThread, RequestsPushedWhileBusyAreServedNewestFirst) {
  worker_ptr worker(qjxl_worker_create_with(1, 0, echo_services()));
  ASSERT_NE(worker, nullptr);
  order_log log;
  latch hold;
  encode_probe probes[4];
  double results[4] = {};
  bytes outputs[4];
  for (int i = 0; i < 4; ++i) {
    probes[i].id = i;
    probes[i].log = &log;
    probes[i].content = bytes(3, static_cast<uint8_t>(10 + i));
    outputs[i] = {0xEE};
  }
  // Only the first loader waits. The other three run through as soon as the worker gets to them,
  // so the log shows the order in which they were popped.
  probes[0].hold = &hold;
  double call_ms[4] = {};  // each caller's own wall time, push to return
  auto submit = [&](int i) {
    return on_thread([&, i] {
      const auto start = std::chrono::steady_clock::now();
      results[i] = encode_1x1(worker.get(), &probes[i], outputs[i]);
      call_ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                       .count();
    });
  };
  std::vector<std::future<void>> calls;
  calls.push_back(submit(0));
  hold.wait_arrived();  // the worker is busy in the first loader
  for (int i = 1; i < 4; ++i) {
    calls.push_back(submit(i));
    // Waiting for each push before starting the next thread fixes the stack order as 1, 2, 3.
    // Without it the scheduler would decide, and the expected order could not be known.
    wait_until([&] { return pending_count(worker.get()) == static_cast<size_t>(i); }, "a push");
  }
  constexpr int kHeldMs = 300;
  std::this_thread::sleep_for(std::chrono::milliseconds(kHeldMs));
  hold.open();
  for (auto& call : calls) get_within(call, "an encode call");

  // Request 0 was already in service. After that the stack is popped from the back: 3, then 2,
  // then 1.
  EXPECT_EQ(log.ids(), (std::vector<int>{0, 3, 2, 1}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(code_of(results[i]), 0) << i;
    bytes expected{'P'};
    expected.insert(expected.end(), 3, static_cast<uint8_t>(10 + i));
    EXPECT_EQ(outputs[i], expected) << i;  // each caller gets its own output
  }
  // The time covers the serving only. The held one was served through the
  // whole sleep, and for no longer than its caller waited. The others sat on
  // the stack through the sleep before their service began, so their time
  // leaves out at least that much of their callers' wait, however slowly
  // the machine ran. (1 ms of slack for the truncated microseconds, 1 ms for
  // the two clocks.)
  EXPECT_GE(ms_of(results[0]), kHeldMs - 1);
  // The upper bound is the caller's own measurement, so a slow machine lengthens both sides alike.
  // A fixed limit would fail under load.
  EXPECT_LE(ms_of(results[0]), call_ms[0] + 2);
  for (int i = 1; i < 4; ++i) {
    EXPECT_LE(ms_of(results[i]), call_ms[i] - kHeldMs + 2)
        << i << ": the time includes the wait on the stack";
  }
}

TEST(WorkerThread, ElapsedTimeCoversTheLoader) {
  worker_ptr worker(qjxl_worker_create_with(1, 0, echo_services()));
  latch hold;
  encode_probe probe;
  // Holding the loader stretches the serving itself, with nothing else on the stack, so the sleep
  // must show up in the reported time.
  probe.hold = &hold;
  bytes output;
  double call_ms = 0;
  auto call = on_thread([&] {
    const auto start = std::chrono::steady_clock::now();
    const double result = encode_1x1(worker.get(), &probe, output);
    call_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
    return result;
  });
  hold.wait_arrived();
  constexpr int kHeldMs = 120;
  std::this_thread::sleep_for(std::chrono::milliseconds(kHeldMs));
  hold.open();
  const double result = get_within(call, "the encode call");
  EXPECT_EQ(code_of(result), 0);
  // At least the sleep (a sleep may overrun, never fall short) and at most
  // the caller's own wait, whatever the load; 1 ms of slack each for the
  // truncated microseconds and for the two clocks.
  EXPECT_GE(ms_of(result), kHeldMs - 1);
  EXPECT_LE(ms_of(result), call_ms + 2);
}

// Eight threads with 25 rounds each send 200 encodes and 200 decodes through one worker. The
// contents carry the caller's and the round's numbers, so a result handed to the wrong caller, or
// kept from an earlier round, is noticed.
TEST(WorkerThread, ManyCallersOnOneWorkerEachGetTheirOwnResult) {
  worker_ptr worker(qjxl_worker_create_with(1, 0, echo_services()));
  constexpr int kCallers = 8;
  constexpr int kRounds = 25;
  std::vector<std::future<bool>> calls;
  for (int c = 0; c < kCallers; ++c) {
    calls.push_back(on_thread([&worker, c] {
      bool ok = true;
      for (int round = 0; round < kRounds; ++round) {
        encode_probe probe;
        // Three bytes, exactly the buffer of a 1 x 1 request.
        probe.content = {static_cast<uint8_t>(c), static_cast<uint8_t>(round), 7};
        bytes output;
        const double result = encode_1x1(worker.get(), &probe, output);
        ok = ok && code_of(result) == 0 &&
             output == bytes{'P', static_cast<uint8_t>(c), static_cast<uint8_t>(round), 7};
        decode_probe decode;
        // Codes 0 to 7 name the caller. They pass through unchanged, so a nonzero code is no
        // failure here.
        decode.result = c;
        decode.set_profiles = true;
        decode.icc_data = {static_cast<uint8_t>(round)};
        decode.icc_original = {static_cast<uint8_t>(c)};
        uint8_t pixels[4];
        qjxl_image_out out{pixels, 1, 1};
        bytes icc_data;
        bytes icc_original;
        const double decoded =
            qjxl_worker_decode_image(worker.get(), as_data(&decode), 1, &out, icc_data,
                                     icc_original);
        ok = ok && code_of(decoded) == c && icc_data == decode.icc_data &&
             icc_original == decode.icc_original;
      }
      return ok;
    }));
  }
  // The checks happen on the caller threads but are reported as a bool and asserted here, on the
  // test's own thread.
  for (auto& call : calls) EXPECT_TRUE(get_within(call, "a caller"));
}

// ===========================================================================
// The blocking calls
// ===========================================================================

TEST(BlockingCalls, EncodeRequestsCarryCopiesAndTheirQuality) {
  worker_ptr worker(qjxl_worker_create_with(1, 0, echo_services()));
  {
    encode_probe probe;
    const bytes input = pointer_bytes(&probe, {1, 2, 3});
    // Longer than one byte and of a value the echo does not produce, so output that was appended
    // instead of replaced would have the wrong length.
    bytes output{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    int user;
    // The last argument, 12345, must have no effect in this overload. If it were used as the
    // quality, the check on on_entry.quality would fail.
    const double result = qjxl_worker_encode_image(worker.get(), probe_bytes_loader, input, 3,
                                                   2, output, &user, 0, 12345);
    EXPECT_EQ(code_of(result), 0);
    EXPECT_EQ(probe.loader_kind, 'b');
    EXPECT_NE(probe.argument, &input);  // the request's copy
    EXPECT_EQ(probe.bytes_seen, input);
    EXPECT_EQ(probe.on_entry.width, 3);
    EXPECT_EQ(probe.on_entry.height, 2);
    EXPECT_EQ(probe.on_entry.quality, 0.9);  // the bytes overload always carries 0.9
    EXPECT_EQ(probe.on_entry.is_jpeg, 0);
    EXPECT_EQ(probe.on_entry.size, 0);
    // 1 letter plus 3 * 2 * 3 = 18 pixel bytes makes 19. The buffer was not filled by this loader,
    // so only the first byte has a known value.
    ASSERT_EQ(output.size(), 1u + 3 * 2 * 3);  // replaced, not appended to
    EXPECT_EQ(output[0], 'P');
  }
  {
    encode_probe probe;
    probe.set_size = true;
    probe.content = {0xFF, 0xD8, 0xFF, 0xD9};
    const std::string path = pointer_path(&probe, "/some/file.jpg");
    bytes output{5};
    const double result = qjxl_worker_encode_image(worker.get(), probe_path_loader, path, 4, 4,
                                                   output, nullptr, 1, 0.55);
    EXPECT_EQ(code_of(result), 0);
    EXPECT_EQ(probe.loader_kind, 'p');
    EXPECT_NE(probe.argument, &path);
    EXPECT_EQ(probe.path_seen, path);
    EXPECT_EQ(probe.on_entry.quality, 0.55);
    EXPECT_EQ(probe.on_entry.is_jpeg, 1);
    EXPECT_EQ(output, (bytes{'J', 0xFF, 0xD8, 0xFF, 0xD9}));
  }
}

TEST(BlockingCalls, NullLoaderGivesMinusOneAndEmptiesTheOutput) {
  worker_ptr worker(qjxl_worker_create_with(1, 0, echo_services()));
  bytes output{1, 2, 3};
  const double by_bytes = qjxl_worker_encode_image(worker.get(), qjxl_bytes_loader{nullptr},
                                                   bytes{1, 2}, 4, 4, output, nullptr, 0, 0);
  // The request does reach the worker, which answers -1 because it has no loader to run. That is a
  // different answer from -3, which means that no worker served it.
  EXPECT_EQ(code_of(by_bytes), -1);
  EXPECT_TRUE(output.empty());
  output = {1, 2, 3};
  const double by_path = qjxl_worker_encode_image(worker.get(), qjxl_path_loader{nullptr},
                                                  std::string("x"), 4, 4, output, nullptr, 0, 0.9);
  EXPECT_EQ(code_of(by_path), -1);
  EXPECT_TRUE(output.empty());
}

// The caller's array is replaced on failure too, so stale bytes from an earlier call cannot be
// mistaken for a result. Callers who need the old content must copy it first.
TEST(BlockingCalls, LoaderFailureEmptiesTheOutput) {
  worker_ptr worker(qjxl_worker_create_with(1, 0, echo_services()));
  encode_probe probe;
  probe.loader_result = 2;
  bytes output{1, 2, 3};
  EXPECT_EQ(code_of(qjxl_worker_encode_image(worker.get(), probe_bytes_loader,
                                             pointer_bytes(&probe), 4, 4, output, nullptr, 0, 0)),
            -1);
  EXPECT_TRUE(output.empty());
}

// Three cases: the decoder delivers both profiles, returns early without them, or throws. The
// caller's arrays start longer, shorter or simply filled, and in no case may an old byte survive.
TEST(BlockingCalls, DecodeReplacesBothProfilesWhateverTheyHeld) {
  worker_ptr worker(qjxl_worker_create_with(1, 0, echo_services()));
  uint8_t pixels[4 * 6];
  qjxl_image_out out{pixels, 3, 2};
  {
    decode_probe probe;
    probe.set_profiles = true;
    probe.icc_data = {1, 2, 3};
    probe.icc_original = {4, 5, 6, 7};
    bytes icc_data(100, 0xEE);
    bytes icc_original(3, 0xEE);
    const double result =
        qjxl_worker_decode_image(worker.get(), as_data(&probe), 77, &out, icc_data, icc_original);
    EXPECT_EQ(code_of(result), 0);
    EXPECT_EQ(icc_data, probe.icc_data);
    EXPECT_EQ(icc_original, probe.icc_original);
    EXPECT_EQ(probe.buffer, pixels);
    EXPECT_EQ(probe.width, 3);
    EXPECT_EQ(probe.height, 2);
    EXPECT_EQ(probe.size, 77u);
  }
  {
    decode_probe probe;  // stops before the colour encoding
    probe.result = 3;
    bytes icc_data{9, 9};
    bytes icc_original{9, 9, 9};
    const double result =
        qjxl_worker_decode_image(worker.get(), as_data(&probe), 5, &out, icc_data, icc_original);
    EXPECT_EQ(code_of(result), 3);
    EXPECT_TRUE(icc_data.empty());
    EXPECT_TRUE(icc_original.empty());
  }
  {
    decode_probe probe;  // an exception also hands back the profiles as they got
    probe.raises = raise::runtime_error;
    bytes icc_data{9, 9};
    bytes icc_original{9, 9, 9};
    testing::internal::CaptureStdout();
    const double result =
        qjxl_worker_decode_image(worker.get(), as_data(&probe), 5, &out, icc_data, icc_original);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code_of(result), -1);
    EXPECT_EQ(line, "Worker request: 1, exeception: decoder exploded\n");
    EXPECT_TRUE(icc_data.empty());
    EXPECT_TRUE(icc_original.empty());
  }
}

// Passing one array for both profiles is allowed. The original profile is stored last and wins:
// the array ends as {4, 5, 6, 7}.
TEST(BlockingCalls, SameArrayAsBothProfilesEndsWithTheOriginalProfile) {
  worker_ptr worker(qjxl_worker_create_with(1, 0, echo_services()));
  decode_probe probe;
  probe.set_profiles = true;
  probe.icc_data = {1, 2, 3};
  probe.icc_original = {4, 5, 6, 7};
  uint8_t pixels[4];
  qjxl_image_out out{pixels, 1, 1};
  bytes both{0xEE};
  EXPECT_EQ(code_of(qjxl_worker_decode_image(worker.get(), as_data(&probe), 1, &out, both, both)),
            0);
  EXPECT_EQ(both, probe.icc_original);
}

TEST(BlockingCalls, BasicInfoFillsOnlyTheRecord) {
  // Mode 1 makes an instance without an encoder, which is enough for reading the basic info.
  worker_ptr worker(qjxl_worker_create_with(1, 1, echo_services()));
  decode_probe probe;
  probe.xsize = 640;
  probe.result = 0;
  JxlBasicInfo info{};
  const double result = qjxl_worker_decode_info(worker.get(), as_data(&probe), 300, &info);
  EXPECT_EQ(code_of(result), 0);
  EXPECT_EQ(info.xsize, 640u);
  EXPECT_EQ(probe.info, &info);
  EXPECT_EQ(probe.size, 300u);
}

// Every blocking call on `worker` answers -3 at once, without running the
// decoder or a loader, and empties what it would have filled.
void expect_every_call_answers_no_worker(void* worker) {
  decode_probe probe;
  JxlBasicInfo info{};
  const double info_result = qjxl_worker_decode_info(worker, as_data(&probe), 1, &info);
  EXPECT_EQ(code_of(info_result), kQjxlNoWorker);
  // Nothing was served, so the time part is exactly zero rather than a small measured value.
  EXPECT_EQ(ms_of(info_result), 0);

  uint8_t pixels[4];
  qjxl_image_out out{pixels, 1, 1};
  bytes icc_data{1};
  bytes icc_original{2};
  EXPECT_EQ(code_of(qjxl_worker_decode_image(worker, as_data(&probe), 1, &out, icc_data,
                                             icc_original)),
            kQjxlNoWorker);
  EXPECT_TRUE(icc_data.empty());
  EXPECT_TRUE(icc_original.empty());
  // Both the info call and the decode call used this one probe, so a zero here covers the two of
  // them.
  EXPECT_EQ(probe.calls, 0);

  encode_probe encode;
  bytes output{1, 2};
  EXPECT_EQ(code_of(encode_1x1(worker, &encode, output)), kQjxlNoWorker);
  EXPECT_TRUE(output.empty());
  output = {1, 2};
  EXPECT_EQ(code_of(qjxl_worker_encode_image(worker, probe_path_loader, pointer_path(&encode), 1,
                                             1, output, nullptr, 0, 0.9)),
            kQjxlNoWorker);
  EXPECT_TRUE(output.empty());
  EXPECT_EQ(encode.loader_calls, 0);
}

TEST(BlockingCalls, NullWorkerHandleReturnsMinusThreeAtOnce) {
  expect_every_call_answers_no_worker(nullptr);
}

// ===========================================================================
// Life cycle: create and destroy
// ===========================================================================

TEST(WorkerLifeCycle, DestroyRightAfterCreate) {
  // Creating and destroying back to back lets shut-down meet the thread at different points of its
  // start: before the instance, while making it, or already waiting. The repetition gives the
  // scheduler a chance at each, in both modes.
  for (int i = 0; i < 30; ++i) {
    void* worker = qjxl_worker_create_with(1, i % 2, echo_services());
    ASSERT_NE(worker, nullptr);
    qjxl_worker_destroy(worker);
  }
  for (const int32_t mode : {0, 1}) {
    void* worker = qjxl_worker_create(2, mode);  // the real codec instance
    ASSERT_NE(worker, nullptr);
    qjxl_worker_destroy(worker);
  }
}

TEST(WorkerLifeCycle, DestroyOnAnIdleWorker) {
  void* worker = qjxl_worker_create_with(1, 0, echo_services());
  decode_probe probe;
  JxlBasicInfo info{};
  EXPECT_EQ(code_of(qjxl_worker_decode_info(worker, as_data(&probe), 1, &info)), 0);
  std::this_thread::sleep_for(20ms);  // the thread is back waiting on its condition
  // Destroy runs on another thread so that a lost wake-up ends in the time limit of get_within
  // instead of blocking the test for good.
  auto destroy = on_thread([worker] { qjxl_worker_destroy(worker); });
  get_within(destroy, "destroy of an idle worker");
}

// Two requests meet the shut-down: one in service, which is finished and gets its result, and one
// on the stack, which is answered with -3 without its loader being called. Destroy must wait for
// the first and release the caller of the second.
TEST(WorkerLifeCycle, DestroyOnAServingWorkerReturnsAfterTheHandBack) {
  void* worker = qjxl_worker_create_with(1, 0, echo_services());
  latch hold;
  encode_probe serving;
  serving.hold = &hold;
  serving.content = {1, 2, 3};
  encode_probe waiting;
  waiting.content = {4, 5, 6};
  bytes serving_output{9};
  bytes waiting_output{9};
  auto serving_call = on_thread([&] { return encode_1x1(worker, &serving, serving_output); });
  hold.wait_arrived();
  auto waiting_call = on_thread([&] { return encode_1x1(worker, &waiting, waiting_output); });
  wait_until([&] { return pending_count(worker) == 1; }, "the second push");

  auto destroy = on_thread([worker] { qjxl_worker_destroy(worker); });
  // Destroy cannot free the record before its join, and the join waits for
  // the held loader, so the record may be read until the latch opens.
  wait_until([&] { return !as_worker(worker)->running.load(); }, "destroy to stop the worker");
  // Gives a destroy that failed to wait the time to return, so that the check below can catch it.
  // A correct one cannot be ready, because the latch is still closed.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(is_ready(destroy));
  EXPECT_FALSE(is_ready(serving_call));
  hold.open();
  get_within(destroy, "destroy of a serving worker");

  const double served_result = get_within(serving_call, "the request in service");
  EXPECT_EQ(code_of(served_result), 0);
  EXPECT_EQ(serving_output, (bytes{'P', 1, 2, 3}));
  // The handle is gone by now, but the caller still gets its answer; no caller may be left waiting
  // on its request after destroy.
  const double left_result = get_within(waiting_call, "the pending request");
  EXPECT_EQ(code_of(left_result), kQjxlNoWorker);
  EXPECT_EQ(ms_of(left_result), 0);
  EXPECT_TRUE(waiting_output.empty());
  EXPECT_EQ(waiting.loader_calls, 0);
}

// Once the worker's thread waits at the gate to make its instance, pushes a
// 1 x 1 encode from another thread and returns when it is pending.
std::future<double> push_during_start_up(void* worker, encode_probe* probe, bytes& output) {
  // The gate must have been closed before the worker was created. With the thread held there
  // nothing can be popped, so the count of 1 below stays true until the gate opens.
  wait_gate_entered();
  auto call = on_thread([worker, probe, &output] { return encode_1x1(worker, probe, output); });
  wait_until([worker] { return pending_count(worker) == 1; }, "the early push");
  return call;
}

TEST(WorkerLifeCycle, DestroyBeforeTheInstanceExistsStopsTheThreadBeforeItServes) {
  close_gate();
  void* worker = qjxl_worker_create_with(1, 0, echo_services(gated_instance));
  ASSERT_NE(worker, nullptr);
  encode_probe early;
  bytes output{9};
  auto early_call = push_during_start_up(worker, &early, output);
  auto destroy = on_thread([worker] { qjxl_worker_destroy(worker); });
  // The gate may open only after the worker was told to stop. Opened earlier, the thread could get
  // its instance and serve the request before it noticed.
  wait_until([&] { return !as_worker(worker)->running.load(); }, "destroy to stop the worker");
  open_gate();
  get_within(destroy, "destroy during start-up");
  const double result = get_within(early_call, "the early request");
  EXPECT_EQ(code_of(result), kQjxlNoWorker);
  EXPECT_EQ(early.loader_calls, 0);  // the stopped thread never served
  EXPECT_TRUE(output.empty());
}

TEST(WorkerLifeCycle, RequestPushedDuringStartUpIsServedOnceTheInstanceExists) {
  close_gate();
  worker_ptr worker(qjxl_worker_create_with(1, 0, echo_services(gated_instance)));
  encode_probe early;
  early.content = {8, 8, 8};
  bytes output;
  // The push comes before the thread first waits for work, so its signal finds nobody waiting. The
  // request is served only if the thread looks at the stack before it sleeps.
  auto early_call = push_during_start_up(worker.get(), &early, output);
  open_gate();
  EXPECT_EQ(code_of(get_within(early_call, "the early request")), 0);
  EXPECT_EQ(output, (bytes{'P', 8, 8, 8}));
}

// Creation still returns a handle, since the instance is made later on the worker's thread. The
// failure shows up in the `failed` flag, one line on standard error and -3 for every later call,
// and the handle must be destroyed as usual.
TEST(WorkerLifeCycle, FailedInstanceAnswersEveryRequestWithMinusThree) {
  testing::internal::CaptureStderr();
  void* worker = qjxl_worker_create_with(2, 0, echo_services(no_instance));
  ASSERT_NE(worker, nullptr);
  // The capture is read right after the flag is seen, so this relies on the worker writing its
  // line before it sets `failed`.
  wait_until([&] { return has_failed(worker); }, "the failed start");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "failed to create qjxl instance\n");

  expect_every_call_answers_no_worker(worker);

  auto destroy = on_thread([worker] { qjxl_worker_destroy(worker); });
  get_within(destroy, "destroy of a failed worker");
}

TEST(WorkerLifeCycle, RequestPushedBeforeTheInstanceFailsGetsMinusThree) {
  close_gate();
  void* worker = qjxl_worker_create_with(1, kGateFails, echo_services(gated_instance));
  encode_probe early;
  bytes output{9};
  auto early_call = push_during_start_up(worker, &early, output);
  // The thread is still held at the gate, so the capture begins before the failure line can be
  // written.
  testing::internal::CaptureStderr();
  open_gate();
  const double result = get_within(early_call, "the early request");
  // The early caller may get its answer at a slightly different moment than the flag is set, so
  // the test waits for both before it reads the captured text.
  wait_until([&] { return has_failed(worker); }, "the failed start");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to create qjxl instance\n");
  EXPECT_EQ(code_of(result), kQjxlNoWorker);
  EXPECT_EQ(early.loader_calls, 0);
  EXPECT_TRUE(output.empty());
  qjxl_worker_destroy(worker);
}

// A throw from the factory must end the same way as a null return, with the same line and the same
// answers, so callers need not tell the two apart.
TEST(WorkerLifeCycle, ThrowingInstanceCreationCountsAsAFailedStart) {
  testing::internal::CaptureStderr();
  void* worker = qjxl_worker_create_with(1, 0, echo_services(throwing_instance));
  wait_until([&] { return has_failed(worker); }, "the failed start");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to create qjxl instance\n");
  decode_probe probe;
  JxlBasicInfo info{};
  EXPECT_EQ(code_of(qjxl_worker_decode_info(worker, as_data(&probe), 1, &info)), kQjxlNoWorker);
  qjxl_worker_destroy(worker);
}

TEST(WorkerLifeCycle, DestroyRightAfterCreateOfAFailingWorker) {
  for (int i = 0; i < 10; ++i) {
    testing::internal::CaptureStderr();
    void* worker = qjxl_worker_create_with(1, 0, echo_services(no_instance));
    // No wait for `failed` is needed, because the thread has ended when destroy returns. The line
    // must appear even when destroy asks the thread to stop before it has tried to make its
    // instance.
    qjxl_worker_destroy(worker);  // the join waits for the failed thread
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to create qjxl instance\n");
  }
}

// ===========================================================================
// The real codec behind the worker (qjxl_default_services)
// ===========================================================================

int32_t copy_pixels_loader(const std::vector<uint8_t>& bytes, request_image* image) {
  // bytes: width (4 bytes), height (4 bytes), then the RGB8 pixels.
  int32_t width;
  int32_t height;
  std::memcpy(&width, bytes.data(), 4);
  std::memcpy(&height, bytes.data() + 4, 4);
  // These replace the request's sizes, so the encoder works with the image's own dimensions even
  // when the request was made larger.
  image->width = width;
  image->height = height;
  // Copies all bytes after the 8-byte header. They must fit the buffer made for the request: 32 *
  // 24 * 3 = 2304 bytes go into the 64 * 48 * 3 = 9216 of the halving test.
  std::memcpy(image->data, bytes.data() + 8, bytes.size() - 8);
  return 0;
}

// Prefixes the two sizes in the machine's own byte order, which is enough because
// copy_pixels_loader reads them back in the same process. A loader gets nothing but the bytes and
// the record, so the sizes have to travel this way.
bytes sized_pixels(int32_t width, int32_t height, const bytes& pixels) {
  bytes out(8);
  std::memcpy(out.data(), &width, 4);
  std::memcpy(out.data() + 4, &height, 4);
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

// A blocking encode of width x height RGB8 pixels that copy_pixels_loader
// delivers into a request of request_width x request_height.
double encode_copied(void* worker, const bytes& rgb, int32_t width, int32_t height,
                     int32_t request_width, int32_t request_height, bytes& output) {
  return qjxl_worker_encode_image(worker, copy_pixels_loader, sized_pixels(width, height, rgb),
                                  request_width, request_height, output, nullptr, 0, 0);
}

// The whole JPEG file has to fit the request's width * height * 3 bytes, as the loader does not
// check. `size` must be set, since the record arrives with 0 and the recompression takes its
// length from there.
int32_t jpeg_loader(const std::vector<uint8_t>& bytes, request_image* image) {
  std::memcpy(image->data, bytes.data(), bytes.size());
  image->size = static_cast<int32_t>(bytes.size());
  image->is_jpeg = 0;  // the request's flag decides, not this one
  image->width = 1;
  image->height = 1;
  return 0;
}

// Leaves `size` at zero. If the flag were believed, the encoder would be given an empty JPEG.
int32_t pixels_claiming_jpeg_loader(const std::vector<uint8_t>& bytes, request_image* image) {
  std::memcpy(image->data, bytes.data(), bytes.size());
  image->is_jpeg = 1;
  return 0;
}

// `output` is a bare codestream (no container) of a width x height image.
void expect_bare_codestream(const bytes& output, uint32_t width, uint32_t height) {
  // A fatal check, since the two bytes are indexed next. It leaves this helper only; the calling
  // test goes on. The bytes FF 0A open a bare JPEG XL codestream, while a container file begins
  // with a box header.
  ASSERT_GE(output.size(), 2u);
  EXPECT_EQ(output[0], 0xFF);
  EXPECT_EQ(output[1], 0x0A);
  const fixtures::decoded decoded = fixtures::reference_decode(output);
  EXPECT_EQ(decoded.width, width);
  EXPECT_EQ(decoded.height, height);
}

TEST(RealCodec, DecodeImageAndBasicInfoOnBothModes) {
  const bytes rgb = fixtures::photo(64, 48);
  fixtures::jxl_options options;
  // Lossless coding keeps the fixture's pixels exact. The comparison below is still made against a
  // reference decode, which also supplies the alpha channel and the profiles.
  options.lossless = true;
  const bytes jxl = fixtures::encode_jxl(rgb, 64, 48, 3, options);
  const fixtures::decoded reference = fixtures::reference_decode(jxl);
  // One pair has thread pools and an encoder, the other has neither. Decoding must give the same
  // pixels and profiles from both.
  for (const auto& [threads, mode] : {std::pair{2, 0}, std::pair{1, 1}}) {
    worker_ptr worker(qjxl_worker_create(threads, mode));
    ASSERT_NE(worker, nullptr);
    JxlBasicInfo info{};
    const double info_result = qjxl_worker_decode_info(worker.get(), jxl.data(), jxl.size(), &info);
    EXPECT_EQ(code_of(info_result), 0);
    EXPECT_EQ(info.xsize, 64u);
    EXPECT_EQ(info.ysize, 48u);

    bytes pixels(64 * 48 * 4, 0);
    qjxl_image_out out{pixels.data(), 64, 48};
    bytes icc_data{1, 2, 3};
    bytes icc_original{4};
    const double result = qjxl_worker_decode_image(worker.get(), jxl.data(), jxl.size(), &out,
                                                   icc_data, icc_original);
    EXPECT_EQ(code_of(result), 0);
    EXPECT_GE(ms_of(result), 0);
    EXPECT_EQ(pixels, reference.rgba);
    EXPECT_EQ(icc_data, reference.icc_data);
    EXPECT_EQ(icc_original, reference.icc_original);

    // Cut short within the headers: both profiles come back empty.
    icc_data = {1, 2, 3};
    icc_original = {4};
    // Three bytes hold the signature and one more, too little for the headers, and the decoder
    // answers 3. The same worker has just decoded the full file, so this also shows that an
    // instance can be used again.
    const double cut =
        qjxl_worker_decode_image(worker.get(), jxl.data(), 3, &out, icc_data, icc_original);
    EXPECT_EQ(code_of(cut), 3);
    EXPECT_TRUE(icc_data.empty());
    EXPECT_TRUE(icc_original.empty());
  }
}

TEST(RealCodec, BytesEncodeAtDefaultQualityMatchesTheSynchronousEncode) {
  const bytes rgb = fixtures::photo(40, 30);
  worker_ptr worker(qjxl_worker_create(2, 0));
  bytes output;
  ASSERT_EQ(code_of(encode_copied(worker.get(), rgb, 40, 30, 40, 30, output)), 0);
  expect_bare_codestream(output, 40, 30);

  fixtures::instance_ptr instance = fixtures::make_instance(2, 0);
  bytes expected;
  // The quality is written out here because the bytes overload carries 0.9 whatever its caller
  // passes. Equal output needs the same thread count, quality and empty profile on both sides.
  ASSERT_EQ(qjxl_encode_image(instance.get(), rgb, 40, 30, 0.9, expected, bytes{}), 0);
  EXPECT_EQ(output, expected);
}

// The request is for 64 x 48 but the loader delivers 32 x 24. The coded image must have the
// loader's size, with the rest of the buffer left unread.
TEST(RealCodec, LoaderHalvingTheSizeGivesTheHalvedImage) {
  const bytes rgb = fixtures::photo(32, 24);
  worker_ptr worker(qjxl_worker_create(2, 0));
  bytes output;
  ASSERT_EQ(code_of(encode_copied(worker.get(), rgb, 32, 24, 64, 48, output)), 0);
  const fixtures::decoded decoded = fixtures::reference_decode(output);
  EXPECT_EQ(decoded.width, 32u);
  EXPECT_EQ(decoded.height, 24u);
}

TEST(RealCodec, JpegRequestIsRecompressedLosslesslyEvenIfTheLoaderClearsIsJpeg) {
  const bytes jpeg = fixtures::encode_jpeg(fixtures::photo(48, 32), 48, 32);
  // Guards the unchecked copy in jpeg_loader: the file must fit the 64 * 64 * 3 = 12288 bytes that
  // the request below allocates.
  ASSERT_LE(jpeg.size(), 64u * 64 * 3);
  worker_ptr worker(qjxl_worker_create(2, 0));
  bytes output;
  const double result =
      qjxl_worker_encode_image(worker.get(), jpeg_loader, jpeg, 64, 64, output, nullptr, 1, 0);
  ASSERT_EQ(code_of(result), 0);
  // Getting the original file back byte for byte proves the lossless path. A pixel encode of the
  // same picture could not be turned back into this file.
  EXPECT_EQ(fixtures::reconstruct_jpeg(output), jpeg);
}

TEST(RealCodec, PixelRequestWhoseLoaderClaimsJpegIsEncodedAsPixels) {
  const bytes rgb = fixtures::photo(20, 10);
  worker_ptr worker(qjxl_worker_create(2, 0));
  bytes output;
  const double result = qjxl_worker_encode_image(worker.get(), pixels_claiming_jpeg_loader, rgb,
                                                 20, 10, output, nullptr, 0, 0);
  ASSERT_EQ(code_of(result), 0);
  expect_bare_codestream(output, 20, 10);
}

TEST(RealCodec, OversizedEncodeIsRefusedWithSevenWithoutCallingTheLoader) {
  worker_ptr worker(qjxl_worker_create(1, 0));
  encode_probe probe;
  bytes output{1};
  testing::internal::CaptureStderr();
  // 70000 * 70000 is 4.9e9, beyond 32 bits, so the refusal comes before any buffer. It shows that
  // code 7 and its line also pass through a real worker, whose thread writes to the same standard
  // error.
  const double result = qjxl_worker_encode_image(worker.get(), probe_bytes_loader,
                                                 pointer_bytes(&probe), 70000, 70000, output,
                                                 nullptr, 0, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code_of(result), 7);
  EXPECT_TRUE(is_allocation_line(err)) << err;
  EXPECT_EQ(probe.loader_calls, 0);
  EXPECT_TRUE(output.empty());
}

// A decode-only worker has no encoder to hand an image to: an encode through
// either overload, of pixels or of a JPEG file, is refused with -1 before any
// buffer is made or any loader runs.
TEST(RealCodec, DecodeOnlyWorkerRefusesEncodesWithoutLoading) {
  worker_ptr worker(qjxl_worker_create(1, 1));
  ASSERT_NE(worker, nullptr);
  for (const int32_t is_jpeg : {0, 1}) {
    for (const bool by_path : {false, true}) {
      const std::string what =
          std::string(by_path ? "path" : "bytes") + (is_jpeg ? " loader, JPEG" : " loader, pixels");
      encode_probe probe;
      // The content is 7 * 5 * 3 = 105 bytes, the size being watched. It is held in a vector, so
      // any counted allocation would be the worker's own loader buffer.
      probe.content = fixtures::photo(7, 5);
      probe.set_size = true;
      bytes output{9, 9};
      watch_arrays watch(7 * 5 * 3);
      const double result =
          by_path ? qjxl_worker_encode_image(worker.get(), probe_path_loader,
                                             pointer_path(&probe), 7, 5, output, nullptr,
                                             is_jpeg, 0.5)
                  : qjxl_worker_encode_image(worker.get(), probe_bytes_loader,
                                             pointer_bytes(&probe), 7, 5, output, nullptr,
                                             is_jpeg, 0);
      EXPECT_EQ(code_of(result), -1) << what;
      EXPECT_EQ(probe.loader_calls, 0) << what;
      EXPECT_TRUE(output.empty()) << what;
      if (kArrayWatch) {
        // The counters are global, so an allocation on the worker's thread would be seen from
        // here. The blocking call has returned, so the worker is finished with this request.
        EXPECT_EQ(watch.allocations(), 0) << what;
      }
    }
  }
}

}  // namespace
