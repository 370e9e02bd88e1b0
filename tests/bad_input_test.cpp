// Bad input through the public API: small valid files cut at every byte,
// with single bits flipped, and with the declared image size raised to the
// largest the format allows. Every call must return a code, leave the
// caller's arrays as documented (the destination untouched on every nonzero
// code but 6), and take no more heap than a small multiple of what the
// declared image needs when its data is really there.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QJXL_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QJXL_SANITIZED_HEAP 1
#endif
#endif

#if defined(QJXL_SANITIZED_HEAP)
#if __has_include(<sanitizer/allocator_interface.h>)  // clang's; gcc has no malloc hooks
#include <sanitizer/allocator_interface.h>
#define QJXL_SANITIZER_HOOKS 1
#define QJXL_HEAP_ACCOUNTING 1
#endif
#elif defined(__GLIBC__)
#include <malloc.h>
#define QJXL_COUNTING_MALLOC 1
#define QJXL_HEAP_ACCOUNTING 1
#endif

// --- heap accounting --------------------------------------------------------------
// Live heap bytes of the whole process, libjxl's threads included, and their
// high-water mark. Sanitizer builds learn of every allocation through the
// runtime's hooks; other builds put counting wrappers around glibc's own
// allocator in place of malloc and its kin. Either way the counts are
// process-wide by nature. Elsewhere nothing is counted and the heap checks
// hold trivially.
namespace {

#if defined(QJXL_HEAP_ACCOUNTING)
constexpr bool kHeapAccounting = true;
#else
constexpr bool kHeapAccounting = false;
#endif

std::atomic<int64_t> g_heap_live{0};
std::atomic<int64_t> g_heap_peak{0};

[[maybe_unused]] void note_alloc(size_t n) {
  const int64_t now = g_heap_live.fetch_add(int64_t(n)) + int64_t(n);
  int64_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}

[[maybe_unused]] void note_free(size_t n) { g_heap_live.fetch_sub(int64_t(n)); }

// Heap taken at the worst moment since construction, above what was live then.
class heap_meter {
 public:
  heap_meter() : base_(g_heap_live.load()) { g_heap_peak.store(base_); }
  int64_t peak() const { return g_heap_peak.load() - base_; }

 private:
  int64_t base_;
};

#if defined(QJXL_SANITIZER_HOOKS)
void on_malloc(const volatile void*, size_t size) { note_alloc(size); }
void on_free(const volatile void* p) { note_free(__sanitizer_get_allocated_size(p)); }
[[maybe_unused]] const int g_hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif

}  // namespace

#if defined(QJXL_COUNTING_MALLOC)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) noexcept {
  void* p = __libc_malloc(size);
  if (p) note_alloc(malloc_usable_size(p));
  return p;
}
void* calloc(size_t count, size_t size) noexcept {
  void* p = __libc_calloc(count, size);
  if (p) note_alloc(malloc_usable_size(p));
  return p;
}
void* realloc(void* old, size_t size) noexcept {
  const size_t old_size = old ? malloc_usable_size(old) : 0;
  void* p = __libc_realloc(old, size);
  if (p) {
    note_free(old_size);
    note_alloc(malloc_usable_size(p));
  } else if (size == 0) {
    note_free(old_size);  // glibc freed it
  }
  return p;
}
void* memalign(size_t alignment, size_t size) noexcept {
  void* p = __libc_memalign(alignment, size);
  if (p) note_alloc(malloc_usable_size(p));
  return p;
}
void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) noexcept {
  if (p) note_free(malloc_usable_size(p));
  __libc_free(p);
}
}  // extern "C"
#endif

