// Load and lifecycle through the public API: sixteen host threads make a few
// thousand mixed calls at once (decodes at several sizes, basic info, pixel
// encodes, recompressions, some with bad input), first on a running library
// and then around restarts and stops made by one controlling thread. Every
// call must return, give exactly what the same call gives alone on a quiet
// library, and reach its loader exactly once (or never, when no worker runs).
//
// QJXL_STRESS_CALLS sets the number of calls of each test; under
// ThreadSanitizer the default is smaller, since every call is much slower.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#endif

#include "support/fixtures.h"

#if defined(__SANITIZE_THREAD__)
#define QJXL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QJXL_UNDER_TSAN 1
#endif
#endif

namespace {

using fixtures::bytes;
using namespace std::chrono_literals;

constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;
constexpr int kHostThreads = 16;
constexpr uint8_t kFill = 0x5A;  // what every caller's array holds before a call

int32_t code_of(double result) { return qjxl_get_error_code(&result); }

int call_budget() {
  if (const char* env = std::getenv("QJXL_STRESS_CALLS")) {
    const int n = std::atoi(env);
    if (n > 0) return n;
  }
#if defined(QJXL_UNDER_TSAN)
  return 1600;
#else
  return 3000;
#endif
}

// --- the calls ----------------------------------------------------------------

enum class job : uint8_t {
  decode_native,
  decode_smaller,
  decode_larger,
  decode_one_row,
  decode_cut,       // bad input: the file ends inside its first frame
  decode_png,       // bad input: not JPEG XL
  decode_to_empty,  // bad request: a 0 x 0 destination
  info,
  info_png,
  info_empty,
  encode_by_bytes,
  encode_by_path,
  recompress,
  recompress_png,  // bad input: the loader hands over a PNG as the JPEG file
  loader_fails,
  encode_sync,        // on the calling thread's own instance
  encode_sync_short,  // bad input: fewer pixels than width x height
  count
};
constexpr int kJobs = static_cast<int>(job::count);

bool calls_a_loader(job j) {
  return j == job::encode_by_bytes || j == job::encode_by_path || j == job::recompress ||
         j == job::recompress_png || j == job::loader_fails;
}

struct corpus {
  bytes rgb = fixtures::photo(kWidth, kHeight, 3, 7);
  bytes jxl = fixtures::encode_jxl(rgb, kWidth, kHeight, 3);
  bytes cut = bytes(jxl.begin(), jxl.begin() + static_cast<std::ptrdiff_t>(jxl.size() / 2));
  bytes png = fixtures::png_bytes();
  bytes jpeg = fixtures::encode_jpeg(rgb, kWidth, kHeight);
};

// Loaders are plain function pointers: what they deliver and how often each
// call reached them is kept in the record that the running test installs.
struct loader_log {
  const corpus* images = nullptr;
  std::unique_ptr<std::atomic<int>[]> calls;  // indexed by call id
};
loader_log*& active_log() {
  static loader_log* log = nullptr;
  return log;
}

// What a bytes loader is asked for: the call id, then one of these.
enum class delivery : uint8_t { pixels, jpeg, png_as_jpeg, failure };

bytes loader_request(uint32_t id, delivery what) {
  bytes b(5);
  std::memcpy(b.data(), &id, 4);
  b[4] = static_cast<uint8_t>(what);
  return b;
}

int32_t deliver(uint32_t id, delivery what, request_image* image) {
  loader_log& log = *active_log();
  log.calls[id].fetch_add(1, std::memory_order_relaxed);
  const corpus& c = *log.images;
  const bytes* source = nullptr;
  switch (what) {
    case delivery::pixels:
      source = &c.rgb;
      break;
    case delivery::jpeg:
      source = &c.jpeg;
      break;
    case delivery::png_as_jpeg:
      source = &c.png;
      break;
    case delivery::failure:
      return 1;
  }
  std::memcpy(image->data, source->data(), source->size());
  image->size = static_cast<int32_t>(source->size());
  return 0;
}

int32_t bytes_loader(const std::vector<uint8_t>& request, request_image* image) {
  uint32_t id;
  std::memcpy(&id, request.data(), 4);
  return deliver(id, static_cast<delivery>(request[4]), image);
}

int32_t path_loader(const std::string& path, request_image* image) {
  return deliver(static_cast<uint32_t>(std::stoul(path)), delivery::pixels, image);
}

// Everything a call leaves in the caller's hands; the processing time aside.
struct outcome {
  int32_t code = 0;
  bytes pixels;
  bytes icc_data;
  bytes icc_original;
  bytes output;
  uint32_t width = 0;
  uint32_t height = 0;

