// The public API and the result accessors: start,
// restart and stop of the two global workers, basic info, decode, the three
// loader-based encodes and the synchronous encode on a caller's instance.
//
// The test links didedad_static, so jxl_worker_inst and jxl_worker_info are
// the static library's copies; every test starts and ends in the state "not
// started".
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "support/fixtures.h"
#include "worker.h"

// The hardware thread count that qjxl_init reads. The test program defines
// libjxl's function itself, so that the linker binds the library's call to
// this one: it answers as libjxl does (std::thread::hardware_concurrency())
// unless a test sets a count of its own.
namespace {
int g_fake_hardware_threads = -1;
}  // namespace

extern "C" size_t JxlThreadParallelRunnerDefaultNumWorkerThreads() {
  if (g_fake_hardware_threads >= 0) return size_t(g_fake_hardware_threads);
  return std::thread::hardware_concurrency();
}

namespace {

using fixtures::bytes;
using namespace std::chrono_literals;

constexpr uint32_t kWidth = 24;
constexpr uint32_t kHeight = 16;

int32_t code_of(double result) { return qjxl_get_error_code(&result); }
int32_t time_of(double result) { return qjxl_get_processing_time(&result); }

const bytes& tiny_rgb() {
  static const bytes rgb = fixtures::photo(kWidth, kHeight);
  return rgb;
}

const bytes& tiny_jxl() {
  static const bytes jxl = fixtures::encode_jxl(tiny_rgb(), kWidth, kHeight, 3);
  return jxl;
}

int32_t general_thread_count() {
  const auto n = static_cast<int32_t>(JxlThreadParallelRunnerDefaultNumWorkerThreads());
  return std::max<int32_t>(n, 2);
}

bool is_bare_codestream(const bytes& b) { return b.size() > 2 && b[0] == 0xFF && b[1] == 0x0A; }

// --- loaders ----------------------------------------------------------------
// Loaders are plain function pointers, so what they see goes to a global. The
// blocking call orders the loader's writes before the caller's reads.

struct loader_view {
  int calls = 0;
  std::string path;
  bytes input;
  int32_t width = 0;
  int32_t height = 0;
  int32_t size = -1;
  double quality = 0;
  int32_t is_jpeg = -1;
  std::thread::id thread;
};
loader_view g_seen;
bytes g_deliver;         // what the next loader writes into the buffer
int32_t g_loader_result;  // what the next loader returns

void reset_loader(const bytes& deliver, int32_t result = 0) {
  g_seen = loader_view{};
  g_deliver = deliver;
  g_loader_result = result;
}

int32_t deliver(request_image* image) {
  ++g_seen.calls;
  g_seen.width = image->width;
  g_seen.height = image->height;
  g_seen.size = image->size;
  g_seen.quality = image->quality;
  g_seen.is_jpeg = image->is_jpeg;
  g_seen.thread = std::this_thread::get_id();
  std::memcpy(image->data, g_deliver.data(), g_deliver.size());
  if (image->is_jpeg) image->size = static_cast<int32_t>(g_deliver.size());
  return g_loader_result;
}

int32_t path_loader(const std::string& path, request_image* image) {
  g_seen.path = path;
  return deliver(image);
}

int32_t bytes_loader(const std::vector<uint8_t>& input, request_image* image) {
  g_seen.input = input;
  return deliver(image);
}

// A path loader that holds the general worker until the test releases it.
struct latch {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  bool released_in_time = false;
};
latch* g_latch = nullptr;

int32_t blocking_loader(const std::string&, request_image* image) {
  latch& l = *g_latch;
  std::unique_lock<std::mutex> hold(l.m);
  l.entered = true;
  l.cv.notify_all();
  // The timeout only keeps a broken library from hanging the test.
  l.released_in_time = l.cv.wait_for(hold, 20s, [&] { return l.released; });
  std::memcpy(image->data, tiny_rgb().data(), tiny_rgb().size());
  return 0;
}

// An encode of the tiny image that holds the general worker in its loader
// from construction until release().
class held_general_worker {
 public:
  held_general_worker() {
    g_latch = &latch_;
    job_ = std::thread([this] {
      result_ = qjxl_encode_image(blocking_loader, std::string("held"), int32_t{kWidth},
                                  int32_t{kHeight}, output_, 0);
    });
    std::unique_lock<std::mutex> hold(latch_.m);
    entered_ = latch_.cv.wait_for(hold, 20s, [this] { return latch_.entered; });
  }
  ~held_general_worker() { release(); }
  held_general_worker(const held_general_worker&) = delete;
  held_general_worker& operator=(const held_general_worker&) = delete;