namespace {

using fixtures::bytes;

constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;
constexpr uint8_t kFill = 0x5A;
constexpr size_t kGuard = 64;  // bytes past the destination that nothing may write
constexpr int64_t kMiB = int64_t{1} << 20;

int32_t code_of(double result) { return qjxl_get_error_code(&result); }

// --- one decode and one basic-info read, with everything they leave ------------------

struct decode_seen {
  int32_t code = 0;
  bool pixels_written = false;  // any byte of the destination changed
  bool guard_intact = true;
  bytes icc_data;
  bytes icc_original;
  int32_t info_code = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t heap_peak = 0;  // the worse of the two calls
};

decode_seen decode_and_info(const bytes& input) {
  decode_seen seen;
  bytes dst(size_t{kWidth} * kHeight * 4 + kGuard, kFill);
  seen.icc_data.assign(5, kFill);
  seen.icc_original.assign(5, kFill);
  qjxl_image_out out{dst.data(), kWidth, kHeight};
  {
    heap_meter meter;
    seen.code = code_of(
        qjxl_decode_image(input.data(), input.size(), &out, seen.icc_data, seen.icc_original));
    seen.heap_peak = meter.peak();
  }
  const auto end_of_image = dst.end() - std::ptrdiff_t{kGuard};
  seen.pixels_written =
      std::any_of(dst.begin(), end_of_image, [](uint8_t b) { return b != kFill; });
  seen.guard_intact = std::all_of(end_of_image, dst.end(), [](uint8_t b) { return b == kFill; });

  seen.width = seen.height = 0xA5A5A5A5u;
  heap_meter meter;
  seen.info_code =
      code_of(qjxl_decode_image_info(input.data(), input.size(), &seen.width, &seen.height));
  seen.heap_peak = std::max(seen.heap_peak, meter.peak());
  return seen;
}

// RGBA8 bytes of the declared image when the library could decode it at all
// (below 2^32 bytes); 0 when it is larger or unknown.
int64_t declared_rgba(const decode_seen& seen) {
  if (seen.info_code != 0) return 0;
  const uint64_t bytes_needed = uint64_t{seen.width} * seen.height * 4;
  return bytes_needed < (uint64_t{1} << 32) ? int64_t(bytes_needed) : 0;
}

// What the documented outcome says of any decode and info call.
void expect_documented(const decode_seen& seen, const std::string& what) {
  static const std::set<int32_t> kDecodeCodes = {0, 1, 2, 3, 5, 6, -1};
  static const std::set<int32_t> kInfoCodes = {0, 1, 2, 3, 4, -1};
  EXPECT_EQ(kDecodeCodes.count(seen.code), 1u) << what << ": decode code " << seen.code;
  EXPECT_EQ(kInfoCodes.count(seen.info_code), 1u) << what << ": info code " << seen.info_code;
  EXPECT_TRUE(seen.guard_intact) << what << ": written past the destination";
  if (seen.code != 0 && seen.code != 6) {
    EXPECT_FALSE(seen.pixels_written) << what << ": destination written with code " << seen.code;
  }
  if (seen.info_code != 0) {
    EXPECT_EQ(seen.width, 0u) << what;
    EXPECT_EQ(seen.height, 0u) << what;
  }
}

// --- the files ---------------------------------------------------------------------

struct jxl_sample {
  bytes file = fixtures::encode_jxl(fixtures::photo(kWidth, kHeight), kWidth, kHeight, 3);
  decode_seen good = decode_and_info(file);
  bytes pixels = fixtures::reference_decode(file).rgba;
};

const jxl_sample& sample() {
  static const jxl_sample s;
  return s;
}

// Heap a bad input may take: what the valid file takes, twice, and a margin
// for libjxl's own bookkeeping, plus a small multiple of the declared image.
int64_t heap_allowed(const decode_seen& seen) {
  return 2 * sample().good.heap_peak + 16 * kMiB + 2 * declared_rgba(seen);
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    qjxl_init();
    ASSERT_EQ(sample().good.code, 0);
    ASSERT_EQ(sample().good.info_code, 0);
    if (kHeapAccounting) {
      ASSERT_GT(sample().good.heap_peak, 0) << "the heap accounting sees no allocation";
    }
  }
  void TearDown() override { qjxl_destroy(); }
};

// --- JPEG XL cut short -----------------------------------------------------------------

