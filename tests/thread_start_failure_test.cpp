// The shared library when the system refuses thread starts: libjxl 0.7's
// pools throw std::system_error then, and a worker whose codec instance
// cannot be made must report it and answer -3, not end the process.
//
// The program defines pthread_create itself. An executable's definition comes
// first in the dynamic symbol lookup, so every thread start in the process
// (the library's workers, libjxl's pools through the C++ runtime) comes here,
// with or without a sanitizer runtime; an LD_PRELOAD shim would lose that race
// to the runtime that sanitizer builds link into the executable.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qjxl/qjxl.h"
#include "support/images.h"

namespace {

constexpr int kUnlimited = -1;

// Thread starts still allowed, counted apart for the starts made by the
// process's main thread (the test, in qjxl_init) and by any other thread
// (the workers' threads, which start libjxl's pools). Apart, because which
// of the two comes first is up to the scheduler.
std::atomic<int> g_main_starts{kUnlimited};
std::atomic<int> g_other_starts{kUnlimited};

bool take_start(std::atomic<int>* left) {
  int n = left->load();
  while (n != kUnlimited) {
    if (n == 0) return false;
    if (left->compare_exchange_weak(n, n - 1)) return true;
  }
  return true;
}

}  // namespace

using start_routine = void* (*)(void*);
using pthread_create_fn = int (*)(pthread_t*, const pthread_attr_t*, start_routine, void*);

// A sanitizer runtime's own pthread_create (it registers the thread), when
// one is linked in.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, start_routine,
                                            void*) __attribute__((weak));

// Visible to the libraries, whatever visibility the build gives by default.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attr,
                                                                     start_routine run, void* arg) {
  static const pthread_create_fn next =
      __interceptor_pthread_create
          ? __interceptor_pthread_create
          : reinterpret_cast<pthread_create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  const bool main_thread = syscall(SYS_gettid) == getpid();
  if (!take_start(main_thread ? &g_main_starts : &g_other_starts)) return EAGAIN;
  return next(thread, attr, run, arg);
}

// libjxl 0.7 loses the pool it was making when one of its thread starts
// fails: JxlThreadParallelRunnerCreate throws after allocating it and hands
// nothing back to free. Those leaks are libjxl's; LeakSanitizer, when linked
// in, leaves them out of this program's report (a report file of any kind
// fails the sanitizer stage). (The release of every pool
// that libjxl did hand over is checked call by call in libjxl_calls_test,
// and by the leak checks of the other tests.)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:JxlThreadParallelRunnerCreate\n";
}
// Without a summary of the suppressions used, which would count as a report.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
  return "print_suppressions=0";
}

namespace {

using fixtures::bytes;

constexpr uint32_t kWidth = 20;
constexpr uint32_t kHeight = 12;
const char kMessage[] = "failed to create qjxl instance\n";

// Each pool of the general worker has this many threads.
int32_t pool_threads() {
  return std::max<int32_t>(
      static_cast<int32_t>(JxlThreadParallelRunnerDefaultNumWorkerThreads()), 2);
}

int32_t code_of(double result) { return qjxl_get_error_code(&result); }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct start_case {
  const char* name;
  int main_starts;   // by qjxl_init: the general worker's thread, then the info worker's
  int other_starts;  // by the general worker's thread: its encoder's pool, then its decoder's
  int general_code;  // qjxl_decode_image on a valid image
  int info_code;     // qjxl_decode_image_info on it
  bool message;
};

// Pool sizes depend on the machine; these stand for one pool, two pools, and
// one pool less one thread.
constexpr int kOnePool = -10;
constexpr int kTwoPools = -20;
constexpr int kTwoPoolsLessOne = -21;

int resolve(int starts) {
  switch (starts) {
    case kOnePool:
      return pool_threads();
    case kTwoPools:
      return 2 * pool_threads();
    case kTwoPoolsLessOne:
      return 2 * pool_threads() - 1;
    default:
      return starts;
  }
}

void PrintTo(const start_case& c, std::ostream* os) { *os << c.name; }

class ThreadStartFailure : public testing::TestWithParam<start_case> {
 protected:
  void TearDown() override {
    g_main_starts = kUnlimited;
    g_other_starts = kUnlimited;
    qjxl_destroy();
  }
};

TEST_P(ThreadStartFailure, WorkersAnswerOrReportWithoutEndingTheProcess) {
  const start_case& c = GetParam();
  const bytes jxl = fixtures::encode_jxl(fixtures::photo(kWidth, kHeight), kWidth, kHeight, 3);
  bytes pixels(size_t{kWidth} * kHeight * 4);
  qjxl_image_out out{pixels.data(), int32_t{kWidth}, int32_t{kHeight}};
  bytes icc_data, icc_original;
  uint32_t width = 0, height = 0;
  double general = 0, info = 0;

  testing::internal::CaptureStderr();
  g_main_starts = resolve(c.main_starts);
  g_other_starts = resolve(c.other_starts);
  qjxl_init();
  general = qjxl_decode_image(jxl.data(), jxl.size(), &out, icc_data, icc_original);
  info = qjxl_decode_image_info(jxl.data(), jxl.size(), &width, &height);
  g_main_starts = kUnlimited;
  g_other_starts = kUnlimited;
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(code_of(general), c.general_code);
  EXPECT_EQ(code_of(info), c.info_code);
  if (c.info_code == 0) {
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
  }
  EXPECT_EQ(count_of(err, kMessage), c.message ? 1u : 0u) << "standard error was:\n" << err;

  // Once the system gives threads again, a restart serves normally.
  qjxl_init();
  EXPECT_EQ(code_of(qjxl_decode_image(jxl.data(), jxl.size(), &out, icc_data, icc_original)), 0);
  EXPECT_EQ(code_of(qjxl_decode_image_info(jxl.data(), jxl.size(), &width, &height)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ThreadStartFailure,
    testing::Values(
        // No worker thread starts: both handles are null.
        start_case{"no_worker", 0, kUnlimited, -3, -3, false},
        // The general worker is created first, so it is the one that starts.
        start_case{"general_worker_only", 1, kUnlimited, 0, -3, false},
        start_case{"general_worker_only_without_pools", 1, 0, -3, -3, true},
        // The info worker has no pool; the general worker's instance fails
        // at whichever pool thread is refused.
        start_case{"first_encoder_pool_thread", kUnlimited, 0, -3, 0, true},
        start_case{"second_encoder_pool_thread", kUnlimited, 1, -3, 0, true},
        start_case{"first_decoder_pool_thread", kUnlimited, kOnePool, -3, 0, true},
        start_case{"last_decoder_pool_thread", kUnlimited, kTwoPoolsLessOne, -3, 0, true},
        start_case{"every_thread", kUnlimited, kTwoPools, 0, 0, false}),
    [](const testing::TestParamInfo<start_case>& info) { return info.param.name; });

}  // namespace