  bool operator==(const outcome& o) const {
    return std::tie(code, pixels, icc_data, icc_original, output, width, height) ==
           std::tie(o.code, o.pixels, o.icc_data, o.icc_original, o.output, o.width, o.height);
  }
};

outcome decode(const bytes& input, int32_t width, int32_t height) {
  outcome o;
  o.pixels.assign(std::max<size_t>(size_t(width) * size_t(height) * 4, 16), kFill);
  o.icc_data.assign(3, kFill);
  o.icc_original.assign(3, kFill);
  qjxl_image_out out{o.pixels.data(), width, height};
  o.code = code_of(qjxl_decode_image(input.data(), input.size(), &out, o.icc_data, o.icc_original));
  return o;
}

outcome info(const bytes& input) {
  outcome o;
  o.width = o.height = kFill;
  o.code = code_of(qjxl_decode_image_info(input.data(), input.size(), &o.width, &o.height));
  return o;
}

// A JPEG request's buffer is width x height x 3 bytes: room for any file of
// the corpus.
outcome encode_by_bytes(uint32_t id, delivery what, int32_t is_jpeg) {
  outcome o;
  o.output.assign(3, kFill);
  const int32_t width = is_jpeg ? 4096 : kWidth;
  const int32_t height = is_jpeg ? 1 : kHeight;
  o.code = code_of(
      qjxl_encode_image(bytes_loader, loader_request(id, what), width, height, o.output, is_jpeg));
  return o;
}

outcome run(job j, uint32_t id, const corpus& c, void* instance) {
  switch (j) {
    case job::decode_native:
      return decode(c.jxl, kWidth, kHeight);
    case job::decode_smaller:
      return decode(c.jxl, kWidth / 2, kHeight / 2);
    case job::decode_larger:
      return decode(c.jxl, 97, 61);
    case job::decode_one_row:
      return decode(c.jxl, kWidth, 1);
    case job::decode_cut:
      return decode(c.cut, kWidth, kHeight);
    case job::decode_png:
      return decode(c.png, kWidth, kHeight);
    case job::decode_to_empty:
      return decode(c.jxl, 0, 0);
    case job::info:
      return info(c.jxl);
    case job::info_png:
      return info(c.png);
    case job::info_empty:
      return info(bytes());
    case job::encode_by_bytes:
      return encode_by_bytes(id, delivery::pixels, 0);
    case job::encode_by_path: {
      outcome o;
      o.output.assign(3, kFill);
      o.code = code_of(
          qjxl_encode_image(path_loader, std::to_string(id), kWidth, kHeight, o.output, 0, 0.5));
      return o;
    }
    case job::recompress:
      return encode_by_bytes(id, delivery::jpeg, 1);
    case job::recompress_png:
      return encode_by_bytes(id, delivery::png_as_jpeg, 1);
    case job::loader_fails:
      return encode_by_bytes(id, delivery::failure, 0);
    case job::encode_sync:
    case job::encode_sync_short: {
      outcome o;
      o.output.assign(3, kFill);
      const bytes rgb = j == job::encode_sync ? c.rgb : bytes(c.rgb.begin(), c.rgb.end() - 3);
      o.code = qjxl_encode_image(instance, rgb, kWidth, kHeight, 0.75, o.output, bytes());
      return o;
    }
    case job::count:
      break;
  }
  return {};
}

// --- running the threads --------------------------------------------------------

// Runs `body(t)` on kHostThreads threads. A call that never returns would
// leave its thread blocked for good, so after `limit` the run is ended with a
// message instead of hanging the suite.
void on_host_threads(const std::function<void(int)>& body, std::chrono::seconds limit) {
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kHostThreads; ++t) {
    threads.emplace_back([&, t] {
      body(t);
      std::lock_guard<std::mutex> hold(m);
      ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, limit, [&] { return finished == kHostThreads; })) {
      std::fprintf(stderr, "stress: %d of %d host threads still blocked after %lld s\n",
                   kHostThreads - finished, kHostThreads, static_cast<long long>(limit.count()));
      std::abort();
    }
  }
  for (std::thread& t : threads) t.join();
}