  // Lets the loader return and waits for the encode to finish.
  void release() {
    if (!job_.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(latch_.m);
      latch_.released = true;
    }
    latch_.cv.notify_all();
    job_.join();
    g_latch = nullptr;
  }

  bool entered() const { return entered_; }  // the general worker called the loader
  bool released_in_time() const { return latch_.released_in_time; }
  double result() const { return result_; }
  const bytes& output() const { return output_; }

 private:
  latch latch_;
  std::thread job_;
  bool entered_ = false;
  double result_ = 0;
  bytes output_;
};

#if defined(__linux__)
// The kernel ids of the process's threads.
std::set<long> thread_ids() {
  std::set<long> ids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return ids;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ids.insert(std::stol(entry->d_name));
  }
  closedir(dir);
  return ids;
}

// A joined thread can linger in /proc for a moment after pthread_join.
bool wait_until_gone(const std::set<long>& ids) {
  for (int i = 0; i < 400; ++i) {
    const std::set<long> now = thread_ids();
    if (std::none_of(ids.begin(), ids.end(), [&](long id) { return now.count(id) != 0; })) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::set<long> minus(const std::set<long>& a, const std::set<long>& b) {
  std::set<long> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// How many threads a codec instance made with these arguments starts: its
// libjxl pools, counted on a probe instance rather than assumed.
size_t threads_of_an_instance(int32_t threads, int32_t mode) {
  const std::set<long> before = thread_ids();
  fixtures::instance_ptr probe = fixtures::make_instance(threads, mode);
  EXPECT_NE(probe, nullptr);
  return minus(thread_ids(), before).size();
}
#endif

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    qjxl_destroy();
    ASSERT_EQ(jxl_worker_inst, nullptr);
    ASSERT_EQ(jxl_worker_info, nullptr);
  }
  void TearDown() override { qjxl_destroy(); }

  // One served call on each worker: afterwards both codec instances, with
  // their thread pools, exist.
  static void serve_one_call_on_each_worker() {
    uint32_t width = 0;
    uint32_t height = 0;
    ASSERT_EQ(code_of(qjxl_decode_image_info(tiny_jxl().data(), tiny_jxl().size(), &width,
                                             &height)),
              0);
    bytes rgba(size_t{kWidth} * kHeight * 4);
    qjxl_image_out out{rgba.data(), int32_t{kWidth}, int32_t{kHeight}};
    bytes icc_data;
    bytes icc_original;
    ASSERT_EQ(code_of(qjxl_decode_image(tiny_jxl().data(), tiny_jxl().size(), &out, icc_data,
                                        icc_original)),
              0);
  }
};

// --- result accessors ---------------------------------------------------------

TEST(ApiResult, AccessorsReadTheCodeFromTheFirstFourBytesAndTheTimeFromTheLast) {
  // {code, milliseconds}, laid out as the library packs them. A negative code
  // stays negative and leaves the time alone, and the other way round.
  const int32_t cases[][2] = {{0, 0},  {7, 250},  {-1, 1234},  {-3, 0},
                              {0, -5}, {-1, -1},  {7, 123456}, {INT32_MIN, INT32_MAX}};
  for (const auto& c : cases) {
    double packed;
    std::memcpy(&packed, c, sizeof packed);
    EXPECT_EQ(qjxl_get_error_code(&packed), c[0]) << c[0] << ", " << c[1] << " ms";
    EXPECT_EQ(qjxl_get_processing_time(&packed), c[1]) << c[0] << ", " << c[1] << " ms";
    // Reading does not change the value.
    EXPECT_EQ(qjxl_get_error_code(&packed), c[0]);
    EXPECT_EQ(qjxl_get_processing_time(&packed), c[1]);
  }
  // Code 0 with 0 ms is eight zero bytes: the double +0.0.
  const double zero = 0.0;
  EXPECT_EQ(qjxl_get_error_code(&zero), 0);
  EXPECT_EQ(qjxl_get_processing_time(&zero), 0);
}

// --- start and stop -----------------------------------------------------------

TEST_F(Api, InitStartsTheGeneralWorkerAndTheInfoWorker) {
  void* returned = qjxl_init();
  ASSERT_NE(jxl_worker_inst, nullptr);
  ASSERT_NE(jxl_worker_info, nullptr);
  EXPECT_NE(jxl_worker_inst, jxl_worker_info);
  EXPECT_EQ(returned, jxl_worker_info) << "qjxl_init returns the new info worker's handle";

  const auto* general = static_cast<const qjxl_worker*>(jxl_worker_inst);
  EXPECT_EQ(general->mode, 0);
  EXPECT_EQ(general->threads, general_thread_count())
      << "libjxl's default worker-thread count, at least 2";
  const auto* info = static_cast<const qjxl_worker*>(jxl_worker_info);
  EXPECT_EQ(info->mode, 1);
  EXPECT_EQ(info->threads, 1);

  serve_one_call_on_each_worker();
}

TEST_F(Api, GeneralWorkerGetsTheHardwareThreadCountButAtLeastTwo) {
  const int cases[][2] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}};
  for (const auto& c : cases) {
    g_fake_hardware_threads = c[0];
    qjxl_init();
    g_fake_hardware_threads = -1;
    ASSERT_NE(jxl_worker_inst, nullptr);
    EXPECT_EQ(static_cast<const qjxl_worker*>(jxl_worker_inst)->threads, c[1])
        << "hardware thread count " << c[0];
    EXPECT_EQ(static_cast<const qjxl_worker*>(jxl_worker_info)->threads, 1);
    serve_one_call_on_each_worker();
    qjxl_destroy();
  }
}