TEST_F(BadInput, JxlCutAtEveryByteEndsTooEarlyAndKeepsTheCallersArraysAsDocumented) {
  const bytes& file = sample().file;
  const decode_seen& good = sample().good;
  ASSERT_FALSE(good.icc_data.empty());
  bool info_complete = false;
  bool profiles_seen = false;
  for (size_t n = 0; n < file.size(); ++n) {
    const bytes cut(file.begin(), file.begin() + std::ptrdiff_t(n));
    const decode_seen seen = decode_and_info(cut);
    const std::string what = "cut at " + std::to_string(n);
    expect_documented(seen, what);
    EXPECT_EQ(seen.code, 3) << what;
    EXPECT_LE(seen.heap_peak, heap_allowed(good)) << what;

    // Once the headers are in, every longer prefix gives the size...
    if (seen.info_code == 0) {
      info_complete = true;
      EXPECT_EQ(seen.width, uint32_t{kWidth}) << what;
      EXPECT_EQ(seen.height, uint32_t{kHeight}) << what;
    } else {
      EXPECT_FALSE(info_complete) << what << ": info code " << seen.info_code;
      EXPECT_EQ(seen.info_code, 3) << what;
    }
    // ... and once the colour encoding is in, both profiles.
    const bool has_profiles = !seen.icc_data.empty();
    EXPECT_EQ(!seen.icc_original.empty(), has_profiles) << what;
    if (has_profiles) {
      EXPECT_EQ(seen.icc_data, good.icc_data) << what;
      EXPECT_EQ(seen.icc_original, good.icc_original) << what;
      profiles_seen = true;
    } else {
      EXPECT_FALSE(profiles_seen) << what << ": profiles lost with a longer prefix";
    }
    if (HasFailure()) break;
  }
  EXPECT_TRUE(info_complete);
  EXPECT_TRUE(profiles_seen);
  std::printf("bad input: %zu cuts of a %zu-byte JPEG XL file\n", file.size(), file.size());
}

// --- JPEG XL with one bit flipped ------------------------------------------------------

// Every bit of the first bytes (signature, headers, table of contents) and
// one bit of each later byte, the bit moving along with the offset.
std::vector<std::pair<size_t, int>> flips_of(size_t size) {
  constexpr size_t kEveryBitBytes = 128;
  std::vector<std::pair<size_t, int>> flips;
  for (size_t i = 0; i < size; ++i) {
    if (i < kEveryBitBytes) {
      for (int bit = 0; bit < 8; ++bit) flips.emplace_back(i, bit);
    } else {
      flips.emplace_back(i, int(i % 8));
    }
  }
  return flips;
}

TEST_F(BadInput, JxlWithOneBitFlippedGivesACodeAndStaysWithinItsHeap) {
  const bytes& file = sample().file;
  int decoded = 0;
  const auto flips = flips_of(file.size());
  for (const auto& [at, bit] : flips) {
    bytes flipped = file;
    flipped[at] ^= uint8_t(1u << bit);
    const decode_seen seen = decode_and_info(flipped);
    const std::string what = "bit " + std::to_string(bit) + " of byte " + std::to_string(at);
    expect_documented(seen, what);
    EXPECT_LE(seen.heap_peak, heap_allowed(seen))
        << what << " declares " << seen.width << " x " << seen.height;
    decoded += seen.code == 0;
    if (HasFailure()) break;
  }
  std::printf("bad input: %zu single-bit flips of a %zu-byte JPEG XL file, %d still decoded\n",
              flips.size(), file.size(), decoded);
}

// --- JPEG XL declaring a larger image than its data holds -----------------------------------

// Codestream bits are read least significant bit first.
struct bit_reader {
  const bytes& in;
  size_t pos = 0;
  uint32_t read(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++pos) v |= uint32_t((in[pos / 8] >> (pos % 8)) & 1) << i;
    return v;
  }
};

struct bit_writer {
  bytes out;
  size_t pos = 0;
  void write(uint64_t v, int count) {
    for (int i = 0; i < count; ++i, ++pos) {
      if (pos / 8 == out.size()) out.push_back(0);
      out[pos / 8] |= uint8_t(((v >> i) & 1) << (pos % 8));
    }
  }
};

// End of the size header of a bare codestream that uses the short form (both
// sizes multiples of 8 up to 256), in bits from the start of the file.
size_t short_size_header_end(const bytes& jxl) {
  bit_reader r{jxl, 16};
  if (r.read(1) != 1) return 0;
  r.read(5);                      // ysize / 8 - 1
  if (r.read(3) == 0) r.read(5);  // no ratio: xsize / 8 - 1
  return r.pos;
}

