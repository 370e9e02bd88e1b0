#include "instance.h"

#include <jxl/thread_parallel_runner.h>

#include <cstddef>

#include "qjxl/qjxl.h"

namespace {

constexpr int32_t kDecodeOnly = 1;

// Releases what a failed creation made so far, in the fixed order encoder,
// encoder runner, decoder, decoder runner.
void release_partial(qjxl_instance* instance) {
  if (instance->encoder) JxlEncoderDestroy(instance->encoder);
  if (instance->encoder_runner) JxlThreadParallelRunnerDestroy(instance->encoder_runner);
  if (instance->decoder) JxlDecoderDestroy(instance->decoder);
  if (instance->decoder_runner) JxlThreadParallelRunnerDestroy(instance->decoder_runner);
  delete instance;
}

// Runs one libjxl create call. libjxl 0.7 throws (std::system_error) when
// the system refuses its pool a thread; that counts as the call's failure,
// like a null result.
template <typename Create>
auto create_or_null(Create create) noexcept -> decltype(create()) {
  try {
    return create();
  } catch (...) {
    return nullptr;
  }
}

JxlDecoder* make_decoder() {
  return create_or_null([] { return JxlDecoderCreate(nullptr); });
}

JxlEncoder* make_encoder() {
  return create_or_null([] { return JxlEncoderCreate(nullptr); });
}

void* make_runner(int32_t threads) {
  return create_or_null(
      [threads] { return JxlThreadParallelRunnerCreate(nullptr, static_cast<size_t>(threads)); });
}

}  // namespace

void* qjxl_create_instance(int32_t threads, int32_t mode) {
  auto* instance = new qjxl_instance{};
  instance->decoder = make_decoder();
  if (!instance->decoder) {
    release_partial(instance);
    return nullptr;
  }
  if (mode != kDecodeOnly) {
    instance->encoder = make_encoder();
    if (!instance->encoder) {
      release_partial(instance);
      return nullptr;
    }
  }
  if (threads < 2) return instance;

  // The encoder's pool is made before the decoder's.
  if (mode != kDecodeOnly) {
    instance->encoder_runner = make_runner(threads);
    if (!instance->encoder_runner) {
      release_partial(instance);
      return nullptr;
    }
  }
  instance->decoder_runner = make_runner(threads);
  if (!instance->decoder_runner) {
    release_partial(instance);
    return nullptr;
  }
  return instance;
}

void qjxl_destroy_instance(void* handle) {
  if (!handle) return;
  auto* instance = static_cast<qjxl_instance*>(handle);
  // Both codecs go before either pool.
  if (instance->decoder) JxlDecoderDestroy(instance->decoder);
  if (instance->encoder) JxlEncoderDestroy(instance->encoder);
  if (instance->decoder_runner) JxlThreadParallelRunnerDestroy(instance->decoder_runner);
  if (instance->encoder_runner) JxlThreadParallelRunnerDestroy(instance->encoder_runner);
  delete instance;
}