TEST_F(Api, DestroyStopsBothWorkersAndEmptiesTheGlobals) {
  qjxl_init();
  serve_one_call_on_each_worker();
  qjxl_destroy();
  EXPECT_EQ(jxl_worker_inst, nullptr);
  EXPECT_EQ(jxl_worker_info, nullptr);
}

TEST_F(Api, DestroyBeforeInitOrTwiceDoesNothing) {
  qjxl_destroy();
  EXPECT_EQ(jxl_worker_inst, nullptr);
  EXPECT_EQ(jxl_worker_info, nullptr);

  qjxl_init();
  qjxl_destroy();
  qjxl_destroy();
  EXPECT_EQ(jxl_worker_inst, nullptr);
  EXPECT_EQ(jxl_worker_info, nullptr);

  // The library starts again normally afterwards.
  qjxl_init();
  serve_one_call_on_each_worker();
}

TEST_F(Api, InitTwiceReplacesBothWorkersWithNewOnes) {
#if defined(__linux__)
  // Each worker is one thread of its own plus what its codec instance starts:
  // the general worker's two pools, and nothing for the info worker.
  const size_t general_pools = threads_of_an_instance(general_thread_count(), 0);
  const size_t info_pools = threads_of_an_instance(1, 1);
  EXPECT_GT(general_pools, 0u) << "the probe saw no pool threads";
  const std::set<long> before = thread_ids();
#endif
  qjxl_init();
  serve_one_call_on_each_worker();
#if defined(__linux__)
  const std::set<long> first = minus(thread_ids(), before);
  EXPECT_EQ(first.size(), (1 + general_pools) + (1 + info_pools));
#endif

  qjxl_init();
  ASSERT_NE(jxl_worker_inst, nullptr);
  ASSERT_NE(jxl_worker_info, nullptr);
  const auto* general = static_cast<const qjxl_worker*>(jxl_worker_inst);
  EXPECT_EQ(general->mode, 0);
  EXPECT_EQ(general->threads, general_thread_count());
  EXPECT_EQ(static_cast<const qjxl_worker*>(jxl_worker_info)->mode, 1);
  serve_one_call_on_each_worker();

#if defined(__linux__)
  // The first two workers are gone, threads, pools and all (a record's
  // address may be reused by the allocator, a kernel thread id is not).
  EXPECT_TRUE(wait_until_gone(first)) << "threads of the first two workers are still running";
  const std::set<long> second = minus(thread_ids(), before);
  EXPECT_EQ(second.size(), first.size());
  for (long id : second) EXPECT_EQ(first.count(id), 0u) << "thread " << id << " survived";

  qjxl_destroy();
  EXPECT_TRUE(wait_until_gone(second)) << "qjxl_destroy left worker threads running";
#endif
}