// The same codestream with a long-form size header in place of the short one:
// both sizes as 30-bit fields (the widest, up to 2^30), the image metadata
// bits that followed the header as they were up to `metadata_end`, zero bits
// to the next byte, and the rest of the file byte for byte. The frames start
// on a byte, so they are found again as long as `metadata_end` is right.
bytes with_declared_size(const bytes& jxl, uint32_t xsize, uint32_t ysize, size_t metadata_end) {
  bit_writer w;
  w.write(0x0AFF, 16);
  w.write(0, 1);  // long form
  w.write(3, 2);  // 30-bit field
  w.write(ysize - 1, 30);
  w.write(0, 3);  // no ratio: xsize follows
  w.write(3, 2);
  w.write(xsize - 1, 30);
  bit_reader r{jxl, short_size_header_end(jxl)};
  while (r.pos < metadata_end) w.write(r.read(1), 1);
  bytes out = std::move(w.out);
  out.insert(out.end(), jxl.begin() + std::ptrdiff_t((metadata_end + 7) / 8), jxl.end());
  return out;
}

// Where the image metadata ends is found by trying: the first end at which
// the long header with the true size gives back exactly the same image. The
// raised files use the same header layout, so they line up the same way.
size_t metadata_end(const bytes& jxl, const bytes& pixels) {
  fixtures::instance_ptr instance = fixtures::make_instance(1, 1);
  const size_t first = short_size_header_end(jxl);
  for (size_t end = first; end < first + 8 * 64 && end < 8 * jxl.size(); ++end) {
    const bytes candidate = with_declared_size(jxl, kWidth, kHeight, end);
    bytes rgba(pixels.size());
    std::vector<uint8_t> icc_data;
    std::vector<uint8_t> icc_original;
    if (qjxldec_decode_data(instance.get(), candidate.data(), candidate.size(), rgba.data(), kWidth,
                            kHeight, &icc_data, &icc_original) == 0 &&
        rgba == pixels) {
      return end;
    }
  }
  return 0;
}

TEST_F(BadInput, JxlDeclaringTheLargestSizeOverItsRealDataFailsWithoutTakingThatMemory) {
  const bytes& file = sample().file;
  ASSERT_NE(short_size_header_end(file), 0u) << "the sample no longer has a short size header";
  const size_t end = metadata_end(file, sample().pixels);
  ASSERT_NE(end, 0u) << "could not find where the image metadata ends";

  constexpr uint32_t kMax = uint32_t{1} << 30;
  const std::pair<uint32_t, uint32_t> sizes[] = {
      {kMax, kMax},   {kMax, kHeight}, {kWidth, kMax},  {kMax - 1, kHeight},
      {40000, 40000}, {32768, 32768},  {65536, kHeight}};
  for (const auto& [xsize, ysize] : sizes) {
    const decode_seen seen = decode_and_info(with_declared_size(file, xsize, ysize, end));
    const std::string what = std::to_string(xsize) + " x " + std::to_string(ysize);
    expect_documented(seen, what);
    EXPECT_NE(seen.code, 0) << what;
    EXPECT_EQ(seen.info_code, 0) << what;
    EXPECT_EQ(seen.width, xsize) << what;
    EXPECT_EQ(seen.height, ysize) << what;
    EXPECT_LE(seen.heap_peak, heap_allowed(seen)) << what;
  }
  std::printf("bad input: %zu JPEG XL files declaring up to 2^30 x 2^30 pixels\n",
              std::size(sizes));
}

// --- JPEG files for recompression ---------------------------------------------------------

int32_t jpeg_loader(const std::vector<uint8_t>& file, request_image* image) {
  if (!file.empty()) std::memcpy(image->data, file.data(), file.size());
  image->size = static_cast<int32_t>(file.size());
  return 0;
}

struct recompress_seen {
  int32_t code = 0;
  bytes output;
  int64_t heap_peak = 0;
};

recompress_seen recompress(const bytes& jpeg) {
  recompress_seen seen;
  seen.output.assign(5, kFill);
  const auto width = static_cast<int32_t>(std::max<size_t>(jpeg.size(), 1));
  heap_meter meter;
  seen.code = code_of(qjxl_encode_image(jpeg_loader, jpeg, width, 1, seen.output, 1));
  seen.heap_peak = meter.peak();
  return seen;
}

