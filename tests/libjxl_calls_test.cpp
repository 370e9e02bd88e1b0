// The library's calls into libjxl, and the public API's calls into the
// worker, seen from a build whose references to them are wrapped at link
// time (-Wl,--wrap=NAME, see tests/CMakeLists.txt): the order of the calls,
// the arguments that matter, and the ways out that real libjxl does not take
// on its own, made to happen on command.
//
// Only the calls made on the thread that records are logged or made to fail:
// the workers' threads and libjxl's pools run untouched beside it.
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "instance.h"
#include "support/fixtures.h"

namespace {

using fixtures::bytes;
using call_list = std::vector<std::string>;

// --- the log and the failure plan ---------------------------------------------

// What a wrapped call does when its turn comes.
enum class action { forward, refuse, raise };

// One planned outcome. Calls are counted by name from the start of a recording, so
// {"JxlThreadParallelRunnerCreate", 2, action::refuse} lets the first pool through and refuses the
// second.
struct planned_failure {
  std::string call;
  int nth;  // 1: the first call of that name
  action how;
};

struct recorder_state {
  call_list log;
  // Keyed by address. An entry goes when its handle is destroyed, because the allocator may give
  // the same address to a later handle.
  std::map<const void*, std::string> labels;
  // Goes up and never down: after worker1 and worker2 have ended, the next worker is worker3, even
  // at an old address.
  std::map<std::string, int> per_kind;  // labels handed out
  std::map<std::string, int> per_call;  // calls seen
  std::vector<planned_failure> plan;
};

// Being thread-local, it is false on the threads of workers and pools, so their calls pass
// straight through to the real functions.
thread_local bool t_recording = false;
recorder_state* g_state = nullptr;  // touched only on the recording thread
// Set when a frame buffer is handed to the decoder, cleared by the buffer's free or the end of the
// recording. It holds one address, so a second hand-over replaces the first.
std::atomic<void*> g_watched_pixels{nullptr};  // its free() is logged
size_t g_frame_slack = 0;  // readable bytes after the frame, recording thread only

// Records the wrapped calls made on this thread while it lives.
class recording {
 public:
  // The state is complete before t_recording goes on, since from then on the calls of this thread
  // use it. Recordings must not nest: there is one g_state, and the inner one's destructor would
  // end the outer recording too.
  explicit recording(std::vector<planned_failure> plan = {}) {
    state_.plan = std::move(plan);
    g_state = &state_;
    t_recording = true;
  }
  // Logging stops before state_ is destroyed, so frees made while the members go away do not reach
  // a dying log.
  ~recording() {
    t_recording = false;
    g_state = nullptr;
    g_watched_pixels = nullptr;
  }
  // g_state points into this object, and the destructor of a copy would switch the recording off.
  recording(const recording&) = delete;
  recording& operator=(const recording&) = delete;

  const call_list& log() const { return state_.log; }
  // The name under which a handle appears in the log ("" if it never did).
  std::string label(const void* p) const {
    auto it = state_.labels.find(p);
    return it == state_.labels.end() ? "" : it->second;
  }