// --- basic info ---------------------------------------------------------------

struct info_answer {
  double result;
  uint32_t width;
  uint32_t height;
};

// qjxl_decode_image_info on `data`, with both outputs holding `preset` before.
info_answer image_info(const bytes& data, uint32_t preset) {
  info_answer a{0, preset, preset};
  a.result = qjxl_decode_image_info(data.data(), data.size(), &a.width, &a.height);
  return a;
}

TEST_F(Api, InfoOnAnImageWritesItsWidthAndHeight) {
  qjxl_init();
  const info_answer a = image_info(tiny_jxl(), 7);
  EXPECT_EQ(code_of(a.result), 0);
  EXPECT_GE(time_of(a.result), 0);
  EXPECT_EQ(a.width, kWidth);
  EXPECT_EQ(a.height, kHeight);
}

TEST_F(Api, InfoOnARealImageGivesItsDisplaySize) {
  QJXL_REQUIRE_TESTDATA(path, "orientation6_rotate_90_cw.jxl");
  const bytes jxl = fixtures::read_file(path);
  qjxl_init();
  const info_answer a = image_info(jxl, 7);
  EXPECT_EQ(code_of(a.result), 0);
  // Stored 100x256, shown 256x100.
  EXPECT_EQ(a.width, 256u);
  EXPECT_EQ(a.height, 100u);
}

TEST_F(Api, InfoOnPngOrEmptyInputGivesItsCodeAndStillWritesBothOutputs) {
  qjxl_init();
  const std::pair<bytes, int32_t> cases[] = {{fixtures::png_bytes(), 1}, {bytes{}, 3}};
  for (const auto& [input, code] : cases) {
    const info_answer a = image_info(input, 0xDEADBEEF);
    EXPECT_EQ(code_of(a.result), code) << input.size() << " bytes";
    EXPECT_EQ(a.width, 0u) << input.size() << " bytes";
    EXPECT_EQ(a.height, 0u) << input.size() << " bytes";
  }
}

TEST_F(Api, InfoDoesNotWaitForALongJobOnTheGeneralWorker) {
  qjxl_init();
  held_general_worker held;
  const auto start = std::chrono::steady_clock::now();
  const info_answer info = held.entered() ? image_info(tiny_jxl(), 0) : info_answer{0, 0, 0};
  const auto waited = std::chrono::steady_clock::now() - start;
  held.release();

  ASSERT_TRUE(held.entered()) << "the general worker never called the loader";
  EXPECT_EQ(code_of(info.result), 0);
  EXPECT_EQ(info.width, kWidth);
  EXPECT_EQ(info.height, kHeight);
  EXPECT_TRUE(held.released_in_time()) << "the info call waited for the general worker's job";
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(code_of(held.result()), 0);
  EXPECT_TRUE(is_bare_codestream(held.output()));
}