// Collects the first few mismatches from any thread.
struct mismatches {
  std::mutex m;
  int count = 0;
  std::string first;

  void add(uint32_t id, job j, const outcome& got, const outcome& want) {
    std::lock_guard<std::mutex> hold(m);
    if (count++ < 5) {
      first += "call " + std::to_string(id) + " (job " + std::to_string(int(j)) + "): code " +
               std::to_string(got.code) + ", alone " + std::to_string(want.code) + "\n";
    }
  }
};

#if defined(__linux__)
size_t thread_count() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}
#endif

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    qjxl_destroy();
    log_.images = &images_;
    active_log() = &log_;
  }
  void TearDown() override {
    qjxl_destroy();
    active_log() = nullptr;
  }

  // Call ids below `calls` are the run's; the quiet reference calls use the
  // ids after them.
  void prepare(int calls) {
    calls_ = calls;
    log_.calls.reset(new std::atomic<int>[size_t(calls) + 2 * kJobs]());
    std::mt19937 rng(20240611);
    jobs_.resize(size_t(calls));
    for (job& j : jobs_) j = static_cast<job>(rng() % kJobs);
  }

  // What each job gives alone, made on a quiet library.
  std::vector<outcome> alone(uint32_t first_id) {
    fixtures::instance_ptr instance = fixtures::make_instance(2, 0);
    std::vector<outcome> out;
    for (int j = 0; j < kJobs; ++j) {
      out.push_back(run(static_cast<job>(j), first_id + uint32_t(j), images_, instance.get()));
    }
    return out;
  }

  // Host thread t makes the calls of [begin, end) whose id is t modulo
  // kHostThreads.
  void make_calls(int t, uint32_t begin, uint32_t end, const std::vector<outcome>& want,
                  void* instance) {
    for (uint32_t id = begin + uint32_t(t); id < end; id += kHostThreads) {
      const job j = jobs_[id];
      const outcome got = run(j, id, images_, instance);
      if (!(got == want[size_t(j)])) errors_.add(id, j, got, want[size_t(j)]);
    }
  }

  void expect_loader_calls(uint32_t begin, uint32_t end, bool served) {
    int wrong = 0;
    for (uint32_t id = begin; id < end; ++id) {
      const int expected = served && calls_a_loader(jobs_[id]) ? 1 : 0;
      if (log_.calls[id].load() != expected && wrong++ < 5) {
        ADD_FAILURE() << "call " << id << " reached its loader " << log_.calls[id].load()
                      << " times, expected " << expected;
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  corpus images_;
  loader_log log_;
  int calls_ = 0;
  std::vector<job> jobs_;
  mismatches errors_;
};

TEST_F(Stress, MixedCallsFromSixteenThreadsEachGetTheAnswerOfTheSameCallAlone) {
  prepare(call_budget());
  qjxl_init();
  const std::vector<outcome> want = alone(uint32_t(calls_));
  // The reference itself must be the documented one, or equality proves little.
  ASSERT_EQ(want[size_t(job::decode_native)].code, 0);
  ASSERT_EQ(want[size_t(job::decode_cut)].code, 3);
  ASSERT_EQ(want[size_t(job::decode_png)].code, 2);
  ASSERT_EQ(want[size_t(job::decode_to_empty)].code, 6);
  ASSERT_EQ(want[size_t(job::info)].width, uint32_t{kWidth});
  ASSERT_EQ(want[size_t(job::recompress)].code, 0);
  ASSERT_EQ(want[size_t(job::recompress_png)].code, -1);
  ASSERT_EQ(want[size_t(job::loader_fails)].code, -1);
  ASSERT_EQ(want[size_t(job::encode_sync)].code, 0);
  ASSERT_EQ(want[size_t(job::encode_sync_short)].code, 1);

  const auto start = std::chrono::steady_clock::now();
  on_host_threads(
      [&](int t) {
        fixtures::instance_ptr instance = fixtures::make_instance(2, 0);
        make_calls(t, 0, uint32_t(calls_), want, instance.get());
      },
      300s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("stress: %d calls on %d host threads in %.2f s\n", calls_, kHostThreads, seconds);

  EXPECT_EQ(errors_.count, 0) << errors_.first;
  expect_loader_calls(0, uint32_t(calls_), /*served=*/true);
}

TEST_F(Stress, InitAndDestroyAroundBurstsOfWorkFromOneControllingThread) {
#if defined(__linux__)
  const size_t threads_before = thread_count();
#endif
  prepare(call_budget());
  const std::vector<outcome> stopped = alone(uint32_t(calls_));
  ASSERT_EQ(stopped[size_t(job::decode_native)].code, -3);
  ASSERT_EQ(stopped[size_t(job::encode_sync)].code, 0);  // needs no worker
  qjxl_init();
  const std::vector<outcome> running = alone(uint32_t(calls_ + kJobs));
  qjxl_destroy();

  // The host threads live across all bursts; the controlling thread (this
  // one) starts and stops the library between them, while no call is made.
  constexpr int kBurst = 12;  // calls per host thread and burst
  const uint32_t per_burst = kBurst * kHostThreads;
  std::mutex m;
  std::condition_variable cv;
  int burst = -1;  // the burst the host threads are to make
  int finished = 0;
  bool is_running = false;
  const int bursts = std::max(2, calls_ / int(per_burst));
  std::vector<bool> burst_running(static_cast<size_t>(bursts));

  auto host = [&](int t) {
    fixtures::instance_ptr instance = fixtures::make_instance(2, 0);
    for (int b = 0; b < bursts; ++b) {
      bool live;
      {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return burst >= b; });
        live = is_running;
      }
      const uint32_t begin = uint32_t(b) * per_burst;
      make_calls(t, begin, std::min<uint32_t>(begin + per_burst, uint32_t(calls_)),
                 live ? running : stopped, instance.get());
      std::lock_guard<std::mutex> hold(m);
      ++finished;
      cv.notify_all();
    }
  };
  std::thread control([&] {
    for (int b = 0; b < bursts; ++b) {
      // Mostly running bursts, each after a start or a restart; every fourth
      // burst runs on a stopped library.
      const bool live = b % 4 != 3;
      if (live) {
        qjxl_init();
        if (b % 3 == 0) qjxl_init();  // a restart with no call in between
      } else {
        qjxl_destroy();
      }
      burst_running[size_t(b)] = live;
      {
        std::lock_guard<std::mutex> hold(m);
        is_running = live;
        finished = 0;
        burst = b;
      }
      cv.notify_all();
      std::unique_lock<std::mutex> hold(m);
      cv.wait(hold, [&] { return finished == kHostThreads; });
      hold.unlock();
      if (live && b % 2 == 1) qjxl_destroy();
    }
    qjxl_destroy();
  });
  on_host_threads(host, 300s);
  control.join();
  std::printf("stress: %d calls in %d bursts around qjxl_init/qjxl_destroy\n",
              std::min(calls_, bursts * int(per_burst)), bursts);

  EXPECT_EQ(errors_.count, 0) << errors_.first;
  for (int b = 0; b < bursts; ++b) {
    const uint32_t begin = uint32_t(b) * per_burst;
    if (begin >= uint32_t(calls_)) break;
    expect_loader_calls(begin, std::min<uint32_t>(begin + per_burst, uint32_t(calls_)),
                        burst_running[size_t(b)]);
  }
#if defined(__linux__)
  // Every worker, pool and host thread of the run has ended.
  size_t threads_after = thread_count();
  for (int i = 0; i < 200 && threads_after > threads_before; ++i) {
    std::this_thread::sleep_for(10ms);
    threads_after = thread_count();
  }
  EXPECT_EQ(threads_after, threads_before);
#endif
}

}  // namespace