 private:
  recorder_state state_;
};

bool on() { return t_recording && g_state; }

void record(const std::string& entry) {
  if (on()) g_state->log.push_back(entry);
}

// "decoder1", "decoder2", ... in the order the handles first appear.
std::string label(const void* p, const char* kind) {
  if (!p) return "nullptr";
  if (!on()) return kind;
  auto it = g_state->labels.find(p);
  // The first name stays, whatever kind is asked for now: destroy() passes "unknown" yet logs
  // "encoder1" for a handle seen before.
  if (it != g_state->labels.end()) return it->second;
  // A handle made before the recording is numbered when it first appears. With an instance made
  // earlier, the encoder's pool becomes runner1 at JxlEncoderSetParallelRunner, although the
  // decoder has a pool too.
  const std::string name = kind + std::to_string(++g_state->per_kind[kind]);
  g_state->labels[p] = name;
  return name;
}

void forget(const void* p) {
  if (on()) g_state->labels.erase(p);
}

// Counts the call and says what this one does.
action turn(const char* call) {
  // Outside a recording nothing is counted, so calls made before or after it cannot use up an nth.
  if (!on()) return action::forward;
  const int n = ++g_state->per_call[call];
  for (const planned_failure& f : g_state->plan) {
    if (f.call == call && f.nth == n) return f.how;
  }
  return action::forward;
}

std::string bool_arg(JXL_BOOL b) { return b ? "1" : "0"; }

// A create call: null or a throw when refused, as libjxl 0.7 does (it throws
// std::system_error when the system refuses its pool a thread).
template <typename Real>
auto create(const char* call, const std::string& args, const char* kind, Real real)
    -> decltype(real()) {
  // The entry is finished only once the outcome is known, so whatever real() logs by itself on
  // this thread comes ahead of it.
  const std::string entry = std::string(call) + "(" + args + ") -> ";
  switch (turn(call)) {
    case action::refuse:
      record(entry + "refused");
      return nullptr;
    case action::raise:
      // Logs the same text as a null answer, so that one expected list serves both ways of
      // failing.
      record(entry + "refused");
      throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
    case action::forward:
      break;
  }
  // label() needs the pointer, so the real call comes first. If libjxl itself answers null, the
  // entry ends in "nullptr" and not in "refused".
  auto* made = real();
  record(entry + label(made, kind));
  return made;
}

template <typename Real>
void destroy(const char* call, void* handle, Real real) {
  // The label is read before forget() drops it. A null handle is logged as "nullptr" and still
  // passed on; the first handle that this recording has not met shows as "unknown1".
  record(std::string(call) + "(" + label(handle, "unknown") + ")");
  forget(handle);
  real();
}

// A call with a status: refused calls return the error status without
// reaching libjxl.
template <typename Status, typename Real>
Status status_call(const char* call, const std::string& args, Status error, Real real) {
  const std::string entry = std::string(call) + (args.empty() ? "" : "(" + args + ")");
  // Both refuse and raise end here as an error status; only create() throws. A forwarded call is
  // logged before real() runs, the other way round from create().
  if (turn(call) != action::forward) {
    record(entry + " -> refused");
    return error;
  }
  record(entry);
  return real();
}

const char* option_name(JxlEncoderFrameSettingId option) {
  switch (option) {
    case JXL_ENC_FRAME_SETTING_EFFORT:
      return "effort";
    case JXL_ENC_FRAME_SETTING_DECODING_SPEED:
      return "decoding speed";
    default:
      return "other option";
  }
}

bool is_srgb(const JxlColorEncoding& c) {
  return c.color_space == JXL_COLOR_SPACE_RGB && c.white_point == JXL_WHITE_POINT_D65 &&
         c.primaries == JXL_PRIMARIES_SRGB && c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

std::string float_arg(float f) {
  char text[32];
  // Nine significant digits are enough to tell any two floats apart, so 2.27777791 in an expected
  // entry stands for exactly one float value.
  std::snprintf(text, sizeof text, "%.9g", double{f});
  return text;
}

}  // namespace

// --- the wrappers ---------------------------------------------------------------

extern "C" {
// With --wrap=NAME the linker sends references to NAME to __wrap_NAME, and those to __real_NAME to
// libjxl's own function. The symbols must match letter for letter, hence the C linkage.
JxlDecoder* __real_JxlDecoderCreate(const JxlMemoryManager*);
void __real_JxlDecoderDestroy(JxlDecoder*);
JxlEncoder* __real_JxlEncoderCreate(const JxlMemoryManager*);
void __real_JxlEncoderDestroy(JxlEncoder*);
void* __real_JxlThreadParallelRunnerCreate(const JxlMemoryManager*, size_t);
void __real_JxlThreadParallelRunnerDestroy(void*);
void __real_JxlEncoderReset(JxlEncoder*);
JxlEncoderStatus __real_JxlEncoderSetParallelRunner(JxlEncoder*, JxlParallelRunner, void*);
JxlEncoderStatus __real_JxlEncoderUseContainer(JxlEncoder*, JXL_BOOL);
JxlEncoderStatus __real_JxlEncoderStoreJPEGMetadata(JxlEncoder*, JXL_BOOL);
void __real_JxlEncoderInitBasicInfo(JxlBasicInfo*);
JxlEncoderStatus __real_JxlEncoderSetBasicInfo(JxlEncoder*, const JxlBasicInfo*);
JxlEncoderFrameSettings* __real_JxlEncoderFrameSettingsCreate(JxlEncoder*,
                                                              const JxlEncoderFrameSettings*);
JxlEncoderStatus __real_JxlEncoderFrameSettingsSetOption(JxlEncoderFrameSettings*,
                                                         JxlEncoderFrameSettingId, int64_t);
JxlEncoderStatus __real_JxlEncoderSetICCProfile(JxlEncoder*, const uint8_t*, size_t);
void __real_JxlColorEncodingSetToSRGB(JxlColorEncoding*, JXL_BOOL);
JxlEncoderStatus __real_JxlEncoderSetColorEncoding(JxlEncoder*, const JxlColorEncoding*);
JxlEncoderStatus __real_JxlEncoderSetFrameDistance(JxlEncoderFrameSettings*, float);
JxlEncoderStatus __real_JxlEncoderAddImageFrame(const JxlEncoderFrameSettings*,
                                                const JxlPixelFormat*, const void*, size_t);
JxlEncoderStatus __real_JxlEncoderAddJPEGFrame(const JxlEncoderFrameSettings*, const uint8_t*,
                                               size_t);
void __real_JxlEncoderCloseInput(JxlEncoder*);
JxlEncoderStatus __real_JxlEncoderProcessOutput(JxlEncoder*, uint8_t**, size_t*);
JxlDecoderStatus __real_JxlDecoderSetImageOutBuffer(JxlDecoder*, const JxlPixelFormat*, void*,
                                                    size_t);
size_t __real_JxlDecoderReleaseInput(JxlDecoder*);
void __real_free(void*);
// qjxl_worker_create(int, int) and qjxl_worker_destroy(void*), as api.cpp
// refers to them.
void* __real__Z18qjxl_worker_createii(int32_t, int32_t);
// The mangled name carries the parameter types: 19 is the length of qjxl_worker_destroy and Pv is
// void*, as 18 and ii are for the two ints of the other. A changed signature changes the symbol,
// and the wrapper would no longer meet the call.
void __real__Z19qjxl_worker_destroyPv(void*);

// Codec instance.

JxlDecoder* __wrap_JxlDecoderCreate(const JxlMemoryManager* mm) {
  return create("JxlDecoderCreate", label(mm, "manager"), "decoder",
                [&] { return __real_JxlDecoderCreate(mm); });
}
void __wrap_JxlDecoderDestroy(JxlDecoder* dec) {
  destroy("JxlDecoderDestroy", dec, [&] { __real_JxlDecoderDestroy(dec); });
}
JxlEncoder* __wrap_JxlEncoderCreate(const JxlMemoryManager* mm) {
  return create("JxlEncoderCreate", label(mm, "manager"), "encoder",
                [&] { return __real_JxlEncoderCreate(mm); });
}
void __wrap_JxlEncoderDestroy(JxlEncoder* enc) {
  destroy("JxlEncoderDestroy", enc, [&] { __real_JxlEncoderDestroy(enc); });
}
void* __wrap_JxlThreadParallelRunnerCreate(const JxlMemoryManager* mm, size_t threads) {
  // Both pools share the call name, so a plan tells them apart by nth: in a full instance 1 is the
  // encoder's and 2 the decoder's.
  return create("JxlThreadParallelRunnerCreate",
                label(mm, "manager") + ", " + std::to_string(threads), "runner",
                [&] { return __real_JxlThreadParallelRunnerCreate(mm, threads); });
}
void __wrap_JxlThreadParallelRunnerDestroy(void* runner) {
  destroy("JxlThreadParallelRunnerDestroy", runner,
          [&] { __real_JxlThreadParallelRunnerDestroy(runner); });
}

// Encoder.

void __wrap_JxlEncoderReset(JxlEncoder* enc) {
  // Returns nothing, so it is logged but cannot be refused. Labels of frame settings stay after a
  // reset; the tests log one encode per recording, which keeps settings1 unambiguous.
  record("JxlEncoderReset");
  __real_JxlEncoderReset(enc);
}
JxlEncoderStatus __wrap_JxlEncoderSetParallelRunner(JxlEncoder* enc, JxlParallelRunner fn,
                                                    void* runner) {
  const std::string fn_name =
      fn == JxlThreadParallelRunner ? "JxlThreadParallelRunner" : "another function";
  return status_call("JxlEncoderSetParallelRunner", fn_name + ", " + label(runner, "runner"),
                     JXL_ENC_ERROR,
                     [&] { return __real_JxlEncoderSetParallelRunner(enc, fn, runner); });
}
JxlEncoderStatus __wrap_JxlEncoderUseContainer(JxlEncoder* enc, JXL_BOOL use) {
  return status_call("JxlEncoderUseContainer", bool_arg(use), JXL_ENC_ERROR,
                     [&] { return __real_JxlEncoderUseContainer(enc, use); });
}
JxlEncoderStatus __wrap_JxlEncoderStoreJPEGMetadata(JxlEncoder* enc, JXL_BOOL store) {
  return status_call("JxlEncoderStoreJPEGMetadata", bool_arg(store), JXL_ENC_ERROR,
                     [&] { return __real_JxlEncoderStoreJPEGMetadata(enc, store); });
}
void __wrap_JxlEncoderInitBasicInfo(JxlBasicInfo* info) {
  record("JxlEncoderInitBasicInfo");
  __real_JxlEncoderInitBasicInfo(info);
}
JxlEncoderStatus __wrap_JxlEncoderSetBasicInfo(JxlEncoder* enc, const JxlBasicInfo* info) {
  // Reads info before the turn is decided, so info must not be null even for a refused call. Zero
  // exponent bits in the entry means integer samples.
  const std::string args = std::to_string(info->xsize) + "x" + std::to_string(info->ysize) +
                           ", " + std::to_string(info->bits_per_sample) + " bits, " +
                           std::to_string(info->exponent_bits_per_sample) +
                           " exponent bits, original profile " +
                           bool_arg(info->uses_original_profile);
  return status_call("JxlEncoderSetBasicInfo", args, JXL_ENC_ERROR,
                     [&] { return __real_JxlEncoderSetBasicInfo(enc, info); });
}
JxlEncoderFrameSettings* __wrap_JxlEncoderFrameSettingsCreate(
    JxlEncoder* enc, const JxlEncoderFrameSettings* source) {
  return create("JxlEncoderFrameSettingsCreate", label(source, "settings"), "settings",
                [&] { return __real_JxlEncoderFrameSettingsCreate(enc, source); });
}
JxlEncoderStatus __wrap_JxlEncoderFrameSettingsSetOption(JxlEncoderFrameSettings* settings,
                                                         JxlEncoderFrameSettingId option,
                                                         int64_t value) {
  return status_call(
      "JxlEncoderFrameSettingsSetOption",
      label(settings, "settings") + ", " + option_name(option) + ", " + std::to_string(value),
      JXL_ENC_ERROR,
      [&] { return __real_JxlEncoderFrameSettingsSetOption(settings, option, value); });
}
JxlEncoderStatus __wrap_JxlEncoderSetICCProfile(JxlEncoder* enc, const uint8_t* icc,
                                                size_t size) {
  return status_call("JxlEncoderSetICCProfile", std::to_string(size) + " bytes", JXL_ENC_ERROR,
                     [&] { return __real_JxlEncoderSetICCProfile(enc, icc, size); });
}
void __wrap_JxlColorEncodingSetToSRGB(JxlColorEncoding* color, JXL_BOOL is_gray) {
  record("JxlColorEncodingSetToSRGB(gray " + bool_arg(is_gray) + ")");
  __real_JxlColorEncodingSetToSRGB(color, is_gray);
}
JxlEncoderStatus __wrap_JxlEncoderSetColorEncoding(JxlEncoder* enc,
                                                   const JxlColorEncoding* color) {
  return status_call("JxlEncoderSetColorEncoding", is_srgb(*color) ? "sRGB" : "not sRGB",
                     JXL_ENC_ERROR,
                     [&] { return __real_JxlEncoderSetColorEncoding(enc, color); });
}
JxlEncoderStatus __wrap_JxlEncoderSetFrameDistance(JxlEncoderFrameSettings* settings,
                                                   float distance) {
  return status_call("JxlEncoderSetFrameDistance",
                     label(settings, "settings") + ", " + float_arg(distance), JXL_ENC_ERROR,
                     [&] { return __real_JxlEncoderSetFrameDistance(settings, distance); });
}
JxlEncoderStatus __wrap_JxlEncoderAddImageFrame(const JxlEncoderFrameSettings* settings,
                                                const JxlPixelFormat* format,
                                                const void* pixels, size_t size) {
  // Enum values go in as plain numbers. For the 48 by 32 test image the last figure is 48 * 32 * 3
  // = 4608 bytes, which with align 0 means rows without padding.
  const std::string args =
      label(settings, "settings") + ", " + std::to_string(format->num_channels) +
      " channels, type " + std::to_string(format->data_type) + ", endianness " +
      std::to_string(format->endianness) + ", align " + std::to_string(format->align) + ", " +
      std::to_string(size) + " bytes";
  return status_call("JxlEncoderAddImageFrame", args, JXL_ENC_ERROR, [&] {
    return __real_JxlEncoderAddImageFrame(settings, format, pixels, size);
  });
}
JxlEncoderStatus __wrap_JxlEncoderAddJPEGFrame(const JxlEncoderFrameSettings* settings,
                                               const uint8_t* jpeg, size_t size) {
  return status_call("JxlEncoderAddJPEGFrame",
                     label(settings, "settings") + ", " + std::to_string(size) + " bytes",
                     JXL_ENC_ERROR,
                     [&] { return __real_JxlEncoderAddJPEGFrame(settings, jpeg, size); });
}
void __wrap_JxlEncoderCloseInput(JxlEncoder* enc) {
  record("JxlEncoderCloseInput");
  __real_JxlEncoderCloseInput(enc);
}

// Logged with the space offered. A refused call first lets libjxl write
// kPartialWrite bytes, which the caller must keep.
constexpr size_t kPartialWrite = 10;

JxlEncoderStatus __wrap_JxlEncoderProcessOutput(JxlEncoder* enc, uint8_t** next, size_t* avail) {
  // Taken before the call, because libjxl lowers *avail as it writes.
  const std::string entry = "JxlEncoderProcessOutput(" + std::to_string(*avail) + ")";
  if (turn("JxlEncoderProcessOutput") == action::forward) {
    record(entry);
    return __real_JxlEncoderProcessOutput(enc, next, avail);
  }
  record(entry + " -> refused");
  // Never more than the caller has left. libjxl then moves *next on and lowers partial to what
  // stayed unused: of the caller's 64 bytes, 10 are passed on, and if all are written partial ends
  // at 0 and *avail at 54.
  size_t partial = std::min(*avail, kPartialWrite);
  const size_t offered = partial;
  __real_JxlEncoderProcessOutput(enc, next, &partial);
  *avail -= offered - partial;
  // The real status is dropped. The caller sees an error although *next and *avail have moved, so
  // it must count the written bytes from them.
  return JXL_ENC_ERROR;
}

// Decoder: the frame buffer's hand-over, the input's release and the
// buffer's free.

JxlDecoderStatus __wrap_JxlDecoderSetImageOutBuffer(JxlDecoder* dec,
                                                    const JxlPixelFormat* format, void* buffer,
                                                    size_t size) {
  if (on()) {
    // Set before the turn is decided, so that the free of a refused buffer is logged as well.
    g_watched_pixels = buffer;
    // malloc_usable_size gives the usable length of the block, so the difference is what lies past
    // the frame within it. buffer has to be the start of a malloc block, and size no more than its
    // length, or the unsigned subtraction wraps.
    g_frame_slack = malloc_usable_size(buffer) - size;
  }
  return status_call("JxlDecoderSetImageOutBuffer", label(buffer, "pixels"), JXL_DEC_ERROR,
                     [&] { return __real_JxlDecoderSetImageOutBuffer(dec, format, buffer, size); });
}
size_t __wrap_JxlDecoderReleaseInput(JxlDecoder* dec) {
  record("JxlDecoderReleaseInput");
  return __real_JxlDecoderReleaseInput(dec);
}
void __wrap_free(void* p) {
  // Reached from any thread, so t_recording is tested before the watched address. A free of the
  // watched buffer by another thread goes through unlogged and leaves the watch set.
  if (p && t_recording && p == g_watched_pixels.load()) {
    // Ends the watch before the block is given back: the allocator may reuse the address, and a
    // later free of it would be logged as a second one.
    g_watched_pixels = nullptr;
    record("free(" + label(p, "pixels") + ")");
    forget(p);
  }
  __real_free(p);
}

// Public API: the workers qjxl_init and qjxl_destroy make and end.

void* __wrap__Z18qjxl_worker_createii(int32_t threads, int32_t mode) {
  // Does not go through create(): no turn is taken here, so a plan cannot make a worker fail.
  void* worker = __real__Z18qjxl_worker_createii(threads, mode);
  record("qjxl_worker_create(" + std::to_string(threads) + ", " + std::to_string(mode) +
         ") -> " + label(worker, "worker"));
  return worker;
}
void __wrap__Z19qjxl_worker_destroyPv(void* worker) {
  destroy("qjxl_worker_destroy", worker, [&] { __real__Z19qjxl_worker_destroyPv(worker); });
}
}  // extern "C"

namespace {

// --- helpers --------------------------------------------------------------------

std::string capture_stderr(const std::function<void()>& fn) {
  // Redirects the stderr of the whole process, so text from other threads is caught too. Captures
  // cannot be nested, and fn must return normally, or the redirection stays in place.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// The log up to the close of input, and the output calls after it.
struct encode_log {
  call_list setup;
  call_list drain;
};

encode_log split_at_drain(const call_list& log) {
  // Sorted by name and not by position: rfind at position 0 means "starts with". A setup call made
  // during the drain lands at the end of setup, where the comparison with the expected list
  // catches it.
  encode_log split;
  for (const std::string& entry : log) {
    (entry.rfind("JxlEncoderProcessOutput", 0) == 0 ? split.drain : split.setup).push_back(entry);
  }
  return split;
}

// The output calls of a drain into an array that starts at 64 bytes and
// doubles: the space offered is 64, then the length reached so far.
call_list doubling_drain(size_t calls) {
  call_list drain;
  size_t offered = 64;
  for (size_t i = 0; i < calls; ++i) {
    drain.push_back("JxlEncoderProcessOutput(" + std::to_string(offered) + ")");
    // The first growth, from 64 to 128 bytes, frees 64 again, so the second call sees the same
    // space as the first. For calls = 4 the list is 64, 64, 128, 256, out of arrays of 64, 128,
    // 256 and 512 bytes.
    if (i > 0) offered *= 2;
  }
  return drain;
}

JxlEncoder* encoder_of(const fixtures::instance_ptr& h) {
  return static_cast<const qjxl_instance*>(h.get())->encoder;
}
void* encoder_runner_of(const fixtures::instance_ptr& h) {
  return static_cast<const qjxl_instance*>(h.get())->encoder_runner;
}

int32_t pixel_encode(JxlEncoder* enc, void* runner, const bytes& rgb, int32_t w, int32_t h,
                     bytes* out, const bytes& icc = {}) {
  // The last argument is fixed at 0.9, which the expected logs show as frame distance 2.27777791.
  // An empty icc, the default, leads to the sRGB calls in place of a profile.
  return qjxl_encode_data(enc, runner, rgb.data(), static_cast<uint32_t>(rgb.size()), w, h, out,
                          &icc, 0.9f);
}

int32_t recompress(JxlEncoder* enc, void* runner, const bytes& jpeg, bytes* out) {
  return qjxlenc_encode_jpeg_lossless(enc, runner, jpeg.data(), static_cast<uint32_t>(jpeg.size()),
                                      out);
}

// --- codec instance ---------------------------------------------------------------

struct instance_case {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores and
  // must be unique within the table.
  const char* name;
  int32_t threads;
  int32_t mode;
  const char* failing;  // the create call that fails, or nullptr
  int nth;
  call_list calls;  // creation, and the release of a failed one
};

void PrintTo(const instance_case& c, std::ostream* os) { *os << c.name; }

class InstanceCalls : public testing::TestWithParam<instance_case> {};

TEST_P(InstanceCalls, FailedCreationReleasesExactlyWhatExistsInItsOrder) {
  const instance_case& c = GetParam();
  // libjxl answers with null, or 0.7's pools throw when refused a thread.
  for (action how : {action::refuse, action::raise}) {
    SCOPED_TRACE(how == action::refuse ? "null" : "throw");
    // A new recording per round restarts the counts and labels, so the same nth and the same names
    // hold for both ways of failing.
    recording rec({{c.failing, c.nth, how}});
    // The exception of the second round must be caught inside: if it came out here, the test would
    // fail.
    void* instance = qjxl_create_instance(c.threads, c.mode);
    EXPECT_EQ(instance, nullptr);
    EXPECT_EQ(rec.log(), c.calls);
    qjxl_destroy_instance(instance);
  }
}

// A failed creation releases the encoder before the decoder, and the encoder before its pool. In
// "decoder_runner" the second pool is refused, so encoder1, runner1 and decoder1 go, in that
// order. The refused part has no destroy entry.
INSTANTIATE_TEST_SUITE_P(
    EachFailurePoint, InstanceCalls,
    testing::Values(
        instance_case{"decoder", 2, 0, "JxlDecoderCreate", 1,
                      {"JxlDecoderCreate(nullptr) -> refused"}},
        instance_case{"decoder_decode_only", 1, 1, "JxlDecoderCreate", 1,
                      {"JxlDecoderCreate(nullptr) -> refused"}},
        instance_case{"encoder", 2, 0, "JxlEncoderCreate", 1,
                      {"JxlDecoderCreate(nullptr) -> decoder1",
                       "JxlEncoderCreate(nullptr) -> refused", "JxlDecoderDestroy(decoder1)"}},
        instance_case{"encoder_runner", 2, 0, "JxlThreadParallelRunnerCreate", 1,
                      {"JxlDecoderCreate(nullptr) -> decoder1",
                       "JxlEncoderCreate(nullptr) -> encoder1",
                       "JxlThreadParallelRunnerCreate(nullptr, 2) -> refused",
                       "JxlEncoderDestroy(encoder1)", "JxlDecoderDestroy(decoder1)"}},
        instance_case{"decoder_runner", 3, 0, "JxlThreadParallelRunnerCreate", 2,
                      {"JxlDecoderCreate(nullptr) -> decoder1",
                       "JxlEncoderCreate(nullptr) -> encoder1",
                       "JxlThreadParallelRunnerCreate(nullptr, 3) -> runner1",
                       "JxlThreadParallelRunnerCreate(nullptr, 3) -> refused",
                       "JxlEncoderDestroy(encoder1)", "JxlThreadParallelRunnerDestroy(runner1)",
                       "JxlDecoderDestroy(decoder1)"}},
        instance_case{"decoder_runner_decode_only", 2, 1, "JxlThreadParallelRunnerCreate", 1,
                      {"JxlDecoderCreate(nullptr) -> decoder1",
                       "JxlThreadParallelRunnerCreate(nullptr, 2) -> refused",
                       "JxlDecoderDestroy(decoder1)"}}),
    [](const testing::TestParamInfo<instance_case>& info) { return info.param.name; });

struct lifetime_case {
  const char* name;
  int32_t threads;
  int32_t mode;
  call_list create;
  call_list destroy;
};

void PrintTo(const lifetime_case& c, std::ostream* os) { *os << c.name; }

class InstanceLifetime : public testing::TestWithParam<lifetime_case> {};

TEST_P(InstanceLifetime, CreatesEncoderPoolFirstAndDestroysBothCodecsBeforeEitherPool) {
  const lifetime_case& c = GetParam();
  recording rec;
  void* handle = qjxl_create_instance(c.threads, c.mode);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(rec.log(), c.create);
  const auto* instance = static_cast<const qjxl_instance*>(handle);
  // The log alone shows two pools that look alike; the labels tell which field holds which. The
  // encoder's comes first, so the decoder's is runner2, except in mode 1, where no encoder pool
  // exists and it is runner1.
  if (instance->encoder_runner) {
    EXPECT_EQ(rec.label(instance->encoder_runner), "runner1");
  }
  if (instance->decoder_runner) {
    EXPECT_EQ(rec.label(instance->decoder_runner), c.mode == 1 ? "runner1" : "runner2");
  }
  // log() refers to the live log, so the length is taken before the destroy calls add to it.
  const size_t created = rec.log().size();
  qjxl_destroy_instance(handle);
  EXPECT_EQ(call_list(rec.log().begin() + created, rec.log().end()), c.destroy);
}

// A finished instance ends its decoder first, unlike a failed creation, and its pools last, in the
// reverse order of their making. Mode 5 with one thread gets an encoder but no pool.
INSTANTIATE_TEST_SUITE_P(
    Modes, InstanceLifetime,
    testing::Values(
        lifetime_case{"full",
                      3,
                      0,
                      {"JxlDecoderCreate(nullptr) -> decoder1",
                       "JxlEncoderCreate(nullptr) -> encoder1",
                       "JxlThreadParallelRunnerCreate(nullptr, 3) -> runner1",
                       "JxlThreadParallelRunnerCreate(nullptr, 3) -> runner2"},
                      {"JxlDecoderDestroy(decoder1)", "JxlEncoderDestroy(encoder1)",
                       "JxlThreadParallelRunnerDestroy(runner2)",
                       "JxlThreadParallelRunnerDestroy(runner1)"}},
        lifetime_case{"decode_only",
                      2,
                      1,
                      {"JxlDecoderCreate(nullptr) -> decoder1",
                       "JxlThreadParallelRunnerCreate(nullptr, 2) -> runner1"},
                      {"JxlDecoderDestroy(decoder1)", "JxlThreadParallelRunnerDestroy(runner1)"}},
        lifetime_case{"single_thread",
                      1,
                      5,
                      {"JxlDecoderCreate(nullptr) -> decoder1",
                       "JxlEncoderCreate(nullptr) -> encoder1"},
                      {"JxlDecoderDestroy(decoder1)", "JxlEncoderDestroy(encoder1)"}}),
    [](const testing::TestParamInfo<lifetime_case>& info) { return info.param.name; });

// --- encode layer -------------------------------------------------------------------

constexpr int32_t kWidth = 48;
constexpr int32_t kHeight = 32;

const bytes& rgb() {
  static const bytes pixels = fixtures::photo(kWidth, kHeight);
  return pixels;
}

const bytes& jpeg() {
  static const bytes file = fixtures::encode_jpeg(rgb(), kWidth, kHeight);
  return file;
}

// The images are made outside any recording: making them calls libjxl too.

// An ICC profile that libjxl accepts: the one its decoder reports for sRGB.
const bytes& icc() {
  // Encodes and decodes an image on its first call. Inside a recording those calls would be logged
  // and counted by turn(), so a test has to ask for the profile once before it starts to record.
  static const bytes profile =
      fixtures::reference_decode(fixtures::encode_jxl(rgb(), kWidth, kHeight, 3)).icc_data;
  return profile;
}

// The order matters to libjxl: basic info goes before the colour encoding, and both before the
// frame. The list is for a null runner. One test inserts an entry at index 8, in front of
// JxlColorEncodingSetToSRGB, so a new line above that moves the index.
const call_list kPixelSetupSrgb = {
    "JxlEncoderReset",
    "JxlEncoderUseContainer(0)",
    "JxlEncoderStoreJPEGMetadata(0)",
    "JxlEncoderInitBasicInfo",
    "JxlEncoderSetBasicInfo(48x32, 8 bits, 0 exponent bits, original profile 0)",
    "JxlEncoderFrameSettingsCreate(nullptr) -> settings1",
    "JxlEncoderFrameSettingsSetOption(settings1, decoding speed, 4)",
    "JxlEncoderFrameSettingsSetOption(settings1, effort, 1)",
    "JxlColorEncodingSetToSRGB(gray 0)",
    "JxlEncoderSetColorEncoding(sRGB)",
    "JxlEncoderSetFrameDistance(settings1, 2.27777791)",
    "JxlEncoderAddImageFrame(settings1, 3 channels, type 2, endianness 0, align 0, 4608 bytes)",
    "JxlEncoderCloseInput",
};

// The setup calls, then a drain that doubled from 64 bytes until it held
// the output.
void expect_calls(const call_list& log, const call_list& setup, const bytes& out) {
  const encode_log split = split_at_drain(log);
  EXPECT_EQ(split.setup, setup);
  // With an empty drain, size() - 1 would wrap. ASSERT returns from this helper only; the test
  // that called it goes on.
  ASSERT_FALSE(split.drain.empty());
  EXPECT_EQ(split.drain, doubling_drain(split.drain.size()));
  // The array's length at the last call: 64 << 3 = 512 for four calls.
  const size_t capacity = size_t{64} << (split.drain.size() - 1);
  EXPECT_LE(out.size(), capacity);
  // The array before the last doubling must have been filled, or the last call was not needed:
  // after four calls the output has at least 256 bytes. Exactly 256 is allowed, since libjxl can
  // fill the space and still ask for more. One call had no smaller array to fill.
  if (split.drain.size() > 1) {
    EXPECT_GE(out.size(), capacity / 2);
  }
}

TEST(PixelEncodeCalls, OrderWithSrgb) {
  fixtures::instance_ptr h = fixtures::make_instance(1, 0);
  bytes out(1000, 0xA5);  // the first pass still offers exactly 64 bytes
  recording rec;
  ASSERT_EQ(pixel_encode(encoder_of(h), nullptr, rgb(), kWidth, kHeight, &out), 1);
  expect_calls(rec.log(), kPixelSetupSrgb, out);
}

TEST(PixelEncodeCalls, OrderWithARunnerAndAnAcceptedProfile) {
  fixtures::instance_ptr h = fixtures::make_instance(2, 0);
  // Also makes the profile now, while nothing is recorded yet.
  ASSERT_FALSE(icc().empty());
  bytes out;
  recording rec;
  ASSERT_EQ(pixel_encode(encoder_of(h), encoder_runner_of(h), rgb(), kWidth, kHeight, &out, icc()),
            1);
  // The accepted profile takes the place of both sRGB calls, and the runner is set straight after
  // the reset.
  expect_calls(rec.log(),
               {
                   "JxlEncoderReset",
                   "JxlEncoderSetParallelRunner(JxlThreadParallelRunner, runner1)",
                   "JxlEncoderUseContainer(0)",
                   "JxlEncoderStoreJPEGMetadata(0)",
                   "JxlEncoderInitBasicInfo",
                   "JxlEncoderSetBasicInfo(48x32, 8 bits, 0 exponent bits, original profile 0)",
                   "JxlEncoderFrameSettingsCreate(nullptr) -> settings1",
                   "JxlEncoderFrameSettingsSetOption(settings1, decoding speed, 4)",
                   "JxlEncoderFrameSettingsSetOption(settings1, effort, 1)",
                   "JxlEncoderSetICCProfile(" + std::to_string(icc().size()) + " bytes)",
                   "JxlEncoderSetFrameDistance(settings1, 2.27777791)",
                   "JxlEncoderAddImageFrame(settings1, 3 channels, type 2, endianness 0, align 0, "
                   "4608 bytes)",
                   "JxlEncoderCloseInput",
               },
               out);
  // The instance has two pools, and the first to appear is runner1 whichever it is; this makes
  // sure that it was the encoder's.
  EXPECT_EQ(rec.label(encoder_runner_of(h)), "runner1");
}

TEST(PixelEncodeCalls, ARefusedProfileIsReplacedBySrgbWithoutAMessage) {
  fixtures::instance_ptr h = fixtures::make_instance(1, 0);
  const bytes& profile = icc();  // made with libjxl, before the recording
  bytes out;
  recording rec({{"JxlEncoderSetICCProfile", 1, action::refuse}});
  const std::string err = capture_stderr([&] {
    EXPECT_EQ(pixel_encode(encoder_of(h), nullptr, rgb(), kWidth, kHeight, &out, profile), 1);
  });
  call_list setup = kPixelSetupSrgb;
  // Index 8 lies between the effort option and JxlColorEncodingSetToSRGB: the refusal is logged,
  // then the rest of the sRGB setup runs as if no profile had been given.
  setup.insert(setup.begin() + 8,
               "JxlEncoderSetICCProfile(" + std::to_string(icc().size()) + " bytes) -> refused");
  expect_calls(rec.log(), setup, out);
  // Looks for the ending that the messages in the refusal table share, so other text on stderr
  // does not fail the test.
  EXPECT_EQ(err.find(" failed"), std::string::npos) << err;
}

TEST(RecompressCalls, Order) {
  for (int32_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    fixtures::instance_ptr h = fixtures::make_instance(threads, 0);
    bytes out(1000, 0xA5);
    recording rec;
    ASSERT_EQ(recompress(encoder_of(h), encoder_runner_of(h), jpeg(), &out), 1);
    // No basic info, colour or distance: libjxl takes the first two from the JPEG, and nothing is
    // quantised again. The container is on because the data to rebuild the JPEG file is stored in
    // a box of its own, which a bare codestream cannot hold.
    call_list setup = {
        "JxlEncoderReset",
        "JxlEncoderFrameSettingsCreate(nullptr) -> settings1",
        "JxlEncoderFrameSettingsSetOption(settings1, decoding speed, 4)",
        "JxlEncoderFrameSettingsSetOption(settings1, effort, 1)",
        "JxlEncoderUseContainer(1)",
        "JxlEncoderStoreJPEGMetadata(1)",
        "JxlEncoderAddJPEGFrame(settings1, " + std::to_string(jpeg().size()) + " bytes)",
        "JxlEncoderCloseInput",
    };
    if (threads > 1) {
      setup.insert(setup.begin() + 1, "JxlEncoderSetParallelRunner(JxlThreadParallelRunner, runner1)");
    }
    expect_calls(rec.log(), setup, out);
  }
}

// Refusals before the drain: result 0, the one message, the output as it
// was, and no call after the refused one.
struct refusal_case {
  const char* name;
  bool jpeg;
  bool with_icc;
  // Must not be empty: the last entry names the call that ends the encode. Entries before it are
  // refusals that the encode survives.
  std::vector<planned_failure> plan;
  const char* message;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class EncodeRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(EncodeRefusal, EndsWithItsMessageAndLeavesTheOutputUntouched) {
  const refusal_case& c = GetParam();
  fixtures::instance_ptr h = fixtures::make_instance(2, 0);
  const bytes profile = c.with_icc ? icc() : bytes{};
  const bytes before(1000, 0xA5);
  bytes out = before;
  int32_t result = -1;
  std::string err;
  call_list log;
  {
    // Its scope ends before the retry below, which therefore runs without a plan. The log is
    // copied out because it goes with the recording.
    recording rec(c.plan);
    err = capture_stderr([&] {
      result = c.jpeg ? recompress(encoder_of(h), encoder_runner_of(h), jpeg(), &out)
                      : pixel_encode(encoder_of(h), encoder_runner_of(h), rgb(), kWidth, kHeight,
                                     &out, profile);
    });
    log = rec.log();
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(err, c.message);
  EXPECT_EQ(out, before);
  ASSERT_FALSE(log.empty());
  const std::string& last_plan = c.plan.back().call;
  // rfind at position 0 tests the beginning of the entry. If another recorded call had followed
  // the refusal, that one would be the last entry instead.
  EXPECT_EQ(log.back().rfind(last_plan, 0), 0u) << "calls went on after " << last_plan;
  EXPECT_NE(log.back().find("-> refused"), std::string::npos) << log.back();

  // The same encoder works again afterwards.
  EXPECT_EQ(c.jpeg ? recompress(encoder_of(h), encoder_runner_of(h), jpeg(), &out)
                   : pixel_encode(encoder_of(h), encoder_runner_of(h), rgb(), kWidth, kHeight, &out),
            1);
}

// The test's instance has two threads, or the runner rows would never meet their call. In
// "pixel_srgb_after_a_refused_profile" the first refusal leads to the sRGB calls and the second
// ends them, with one message for the two.
INSTANTIATE_TEST_SUITE_P(
    Calls, EncodeRefusal,
    testing::Values(
        refusal_case{"pixel_runner", false, false,
                     {{"JxlEncoderSetParallelRunner", 1, action::refuse}},
                     "JxlEncoderSetParallelRunner failed\n"},
        refusal_case{"recompress_runner", true, false,
                     {{"JxlEncoderSetParallelRunner", 1, action::refuse}},
                     "JxlEncoderSetParallelRunner failed\n"},
        refusal_case{"pixel_srgb", false, false,
                     {{"JxlEncoderSetColorEncoding", 1, action::refuse}},
                     "JxlEncoderSetColorEncoding failed\n"},
        refusal_case{"pixel_srgb_after_a_refused_profile", false, true,
                     {{"JxlEncoderSetICCProfile", 1, action::refuse},
                      {"JxlEncoderSetColorEncoding", 1, action::refuse}},
                     "JxlEncoderSetColorEncoding failed\n"},
        refusal_case{"pixel_frame_settings", false, false,
                     {{"JxlEncoderFrameSettingsCreate", 1, action::refuse}},
                     "JxlEncoderFrameSettingsCreate failed\n"},
        refusal_case{"recompress_frame_settings", true, false,
                     {{"JxlEncoderFrameSettingsCreate", 1, action::refuse}},
                     "JxlEncoderFrameSettingsCreate failed\n"}),
    [](const testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

// A drain that fails on its k-th output call keeps every byte written before
// the failure, the refused call's own partial write included.
TEST(DrainFailure, KeepsTheBytesWrittenBeforeItAndWritesItsMessage) {
  fixtures::instance_ptr h = fixtures::make_instance(1, 0);
  for (bool lossless : {false, true}) {
    auto run = [&](bytes* out) {
      return lossless ? recompress(encoder_of(h), nullptr, jpeg(), out)
                      : pixel_encode(encoder_of(h), nullptr, rgb(), kWidth, kHeight, out);
    };
    // The yardstick for the runs below, which relies on the encoder giving the same bytes for the
    // same input.
    bytes whole;
    ASSERT_EQ(run(&whole), 1);
    // Before the fourth call 256 bytes are written, and the partial write adds 10; with a shorter
    // output the planned refusal might not come or might keep fewer bytes.
    ASSERT_GT(whole.size(), 256u + kPartialWrite) << "too short to reach a fourth call";
    for (int k = 1; k <= 4; ++k) {
      SCOPED_TRACE(std::string(lossless ? "recompression" : "pixel encode") + ", call " +
                   std::to_string(k));
      // Old content that must not stay in front of the result. Unlike a refusal before the drain,
      // this failure replaces the output.
      bytes out(3, 0x5A);
      int32_t result = -1;
      std::string err;
      call_list drain;
      {
        recording rec({{"JxlEncoderProcessOutput", k, action::refuse}});
        err = capture_stderr([&] { result = run(&out); });
        drain = split_at_drain(rec.log()).drain;
      }
      EXPECT_EQ(result, 0);
      EXPECT_EQ(err, "JxlEncoderProcessOutput failed\n");
      call_list expected = doubling_drain(k);
      expected.back() += " -> refused";
      EXPECT_EQ(drain, expected);
      // Call k follows an array filled to 64 << (k - 2) bytes: 64, 128 and 256 for k = 2, 3 and 4,
      // so 74, 138 and 266 bytes are kept. k = 1 stands apart because nothing was written yet and
      // the shift would be negative; it keeps 10.
      const size_t kept = (k == 1 ? 0 : size_t{64} << (k - 2)) + kPartialWrite;
      EXPECT_EQ(out, bytes(whole.begin(), whole.begin() + kept));
    }
  }
}

// --- decode layer -----------------------------------------------------------------

TEST(DecodeCalls, TheInputIsReleasedBeforeTheFrameIsFreed) {
  fixtures::instance_ptr h = fixtures::make_instance(2, 0);
  const bytes jxl = fixtures::encode_jxl(rgb(), kWidth, kHeight, 3);
  struct decode_case {
    const char* name;
    std::vector<planned_failure> plan;
    int32_t result;
    const char* buffer_entry;
  };
  const decode_case cases[] = {
      {"decoded", {}, 0, "JxlDecoderSetImageOutBuffer(pixels1)"},
      {"buffer refused",
       {{"JxlDecoderSetImageOutBuffer", 1, action::refuse}},
       5,
       "JxlDecoderSetImageOutBuffer(pixels1) -> refused"},
  };
  for (const decode_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes out(size_t{kWidth} * kHeight * 4);
    bytes icc_data, icc_original;
    recording rec(c.plan);
    EXPECT_EQ(qjxldec_decode_data(h.get(), jxl.data(), jxl.size(), out.data(), kWidth, kHeight,
                                  &icc_data, &icc_original),
              c.result);
    // Exact equality, so the buffer is freed once, after the release, whether or not it was
    // accepted. The outer parentheses keep the commas in the braces from being read as macro
    // arguments.
    EXPECT_EQ(rec.log(), (call_list{c.buffer_entry, "JxlDecoderReleaseInput", "free(pixels1)"}));
  }
}

// libyuv may read up to 64 bytes past a source's last byte, so the frame that
// the decoder scales from is followed by that much of its own allocation:
// for a small frame and for a large, huge-page one (a whole number of 2 MiB
// pages, which would leave nothing after it).
TEST(DecodeCalls, TheFrameIsFollowedByReadableSlack) {
  fixtures::instance_ptr h = fixtures::make_instance(2, 0);
  // 1024 * 512 pixels at four bytes are 2,097,152 bytes, exactly 2 MiB, the size at which rounding
  // up to whole pages adds no byte by itself.
  for (auto [width, height] : {std::pair{kWidth, kHeight}, std::pair{1024, 512}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const bytes jxl = fixtures::encode_jxl(fixtures::photo(uint32_t(width), uint32_t(height)),
                                           uint32_t(width), uint32_t(height), 3);
    bytes out(size_t(width) * height * 4);
    bytes icc_data, icc_original;
    recording rec;
    // A recording does not reset it; without this the value of the first size would pass for the
    // second if no buffer was handed over.
    g_frame_slack = 0;
    // Asks for half the width and height, 24 by 16 for the small image, so the decoder has to
    // scale from a frame of its own.
    ASSERT_EQ(qjxldec_decode_data(h.get(), jxl.data(), jxl.size(), out.data(), width / 2,
                                  height / 2, &icc_data, &icc_original),
              0);
    EXPECT_GE(g_frame_slack, 64u);
  }
}

// --- public API ---------------------------------------------------------------------

TEST(ApiCalls, InitAndDestroyMakeAndEndTheGeneralWorkerFirst) {
  // The general worker is expected to get at least two threads: a machine that reports 1 gives 2,
  // one that reports 8 gives 8.
  const auto hardware = static_cast<int32_t>(JxlThreadParallelRunnerDefaultNumWorkerThreads());
  const std::string general = "qjxl_worker_create(" + std::to_string(std::max(hardware, 2)) + ", 0)";
  recording rec;
  qjxl_init();
  // The old pair has to end before the new pair is made, so the two never exist side by side.
  qjxl_init();  // a restart
  qjxl_destroy();
  qjxl_destroy();  // nothing left to end
  // Within a pair, the general worker is made first and also ended first. Numbers run on to
  // worker3 and worker4, because ended workers give up their label but not their number. The
  // second destroy must add no entry.
  EXPECT_EQ(rec.log(), (call_list{
                           general + " -> worker1",
                           "qjxl_worker_create(1, 1) -> worker2",
                           "qjxl_worker_destroy(worker1)",
                           "qjxl_worker_destroy(worker2)",
                           general + " -> worker3",
                           "qjxl_worker_create(1, 1) -> worker4",
                           "qjxl_worker_destroy(worker3)",
                           "qjxl_worker_destroy(worker4)",
                       }));
}

}  // namespace