TEST_F(Api, DecodesAndEncodesWaitForTheGeneralWorker) {
  qjxl_init();
  held_general_worker held;

  // Queued behind the held job: neither can finish before it is released.
  std::atomic<int> finished{0};
  double decode_result = 0;
  bytes rgba(size_t{kWidth} * kHeight * 4);
  std::thread decoder([&] {
    qjxl_image_out out{rgba.data(), int32_t{kWidth}, int32_t{kHeight}};
    bytes icc_data;
    bytes icc_original;
    decode_result =
        qjxl_decode_image(tiny_jxl().data(), tiny_jxl().size(), &out, icc_data, icc_original);
    ++finished;
  });
  double encode_result = 0;
  bytes encoded;
  std::thread encoder([&] {
    encode_result = qjxl_encode_image(bytes_loader, bytes{}, int32_t{kWidth}, int32_t{kHeight},
                                      encoded, 0);
    ++finished;
  });
  if (held.entered()) std::this_thread::sleep_for(100ms);
  const int finished_while_held = finished.load();

  reset_loader(tiny_rgb());
  held.release();
  decoder.join();
  encoder.join();

  ASSERT_TRUE(held.entered()) << "the general worker never called the loader";
  EXPECT_EQ(finished_while_held, 0) << "a decode or an encode did not go to the general worker";
  EXPECT_TRUE(held.released_in_time());
  EXPECT_EQ(code_of(decode_result), 0);
  EXPECT_EQ(code_of(encode_result), 0);
  EXPECT_TRUE(is_bare_codestream(encoded));
}

// --- calls outside the started state --------------------------------------------

void expect_every_worker_call_answers_minus3() {
  const info_answer info = image_info(tiny_jxl(), 0xDEADBEEF);
  EXPECT_EQ(code_of(info.result), -3);
  EXPECT_EQ(time_of(info.result), 0);
  EXPECT_EQ(info.width, 0u);
  EXPECT_EQ(info.height, 0u);

  bytes rgba(size_t{kWidth} * kHeight * 4, 0x5A);
  qjxl_image_out out{rgba.data(), int32_t{kWidth}, int32_t{kHeight}};
  bytes icc_data{1, 2, 3};
  bytes icc_original{4, 5};
  EXPECT_EQ(code_of(qjxl_decode_image(tiny_jxl().data(), tiny_jxl().size(), &out, icc_data,
                                      icc_original)),
            -3);
  EXPECT_TRUE(std::all_of(rgba.begin(), rgba.end(), [](uint8_t b) { return b == 0x5A; }));

  reset_loader(tiny_rgb());
  bytes output{9, 9, 9};
  EXPECT_EQ(code_of(qjxl_encode_image(path_loader, std::string("p"), int32_t{kWidth},
                                      int32_t{kHeight}, output, 0)),
            -3);
  EXPECT_EQ(code_of(qjxl_encode_image(path_loader, std::string("p"), int32_t{kWidth},
                                      int32_t{kHeight}, output, 0, 0.5)),
            -3);
  EXPECT_EQ(code_of(qjxl_encode_image(bytes_loader, bytes{1}, int32_t{kWidth}, int32_t{kHeight},
                                      output, 0)),
            -3);
  EXPECT_EQ(g_seen.calls, 0) << "no loader runs without a worker";
}

TEST_F(Api, CallsBeforeInitAnswerMinus3AndInfoWritesZeroes) {
  expect_every_worker_call_answers_minus3();
}

TEST_F(Api, CallsAfterDestroyAnswerMinus3) {
  qjxl_init();
  serve_one_call_on_each_worker();
  qjxl_destroy();
  expect_every_worker_call_answers_minus3();
}

// --- decode -------------------------------------------------------------------