const bytes& sample_jpeg() {
  static const bytes jpeg =
      fixtures::encode_jpeg(fixtures::photo(kWidth, kHeight), kWidth, kHeight);
  return jpeg;
}

// A JPEG file that libjxl takes, broken or not, must still come back byte for
// byte; one it refuses gives -1 and no output.
void expect_recompressed_or_refused(const bytes& jpeg, const recompress_seen& seen,
                                    int64_t heap_allowed, const std::string& what) {
  if (seen.code == 0) {
    EXPECT_EQ(fixtures::reconstruct_jpeg(seen.output), jpeg) << what;
  } else {
    EXPECT_EQ(seen.code, -1) << what;
    EXPECT_TRUE(seen.output.empty()) << what;
  }
  EXPECT_LE(seen.heap_peak, heap_allowed) << what;
}

class BadJpeg : public BadInput {
 protected:
  void SetUp() override {
    BadInput::SetUp();
    const recompress_seen good = recompress(sample_jpeg());
    ASSERT_EQ(good.code, 0);
    if (kHeapAccounting) {
      ASSERT_GT(good.heap_peak, 0);
    }
    heap_allowed_ = 2 * good.heap_peak + 16 * kMiB;
  }
  int64_t heap_allowed_ = 0;
};

TEST_F(BadJpeg, CutAtEveryByteIsRecompressedExactlyOrRefused) {
  const bytes& jpeg = sample_jpeg();
  int accepted = 0;
  for (size_t n = 0; n < jpeg.size(); ++n) {
    const bytes cut(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(n));
    const recompress_seen seen = recompress(cut);
    expect_recompressed_or_refused(cut, seen, heap_allowed_, "cut at " + std::to_string(n));
    accepted += seen.code == 0;
    if (HasFailure()) break;
  }
  std::printf("bad input: %zu cuts of a %zu-byte JPEG file, %d accepted\n", jpeg.size(),
              jpeg.size(), accepted);
}

// Each byte of the segments before the scan data, then every fourth byte of
// the entropy-coded data (a flip there is mostly taken as it is, and each one
// costs a rebuild).
TEST_F(BadJpeg, OneBitFlippedIsRecompressedExactlyOrRefused) {
  const bytes& jpeg = sample_jpeg();
  size_t scan = 0;  // the start-of-scan marker, FF DA
  for (size_t i = 2; i + 1 < jpeg.size() && scan == 0; ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scan = i;
  }
  ASSERT_NE(scan, 0u);
  int tried = 0;
  int accepted = 0;
  for (size_t at = 0; at < jpeg.size(); at += at < scan + 16 ? 1 : 4) {
    bytes flipped = jpeg;
    flipped[at] ^= uint8_t(1u << (at % 8));
    const recompress_seen seen = recompress(flipped);
    expect_recompressed_or_refused(flipped, seen, heap_allowed_,
                                   "flip in byte " + std::to_string(at));
    ++tried;
    accepted += seen.code == 0;
    if (HasFailure()) break;
  }
  std::printf("bad input: %d single-bit flips of a %zu-byte JPEG file, %d accepted\n", tried,
              jpeg.size(), accepted);
}

TEST_F(BadJpeg, DeclaringTheLargestSizeOverItsRealDataTakesNoMoreMemory) {
  const bytes& jpeg = sample_jpeg();

  // The baseline frame header: FF C0, length, precision, height, width.
  size_t sof = 0;
  for (size_t i = 2; i + 9 < jpeg.size() && sof == 0; ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) sof = i;
  }
  ASSERT_NE(sof, 0u);
  ASSERT_EQ(jpeg[sof + 5] * 256 + jpeg[sof + 6], kHeight);
  for (const auto& [height, width] :
       {std::pair{0xFFFF, 0xFFFF}, std::pair{0xFFFF, kWidth}, std::pair{kHeight, 0xFFFF}}) {
    bytes raised = jpeg;
    raised[sof + 5] = uint8_t(height >> 8);
    raised[sof + 6] = uint8_t(height);
    raised[sof + 7] = uint8_t(width >> 8);
    raised[sof + 8] = uint8_t(width);
    const recompress_seen seen = recompress(raised);
    const std::string what = std::to_string(width) + " x " + std::to_string(height);
    expect_recompressed_or_refused(raised, seen, heap_allowed_, what);
  }
}

}  // namespace