void expect_decode_equals_reference(const bytes& jxl) {
  const fixtures::decoded reference = fixtures::reference_decode(jxl);
  ASSERT_GT(reference.width, 0u);
  bytes rgba(size_t{reference.width} * reference.height * 4, 0);
  qjxl_image_out out{rgba.data(), int32_t(reference.width), int32_t(reference.height)};
  bytes icc_data;
  bytes icc_original;
  const double result = qjxl_decode_image(jxl.data(), jxl.size(), &out, icc_data, icc_original);
  ASSERT_EQ(code_of(result), 0);
  EXPECT_GE(time_of(result), 0);
  EXPECT_TRUE(rgba == reference.rgba) << "pixels differ from libjxl's own decode";
  EXPECT_EQ(icc_data, reference.icc_data);
  EXPECT_EQ(icc_original, reference.icc_original);
}

TEST_F(Api, DecodeImageEqualsTheReferenceDecode) {
  qjxl_init();
  expect_decode_equals_reference(tiny_jxl());
}

// An ICC profile that libjxl cannot reduce to a colour space it names:
// libjxl's own sRGB profile with the exponent of its tone curve changed from
// 2.4 to 2.0. A lossy image described by it is decoded into another space
// than the one it was coded in, so its two profiles differ.
bytes unnamed_profile() {
  bytes icc = fixtures::reference_decode(tiny_jxl()).icc_original;
  const auto be32 = [&](size_t at) {
    return uint32_t{icc[at]} << 24 | uint32_t{icc[at + 1]} << 16 | uint32_t{icc[at + 2]} << 8 |
           uint32_t{icc[at + 3]};
  };
  if (icc.size() < 132) return {};
  bool changed = false;
  for (uint32_t i = 0, tags = be32(128); i < tags && 144 + 12 * i <= icc.size(); ++i) {
    const size_t entry = 132 + 12 * size_t{i};
    if (std::memcmp(&icc[entry + 1], "TRC", 3) != 0) continue;  // rTRC, gTRC, bTRC
    const size_t curve = be32(entry + 4);
    // 'para', 4 reserved bytes, function type, 2 reserved, then the exponent.
    if (curve + 16 > icc.size() || std::memcmp(&icc[curve], "para", 4) != 0) return {};
    const uint8_t two[4] = {0x00, 0x02, 0x00, 0x00};  // s15Fixed16
    std::memcpy(&icc[curve + 12], two, 4);
    changed = true;
  }
  std::fill(icc.begin() + 84, icc.begin() + 100, uint8_t{0});  // profile ID: not computed
  return changed ? icc : bytes{};
}

TEST_F(Api, DecodeImageGivesTheDataProfileFirstAndTheOriginalSecond) {
  const bytes icc = unnamed_profile();
  ASSERT_FALSE(icc.empty()) << "libjxl's sRGB profile has no parametric tone curve";
  fixtures::instance_ptr instance = fixtures::make_instance(1, 0);
  bytes jxl;
  ASSERT_EQ(qjxl_encode_image(instance.get(), tiny_rgb(), int32_t{kWidth}, int32_t{kHeight}, 0.9,
                              jxl, icc),
            0);
  const fixtures::decoded reference = fixtures::reference_decode(jxl);
  ASSERT_TRUE(reference.icc_original == icc) << "the encode did not keep the profile";
  ASSERT_FALSE(reference.icc_data == reference.icc_original) << "libjxl says the targets agree";
  qjxl_init();
  expect_decode_equals_reference(jxl);
}

TEST_F(Api, DecodeImageOfARealImageWithTwoProfilesEqualsTheReferenceDecode) {
  QJXL_REQUIRE_TESTDATA(path, "grayscale.jxl");
  const bytes jxl = fixtures::read_file(path);
  qjxl_init();
  expect_decode_equals_reference(jxl);
}

// --- loader-based encodes -------------------------------------------------------

TEST_F(Api, PathLoaderWithoutQualityFindsTheDefault0_9) {
  qjxl_init();
  reset_loader(tiny_rgb());
  bytes output;
  const std::string path = "/no/such/dir/picture.png";
  const double result =
      qjxl_encode_image(path_loader, path, int32_t{kWidth}, int32_t{kHeight}, output, 0);
  EXPECT_EQ(code_of(result), 0);
  EXPECT_GE(time_of(result), 0);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.quality, 0.9);
  EXPECT_EQ(g_seen.path, path);
  EXPECT_EQ(g_seen.width, int32_t{kWidth});
  EXPECT_EQ(g_seen.height, int32_t{kHeight});
  EXPECT_EQ(g_seen.size, 0);
  EXPECT_EQ(g_seen.is_jpeg, 0);
  EXPECT_NE(g_seen.thread, std::this_thread::get_id()) << "loaders run on the worker thread";
  EXPECT_TRUE(is_bare_codestream(output));
}

TEST_F(Api, PathLoaderWithQualityFindsTheCallersDoubleUnchanged) {
  qjxl_init();
  for (const double quality : {0.123456789, 0.9000000000000001, 1.7, -2.5}) {
    reset_loader(tiny_rgb());
    bytes output;
    EXPECT_EQ(code_of(qjxl_encode_image(path_loader, std::string("q"), int32_t{kWidth},
                                        int32_t{kHeight}, output, 0, quality)),
              0);
    EXPECT_EQ(g_seen.quality, quality);
    EXPECT_TRUE(is_bare_codestream(output));
  }
}

TEST_F(Api, BytesLoaderFindsTheDefault0_9AndACopyOfTheBytes) {
  qjxl_init();
  reset_loader(tiny_rgb());
  const bytes input = {0x10, 0x20, 0x30, 0x00, 0xFF};
  bytes output;
  EXPECT_EQ(code_of(qjxl_encode_image(bytes_loader, input, int32_t{kWidth}, int32_t{kHeight},
                                      output, 0)),
            0);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.quality, 0.9);
  EXPECT_EQ(g_seen.input, input);
  EXPECT_EQ(g_seen.size, 0);
  EXPECT_EQ(g_seen.is_jpeg, 0);
  EXPECT_TRUE(is_bare_codestream(output));
}

TEST_F(Api, LoaderThatFailsGivesMinus1AndNoOutput) {
  qjxl_init();
  reset_loader(tiny_rgb(), 4);
  bytes output{1, 2, 3};
  EXPECT_EQ(code_of(qjxl_encode_image(path_loader, std::string("x"), int32_t{kWidth},
                                      int32_t{kHeight}, output, 0)),
            -1);
  EXPECT_TRUE(output.empty());
}

TEST_F(Api, JpegThroughTheBytesLoaderIsRecompressedLosslessly) {
  const uint32_t width = 64;
  const uint32_t height = 48;
  const bytes jpeg = fixtures::encode_jpeg(fixtures::photo(width, height), width, height);
  ASSERT_LE(jpeg.size(), size_t{width} * height * 3);
  qjxl_init();
  reset_loader(jpeg);
  bytes output;
  EXPECT_EQ(code_of(qjxl_encode_image(bytes_loader, jpeg, int32_t(width), int32_t(height), output,
                                      1)),
            0);
  EXPECT_EQ(g_seen.is_jpeg, 1);
  EXPECT_FALSE(is_bare_codestream(output)) << "a JPEG recompression is a container";
  EXPECT_EQ(fixtures::reconstruct_jpeg(output), jpeg);
}

// --- synchronous encode -----------------------------------------------------------

TEST_F(Api, SynchronousEncodeGivesABareCodestreamWithoutAnyWorker) {
  // The synchronous encode does not depend on the library's state.
  fixtures::instance_ptr instance = fixtures::make_instance(2, 0);
  ASSERT_NE(instance, nullptr);
  bytes output;
  const bytes no_profile;
  EXPECT_EQ(qjxl_encode_image(instance.get(), tiny_rgb(), int32_t{kWidth}, int32_t{kHeight}, 0.9,
                              output, no_profile),
            0);
  ASSERT_TRUE(is_bare_codestream(output));
  const fixtures::decoded decoded = fixtures::reference_decode(output);
  EXPECT_EQ(decoded.width, kWidth);
  EXPECT_EQ(decoded.height, kHeight);
}

TEST_F(Api, SynchronousEncodeOfEmptyOrShortPixelsIsCode1) {
  fixtures::instance_ptr instance = fixtures::make_instance(1, 0);
  ASSERT_NE(instance, nullptr);
  const bytes no_profile;
  bytes output;
  EXPECT_EQ(qjxl_encode_image(instance.get(), bytes{}, int32_t{kWidth}, int32_t{kHeight}, 0.9,
                              output, no_profile),
            1);
  bytes short_rgb(tiny_rgb().begin(), tiny_rgb().end() - 1);
  EXPECT_EQ(qjxl_encode_image(instance.get(), short_rgb, int32_t{kWidth}, int32_t{kHeight}, 0.9,
                              output, no_profile),
            1);
}

TEST_F(Api, SynchronousEncodeOnADecodeOnlyInstanceIsCode1) {
  fixtures::instance_ptr instance = fixtures::make_instance(1, 1);
  ASSERT_NE(instance, nullptr);
  bytes output;
  EXPECT_EQ(qjxl_encode_image(instance.get(), tiny_rgb(), int32_t{kWidth}, int32_t{kHeight}, 0.9,
                              output, bytes{}),
            1);
}

TEST_F(Api, SynchronousEncodeEqualsTheLoaderEncodesByteForByte) {
  qjxl_init();
  // Same pixels, same thread count as the general worker.
  fixtures::instance_ptr instance = fixtures::make_instance(general_thread_count(), 0);
  ASSERT_NE(instance, nullptr);
  const bytes no_profile;
  const auto sync = [&](double quality) {
    bytes output;
    EXPECT_EQ(qjxl_encode_image(instance.get(), tiny_rgb(), int32_t{kWidth}, int32_t{kHeight},
                                quality, output, no_profile),
              0);
    return output;
  };
  const auto by_path = [&](const double* quality) {
    reset_loader(tiny_rgb());
    bytes output;
    const double result =
        quality ? qjxl_encode_image(path_loader, std::string("p"), int32_t{kWidth},
                                    int32_t{kHeight}, output, 0, *quality)
                : qjxl_encode_image(path_loader, std::string("p"), int32_t{kWidth},
                                    int32_t{kHeight}, output, 0);
    EXPECT_EQ(code_of(result), 0);
    return output;
  };
  const auto by_bytes = [&] {
    reset_loader(tiny_rgb());
    bytes output;
    EXPECT_EQ(code_of(qjxl_encode_image(bytes_loader, bytes{}, int32_t{kWidth}, int32_t{kHeight},
                                        output, 0)),
              0);
    return output;
  };

  const bytes at_0_9 = sync(0.9);
  ASSERT_TRUE(is_bare_codestream(at_0_9));
  const double q09 = 0.9;
  EXPECT_TRUE(at_0_9 == by_path(nullptr)) << "path loader, default quality";
  EXPECT_TRUE(at_0_9 == by_path(&q09)) << "path loader, quality 0.9";
  EXPECT_TRUE(at_0_9 == by_bytes()) << "bytes loader";
  // Both roads narrow the double to the nearest float.
  EXPECT_TRUE(sync(0.9000000001) == at_0_9);

  const double q05 = 0.5;
  const bytes at_0_5 = sync(0.5);
  EXPECT_TRUE(at_0_5 == by_path(&q05)) << "path loader, quality 0.5";
  EXPECT_FALSE(at_0_5 == at_0_9) << "the quality reaches the encoder";
}

}  // namespace
