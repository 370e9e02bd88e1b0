// Decode layer: result codes of both
// functions, native-size and scaled decodes against libjxl and libyuv, both
// ICC targets, truncated and foreign input, orientation, animation, runners.
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <libyuv/scale_argb.h>
#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dec.h"
#include "scale.h"
#include "support/fixtures.h"

namespace {

using fixtures::bytes;

// ---------------------------------------------------------------------------
// Local helpers
// ---------------------------------------------------------------------------

// A caller's RGBA8 destination with a guard region on both sides; every byte
// starts as a position-dependent value so that "untouched" is exact.
class guarded_rgba {
 public:
  static constexpr size_t kGuard = 4096;

  guarded_rgba(int64_t width, int64_t height)
      : storage_(kGuard * 2 + size_t(width > 0 ? width : 0) * size_t(height > 0 ? height : 0) * 4) {
    for (size_t i = 0; i < storage_.size(); ++i) storage_[i] = uint8_t(i * 13 + 5);
    pristine_ = storage_;
  }
  uint8_t* data() { return storage_.data() + kGuard; }
  bool untouched() const { return storage_ == pristine_; }
  bool guards_untouched() const {
    return std::memcmp(storage_.data(), pristine_.data(), kGuard) == 0 &&
           std::memcmp(storage_.data() + storage_.size() - kGuard,
                       pristine_.data() + pristine_.size() - kGuard, kGuard) == 0;
  }
  bytes pixels() const { return bytes(storage_.begin() + kGuard, storage_.end() - kGuard); }
  const bytes& all() const { return storage_; }

 private:
  bytes storage_;
  bytes pristine_;
};

const bytes kJunkIcc(3001, 0xA5);  // what the profile arrays hold on entry

struct decode_result {
  int32_t code = 99;
  bytes icc_data;
  bytes icc_original;
};

decode_result decode_into(void* instance, const bytes& jxl, size_t size, guarded_rgba* dst,
                          int32_t width, int32_t height) {
  decode_result r;
  r.icc_data = kJunkIcc;
  r.icc_original = kJunkIcc;
  r.code = qjxldec_decode_data(instance, jxl.data(), size, dst->data(), width, height, &r.icc_data,
                               &r.icc_original);
  return r;
}

decode_result decode_into(void* instance, const bytes& jxl, guarded_rgba* dst, int32_t width,
                          int32_t height) {
  return decode_into(instance, jxl, jxl.size(), dst, width, height);
}

// A JxlBasicInfo filled with a marker, to see whether it was written.
JxlBasicInfo marked_info() {
  JxlBasicInfo info;
  std::memset(&info, 0x5A, sizeof info);
  return info;
}

bool same_bytes(const JxlBasicInfo& a, const JxlBasicInfo& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// libyuv's box filter over the whole reference image: what a scaled decode
// must give (one cell at the decode layer's tile size).
bytes box_scaled(const fixtures::decoded& ref, int32_t width, int32_t height) {
  bytes out(size_t(width) * size_t(height) * 4);
  EXPECT_EQ(libyuv::ARGBScale(ref.rgba.data(), int(ref.width * 4), int(ref.width), int(ref.height),
                              out.data(), width * 4, width, height, libyuv::kFilterBox),
            0);
  return out;
}

bytes photo_jxl(uint32_t width, uint32_t height, uint32_t channels = 3,
                const fixtures::jxl_options& options = {}) {
  return fixtures::encode_jxl(fixtures::photo(width, height, channels), width, height, channels,
                              options);
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The first bytes of a bare codestream whose basic information says
// width x height (both at most 2^18), 8-bit sRGB with default metadata:
// signature, SizeHeader, all-default ImageMetadata; nothing after them.
bytes header_only_codestream(uint32_t width, uint32_t height) {
  bytes out;
  size_t bit = 0;
  auto put = [&](uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i, ++bit) {
      if (bit % 8 == 0) out.push_back(0);
      if ((value >> i) & 1u) out.back() |= uint8_t(1u << (bit % 8));
    }
  };
  put(0xFF, 8);
  put(0x0A, 8);
  put(0, 1);  // not "small"
  auto put_size = [&](uint32_t size) {
    const uint32_t v = size - 1;
    if (v < (1u << 9)) {
      put(0, 2), put(v, 9);
    } else if (v < (1u << 13)) {
      put(1, 2), put(v, 13);
    } else {
      put(2, 2), put(v, 18);
    }
  };
  put_size(height);
  if (width == height) {
    put(1, 3);  // ratio 1:1
  } else {
    put(0, 3);
    put_size(width);
  }
  put(1, 1);  // ImageMetadata all_default
  return out;
}

// The shortest prefix of `jxl` at which qjxldec_decode_info gives 0.
size_t basic_info_length(void* instance, const bytes& jxl) {
  for (size_t n = 0; n <= jxl.size(); ++n) {
    JxlBasicInfo info;
    if (qjxldec_decode_info(instance, jxl.data(), n, &info) == 0) return n;
  }
  return jxl.size() + 1;
}

// Decodes `jxl` into a width x height destination: code 0 and exactly
// `expected`.
testing::AssertionResult decodes_to(void* instance, const bytes& jxl, int32_t width,
                                    int32_t height, const bytes& expected) {
  guarded_rgba dst(width, height);
  const int32_t code = decode_into(instance, jxl, &dst, width, height).code;
  if (code != 0) return testing::AssertionFailure() << "code " << code;
  if (dst.pixels() != expected) return testing::AssertionFailure() << "other pixels";
  return testing::AssertionSuccess();
}

class Decode : public ::testing::Test {
 protected:
  fixtures::instance_ptr instance_ = fixtures::make_instance(4, 0);
  void* inst() { return instance_.get(); }
  void SetUp() override { ASSERT_NE(instance_, nullptr); }
};

// ---------------------------------------------------------------------------
// Native size: libjxl's own RGBA8 output byte for byte, both profiles
// ---------------------------------------------------------------------------

void expect_native_decode(void* instance, const bytes& jxl, const std::string& what) {
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  ASSERT_GT(ref.width, 0u);
  JxlBasicInfo info = marked_info();
  ASSERT_EQ(qjxldec_decode_info(instance, jxl.data(), jxl.size(), &info), 0) << what;
  EXPECT_EQ(info.xsize, ref.width) << what;
  EXPECT_EQ(info.ysize, ref.height) << what;

  guarded_rgba dst(ref.width, ref.height);
  const decode_result r =
      decode_into(instance, jxl, &dst, int32_t(ref.width), int32_t(ref.height));
  ASSERT_EQ(r.code, 0) << what;
  EXPECT_TRUE(dst.guards_untouched()) << what;
  EXPECT_TRUE(dst.pixels() == ref.rgba) << what << ": not libjxl's RGBA8 output";
  EXPECT_TRUE(r.icc_data == ref.icc_data) << what << ": data profile";
  EXPECT_TRUE(r.icc_original == ref.icc_original) << what << ": original profile";
  EXPECT_FALSE(r.icc_data.empty()) << what;
  EXPECT_FALSE(r.icc_original.empty()) << what;
}

TEST_F(Decode, NativeSizeLossyRgb) { expect_native_decode(inst(), photo_jxl(67, 45), "rgb"); }

TEST_F(Decode, NativeSizeLosslessRgbaKeepsAlpha) {
  fixtures::jxl_options options;
  options.lossless = true;
  const bytes pixels = fixtures::photo(33, 21, 4);
  const bytes jxl = fixtures::encode_jxl(pixels, 33, 21, 4, options);
  expect_native_decode(inst(), jxl, "rgba lossless");
  EXPECT_TRUE(decodes_to(inst(), jxl, 33, 21, pixels)) << "R, G, B, A order";
}

TEST_F(Decode, NativeSizeContainer) {
  fixtures::jxl_options options;
  options.container = true;
  expect_native_decode(inst(), photo_jxl(50, 70, 3, options), "container");
}

TEST_F(Decode, NativeSizeSeveralGroupsWithRunner) {
  expect_native_decode(inst(), photo_jxl(600, 300), "600x300");
}

class SharedImage : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedImage, NativeSizeEqualsLibjxl) {
  QJXL_REQUIRE_TESTDATA(path, GetParam());
  fixtures::instance_ptr instance = fixtures::make_instance(2, 0);
  expect_native_decode(instance.get(), fixtures::read_file(path), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Files, SharedImage,
                         ::testing::Values("bike.jxl", "lz77_flower.jxl", "upsampling.jxl",
                                           "alpha_premultiplied.jxl", "grayscale.jxl", "spot.jxl",
                                           "cropped_traffic_light.jxl",
                                           "orientation6_rotate_90_cw.jxl", "pq_gradient.jxl",
                                           "bench_oriented_brg.jxl", "1x1_exif_xmp.jxl"));

// ---------------------------------------------------------------------------
// Scaled decodes: libyuv's box filter over the whole image
// ---------------------------------------------------------------------------

struct size_case {
  int32_t width, height;
};

void PrintTo(const size_case& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class ScaledDecode : public ::testing::TestWithParam<size_case> {};

TEST_P(ScaledDecode, EqualsLibyuvBoxOfTheReference) {
  const size_case c = GetParam();
  fixtures::instance_ptr instance = fixtures::make_instance(2, 0);
  const bytes jxl = photo_jxl(96, 64, 4);
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  guarded_rgba dst(c.width, c.height);
  const decode_result r = decode_into(instance.get(), jxl, &dst, c.width, c.height);
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(dst.guards_untouched());
  EXPECT_TRUE(dst.pixels() == box_scaled(ref, c.width, c.height));
  EXPECT_TRUE(r.icc_data == ref.icc_data);
  EXPECT_TRUE(r.icc_original == ref.icc_original);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScaledDecode,
                         ::testing::Values(size_case{48, 32},   // half
                                           size_case{192, 128},  // double
                                           size_case{31, 17}, size_case{1, 1},
                                           size_case{97, 64},    // one axis larger
                                           size_case{96, 63},    // one axis smaller
                                           size_case{95, 64}, size_case{96, 65},
                                           size_case{64, 96},    // axes swapped
                                           size_case{32768, 1}));  // widest single cell

TEST(SharedScaledDecode, GrayscaleAndOrientedFiles) {
  for (const char* name : {"grayscale.jxl", "bench_oriented_brg.jxl"}) {
    const std::string path = fixtures::testdata(name);
    if (path.empty()) GTEST_SKIP() << name << " not found in " << QJXL_TESTDATA_DIR;
    const bytes jxl = fixtures::read_file(path);
    const fixtures::decoded ref = fixtures::reference_decode(jxl);
    fixtures::instance_ptr instance = fixtures::make_instance(2, 0);
    EXPECT_TRUE(decodes_to(instance.get(), jxl, 123, 77, box_scaled(ref, 123, 77))) << name;
  }
}

// ---------------------------------------------------------------------------
// Both ICC targets
// ---------------------------------------------------------------------------

TEST(IccTargets, NonSrgbImageGivesDifferentDataAndOriginalProfiles) {
  QJXL_REQUIRE_TESTDATA(path, "grayscale.jxl");
  const bytes jxl = fixtures::read_file(path);
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  ASSERT_FALSE(ref.icc_data == ref.icc_original) << "libjxl says the targets differ";
  fixtures::instance_ptr instance = fixtures::make_instance(1, 1);
  guarded_rgba dst(ref.width, ref.height);
  const decode_result r =
      decode_into(instance.get(), jxl, &dst, int32_t(ref.width), int32_t(ref.height));
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(r.icc_data == ref.icc_data);
  EXPECT_TRUE(r.icc_original == ref.icc_original);
  EXPECT_FALSE(r.icc_data == r.icc_original);
  EXPECT_EQ(r.icc_original.size(), 912u);  // "Dot Gain 10%"
  EXPECT_TRUE(dst.pixels() == ref.rgba) << "pixels are in the data profile's space";
}

TEST(IccTargets, EmbeddedProfileComesBackAsOriginal) {
  QJXL_REQUIRE_TESTDATA(path, "bench_oriented_brg.jxl");
  const bytes jxl = fixtures::read_file(path);
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  fixtures::instance_ptr instance = fixtures::make_instance(2, 1);
  guarded_rgba dst(ref.width, ref.height);
  const decode_result r =
      decode_into(instance.get(), jxl, &dst, int32_t(ref.width), int32_t(ref.height));
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.icc_original.size(), 2712u);
  EXPECT_TRUE(r.icc_original == ref.icc_original);
  EXPECT_TRUE(r.icc_data == ref.icc_data);
}

TEST_F(Decode, ProfilesHeldOnEntryAreReplaced) {
  const bytes jxl = photo_jxl(20, 20);
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  ASSERT_LT(ref.icc_data.size(), kJunkIcc.size());
  guarded_rgba dst(20, 20);
  const decode_result r = decode_into(inst(), jxl, &dst, 20, 20);
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(r.icc_data == ref.icc_data);
  EXPECT_TRUE(r.icc_original == ref.icc_original);
  // A failure before the colour encoding leaves both arrays empty.
  const bytes png = fixtures::png_bytes();
  guarded_rgba none(20, 20);
  const decode_result f = decode_into(inst(), png, &none, 20, 20);
  EXPECT_EQ(f.code, 2);
  EXPECT_TRUE(f.icc_data.empty());
  EXPECT_TRUE(f.icc_original.empty());
  EXPECT_TRUE(none.untouched());
}

// ---------------------------------------------------------------------------
// Result codes
// ---------------------------------------------------------------------------

// Both functions stop before the basic information: qjxldec_decode_info
// gives `info_code` and leaves the record alone, qjxldec_decode_data gives
// `data_code`, empties both profile arrays and leaves the destination alone.
void expect_stops_before_basic_info(void* instance, const uint8_t* data, size_t size,
                                    int32_t info_code, int32_t data_code, int32_t width,
                                    int32_t height, const std::string& what) {
  JxlBasicInfo info = marked_info();
  const JxlBasicInfo marker = info;
  EXPECT_EQ(qjxldec_decode_info(instance, data, size, &info), info_code) << what;
  EXPECT_TRUE(same_bytes(info, marker)) << what << ": info is written only on 0";

  guarded_rgba dst(width, height);
  bytes icc_data = kJunkIcc, icc_original = kJunkIcc;
  EXPECT_EQ(qjxldec_decode_data(instance, data, size, dst.data(), width, height, &icc_data,
                                &icc_original),
            data_code)
      << what;
  EXPECT_TRUE(icc_data.empty()) << what;
  EXPECT_TRUE(icc_original.empty()) << what;
  EXPECT_TRUE(dst.untouched()) << what;
}

TEST_F(Decode, EmptyInputIsThreeForBoth) {
  static const uint8_t kByte = 0xFF;
  expect_stops_before_basic_info(inst(), nullptr, 0, 3, 3, 8, 8, "null data");
  expect_stops_before_basic_info(inst(), &kByte, 0, 3, 3, 8, 8, "size 0");
}

TEST_F(Decode, NotJpegXlIsOneForInfoAndTwoForDecode) {
  const std::pair<const char*, bytes> foreign[] = {
      {"png", fixtures::png_bytes()},
      {"jpeg", bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}},
      {"zeros", bytes(64, 0)},
      {"wrong second signature byte", bytes{0xFF, 0x0B, 1, 2, 3, 4, 5, 6, 7, 8}}};
  for (const auto& [what, data] : foreign) {
    expect_stops_before_basic_info(inst(), data.data(), data.size(), 1, 2, 4, 4, what);
  }
}

TEST_F(Decode, TruncatedInsideBasicInfoIsThreeForBoth) {
  fixtures::jxl_options container;
  container.container = true;
  for (const bytes& jxl : {photo_jxl(40, 30), photo_jxl(40, 30, 3, container),
                           header_only_codestream(30000, 20000)}) {
    const size_t length = basic_info_length(inst(), jxl);
    ASSERT_GT(length, 2u);
    ASSERT_LE(length, jxl.size());
    for (size_t n = 0; n < length; ++n) {
      expect_stops_before_basic_info(inst(), jxl.data(), n, 3, 3, 40, 30,
                                     "prefix " + std::to_string(n));
    }
  }
}

TEST_F(Decode, TruncatedAfterHeadersKeepsProfilesAndLeavesDestination) {
  for (const bytes& jxl : {photo_jxl(300, 280), photo_jxl(64, 48, 4)}) {
    const fixtures::decoded ref = fixtures::reference_decode(jxl);
    const size_t length = basic_info_length(inst(), jxl);
    ASSERT_LT(length, jxl.size());
    bool saw_profiles = false;
    std::vector<size_t> prefixes;
    for (size_t n = length; n < jxl.size() && n < length + 48; ++n) prefixes.push_back(n);
    for (size_t n = length + 48; n < jxl.size(); n += 97) prefixes.push_back(n);
    prefixes.push_back(jxl.size() / 2);
    prefixes.push_back(jxl.size() - 1);
    for (size_t n : prefixes) {
      JxlBasicInfo info = marked_info();
      ASSERT_EQ(qjxldec_decode_info(inst(), jxl.data(), n, &info), 0) << "prefix " << n;
      EXPECT_EQ(info.xsize, ref.width);
      EXPECT_EQ(info.ysize, ref.height);

      // At the native size and at another size: the destination stays as it was.
      for (auto [w, h] : {std::pair{int32_t(ref.width), int32_t(ref.height)}, std::pair{17, 9}}) {
        guarded_rgba dst(w, h);
        const decode_result r = decode_into(inst(), jxl, n, &dst, w, h);
        EXPECT_EQ(r.code, 3) << "prefix " << n << " of " << jxl.size();
        EXPECT_TRUE(dst.untouched()) << "prefix " << n;
        if (!r.icc_data.empty() || !r.icc_original.empty()) {
          saw_profiles = true;
          EXPECT_TRUE(r.icc_data == ref.icc_data) << "prefix " << n;
          EXPECT_TRUE(r.icc_original == ref.icc_original) << "prefix " << n;
        }
        if (n == jxl.size() - 1) {
          EXPECT_FALSE(r.icc_data.empty()) << "profiles delivered before the frame";
          EXPECT_FALSE(r.icc_original.empty());
        }
      }
    }
    EXPECT_TRUE(saw_profiles);
  }
}

TEST_F(Decode, InstanceIsReusableAfterEveryOutcome) {
  const bytes a = photo_jxl(40, 30);
  const bytes b = photo_jxl(25, 35, 4);
  const fixtures::decoded ref_a = fixtures::reference_decode(a);
  const fixtures::decoded ref_b = fixtures::reference_decode(b);
  const bytes png = fixtures::png_bytes();
  for (int round = 0; round < 2; ++round) {
    guarded_rgba scratch(40, 30);
    EXPECT_EQ(decode_into(inst(), a, a.size() - 10, &scratch, 40, 30).code, 3);
    EXPECT_EQ(decode_into(inst(), png, &scratch, 40, 30).code, 2);
    JxlBasicInfo info;
    EXPECT_EQ(qjxldec_decode_info(inst(), b.data(), b.size(), &info), 0);
    EXPECT_EQ(decode_into(inst(), a, &scratch, 0, 30).code, kQjxlDecScaleFailed);
    guarded_rgba out_a(40, 30), out_b(25, 35);
    ASSERT_EQ(decode_into(inst(), a, &out_a, 40, 30).code, 0);
    ASSERT_EQ(decode_into(inst(), b, &out_b, 25, 35).code, 0);
    EXPECT_TRUE(out_a.pixels() == ref_a.rgba);
    EXPECT_TRUE(out_b.pixels() == ref_b.rgba);
    EXPECT_EQ(qjxldec_decode_info(inst(), a.data(), a.size(), &info), 0);
    EXPECT_EQ(info.xsize, 40u);
    EXPECT_EQ(info.ysize, 30u);
  }
}

// A size the scaler refuses is code 6, and so is one whose row stride would
// not fit in 32 bits; the destination is not written, the profiles are still
// delivered.
class RefusedScale : public ::testing::TestWithParam<size_case> {};

TEST_P(RefusedScale, IsSixAndWritesNothing) {
  const size_case c = GetParam();
  fixtures::instance_ptr instance = fixtures::make_instance(2, 0);
  const bytes jxl = photo_jxl(24, 16);
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  // Room for the destinations that are not absurd; the others must not be
  // written at all.
  const bool room = c.width > 0 && c.height > 0 && int64_t{c.width} * c.height <= 40000 * 2;
  guarded_rgba dst(room ? c.width : 4, room ? c.height : 4);
  const decode_result r = decode_into(instance.get(), jxl, &dst, c.width, c.height);
  EXPECT_EQ(r.code, kQjxlDecScaleFailed);
  EXPECT_EQ(r.code, 6);
  EXPECT_TRUE(dst.untouched());
  EXPECT_TRUE(r.icc_data == ref.icc_data);
  EXPECT_TRUE(r.icc_original == ref.icc_original);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RefusedScale,
    ::testing::Values(size_case{0, 16}, size_case{24, 0}, size_case{0, 0}, size_case{-1, 16},
                      size_case{24, -16}, size_case{-24, -16},
                      size_case{std::numeric_limits<int32_t>::min(), 1},
                      size_case{40000, 2},     // one cell wider than 32768
                      size_case{2, 40000},     // one cell taller than 32768
                      size_case{1 << 29, 1},   // stride 2^31: does not fit int32
                      size_case{std::numeric_limits<int32_t>::max(), 1},
                      size_case{-(1 << 29) - 1, 1}));

// A header alone never makes the layer allocate the frame it declares: a
// tiny file must not cost gigabytes.
TEST_F(Decode, HugeDeclaredSizeInATinyTruncatedFileAllocatesNothing) {
  const bytes jxl = header_only_codestream(30000, 30000);  // RGBA8 would be 3.6 GB
  ASSERT_LE(jxl.size(), 8u);
  JxlBasicInfo info = marked_info();
  ASSERT_EQ(qjxldec_decode_info(inst(), jxl.data(), jxl.size(), &info), 0);
  EXPECT_EQ(info.xsize, 30000u);
  EXPECT_EQ(info.ysize, 30000u);

  const long rss_before = max_rss_kib();
  for (auto [w, h] : {std::pair{30000, 30000}, std::pair{64, 64}}) {
    guarded_rgba dst(4, 4);  // the decode must fail before any write
    const decode_result r = decode_into(inst(), jxl, &dst, w, h);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(dst.untouched());
  }
  const long grown_kib = max_rss_kib() - rss_before;
  EXPECT_LT(grown_kib, 64 * 1024) << "the peak resident size grew by " << grown_kib << " KiB";
}

// A 32768 x 32768 canvas (RGBA8 exactly 2^32 bytes) whose one frame is an
// 8 x 8 crop in its corner: about 120 bytes, made and read up to the request
// for the output buffer in a few MiB.
bytes huge_canvas_with_a_small_frame() {
  std::unique_ptr<JxlEncoder, void (*)(JxlEncoder*)> enc(JxlEncoderCreate(nullptr),
                                                         JxlEncoderDestroy);
  const JxlBasicInfo info = fixtures::xyb_rgb8_info(32768, 32768);
  if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS) return {};
  JxlColorEncoding srgb;
  JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
  if (JxlEncoderSetColorEncoding(enc.get(), &srgb) != JXL_ENC_SUCCESS) return {};
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  JxlFrameHeader header;
  JxlEncoderInitFrameHeader(&header);
  header.layer_info.have_crop = JXL_TRUE;
  header.layer_info.crop_x0 = 0;
  header.layer_info.crop_y0 = 0;
  header.layer_info.xsize = 8;
  header.layer_info.ysize = 8;
  if (JxlEncoderSetFrameHeader(settings, &header) != JXL_ENC_SUCCESS) return {};
  const bytes pixels = fixtures::photo(8, 8);
  const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()) !=
      JXL_ENC_SUCCESS) {
    return {};
  }
  JxlEncoderCloseInput(enc.get());
  return fixtures::drain(enc.get());
}

// The pixel size wraps to 0 in 32 bits, which is not what libjxl asks for,
// so the decode ends with 5 at that request: libjxl never gets to write its
// 4 GiB into a small array. The profiles come before and are delivered.
TEST_F(Decode, ImageOfExactly2To32BytesIsFiveAndWritesNothing) {
  const bytes jxl = huge_canvas_with_a_small_frame();
  ASSERT_FALSE(jxl.empty()) << "libjxl did not make the image";
  ASSERT_LT(jxl.size(), 1024u);
  JxlBasicInfo info = marked_info();
  ASSERT_EQ(qjxldec_decode_info(inst(), jxl.data(), jxl.size(), &info), 0);
  ASSERT_EQ(info.xsize, 32768u);
  ASSERT_EQ(info.ysize, 32768u);
  const auto [icc_data, icc_original] = fixtures::reference_profiles(jxl);
  ASSERT_FALSE(icc_data.empty());
  ASSERT_FALSE(icc_original.empty());

  const long rss_before = max_rss_kib();
  // At the native size and at another one. Neither destination may be
  // written, so a small one stands in for the 4 GiB a native one would take.
  for (auto [w, h] : {std::pair{32768, 32768}, std::pair{64, 48}}) {
    guarded_rgba dst(4, 4);
    const decode_result r = decode_into(inst(), jxl, &dst, w, h);
    EXPECT_EQ(r.code, 5) << w << "x" << h;
    EXPECT_TRUE(dst.untouched()) << w << "x" << h;
    EXPECT_TRUE(r.icc_data == icc_data) << w << "x" << h;
    EXPECT_TRUE(r.icc_original == icc_original) << w << "x" << h;
  }
  const long grown_kib = max_rss_kib() - rss_before;
  EXPECT_LT(grown_kib, 64 * 1024) << "the peak resident size grew by " << grown_kib << " KiB";
}

// ---------------------------------------------------------------------------
// Orientation, animation, runners
// ---------------------------------------------------------------------------

TEST_F(Decode, OrientationThatSwapsTheAxesDecodesAtTheSwappedSize) {
  fixtures::jxl_options options;
  options.orientation = 6;  // 90 degrees clockwise
  options.lossless = true;
  const bytes pixels = fixtures::photo(40, 24, 3);
  const bytes jxl = fixtures::encode_jxl(pixels, 40, 24, 3, options);
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  ASSERT_EQ(ref.width, 24u);
  ASSERT_EQ(ref.height, 40u);

  JxlBasicInfo info;
  ASSERT_EQ(qjxldec_decode_info(inst(), jxl.data(), jxl.size(), &info), 0);
  EXPECT_EQ(info.xsize, 24u);
  EXPECT_EQ(info.ysize, 40u);

  guarded_rgba dst(24, 40);
  ASSERT_EQ(decode_into(inst(), jxl, &dst, 24, 40).code, 0);
  const bytes out = dst.pixels();
  EXPECT_TRUE(out == ref.rgba) << "copied, not scaled";
  // Displayed pixel (x, y) is stored pixel (y, height - 1 - x).
  for (uint32_t y = 0; y < 40; y += 7) {
    for (uint32_t x = 0; x < 24; x += 5) {
      const uint8_t* shown = &out[(size_t{y} * 24 + x) * 4];
      const uint8_t* stored = &pixels[(size_t{23 - x} * 40 + y) * 3];
      EXPECT_EQ(std::memcmp(shown, stored, 3), 0) << x << "," << y;
      EXPECT_EQ(shown[3], 255);
    }
  }

  // The stored (unswapped) size differs from libjxl's, so it is a scale.
  EXPECT_TRUE(decodes_to(inst(), jxl, 40, 24, box_scaled(ref, 40, 24)));
}

TEST(SharedOrientation, Orientation6File) {
  QJXL_REQUIRE_TESTDATA(path, "orientation6_rotate_90_cw.jxl");
  const bytes jxl = fixtures::read_file(path);
  fixtures::instance_ptr instance = fixtures::make_instance(1, 1);
  JxlBasicInfo info;
  ASSERT_EQ(qjxldec_decode_info(instance.get(), jxl.data(), jxl.size(), &info), 0);
  EXPECT_EQ(info.xsize, 256u);
  EXPECT_EQ(info.ysize, 100u);
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  EXPECT_TRUE(decodes_to(instance.get(), jxl, 256, 100, ref.rgba));
  EXPECT_TRUE(decodes_to(instance.get(), jxl, 100, 256, box_scaled(ref, 100, 256)));
}

TEST_F(Decode, AnimationGivesTheFirstFrame) {
  fixtures::jxl_options options;
  options.frames = 3;
  options.lossless = true;
  const bytes pixels = fixtures::photo(30, 20, 3);
  const bytes jxl = fixtures::encode_jxl(pixels, 30, 20, 3, options);
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  ASSERT_EQ(ref.frames, 3u);
  guarded_rgba dst(30, 20);
  const decode_result r = decode_into(inst(), jxl, &dst, 30, 20);
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(dst.pixels() == ref.rgba);
  const bytes out = dst.pixels();
  for (size_t i = 0; i < size_t{30} * 20; ++i) {
    ASSERT_EQ(std::memcmp(&out[i * 4], &pixels[i * 3], 3), 0) << "pixel " << i << " not frame 0";
  }
  // Scaled, too.
  EXPECT_TRUE(decodes_to(inst(), jxl, 15, 10, box_scaled(ref, 15, 10)));
}

TEST(SharedAnimation, CroppedTrafficLightFirstFrame) {
  QJXL_REQUIRE_TESTDATA(path, "cropped_traffic_light.jxl");
  const bytes jxl = fixtures::read_file(path);
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  ASSERT_EQ(ref.frames, 4u);
  fixtures::instance_ptr instance = fixtures::make_instance(2, 0);
  EXPECT_TRUE(decodes_to(instance.get(), jxl, 50, 80, ref.rgba));
}

TEST(Runners, EveryInstanceKindGivesTheSamePixels) {
  const bytes jxl = photo_jxl(700, 300, 4);  // several groups
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  struct kind {
    int32_t threads, mode;
  };
  for (kind k : {kind{1, 0}, kind{0, 0}, kind{2, 0}, kind{4, 0}, kind{1, 1}, kind{-3, 1},
                 kind{2, 1}, kind{3, 1}}) {
    fixtures::instance_ptr instance = fixtures::make_instance(k.threads, k.mode);
    ASSERT_NE(instance, nullptr);
    guarded_rgba native(700, 300), scaled(350, 149);
    const decode_result a = decode_into(instance.get(), jxl, &native, 700, 300);
    const decode_result b = decode_into(instance.get(), jxl, &scaled, 350, 149);
    ASSERT_EQ(a.code, 0) << k.threads << " threads, mode " << k.mode;
    ASSERT_EQ(b.code, 0);
    EXPECT_TRUE(native.pixels() == ref.rgba) << k.threads << " threads, mode " << k.mode;
    EXPECT_TRUE(scaled.pixels() == box_scaled(ref, 350, 149));
    EXPECT_TRUE(a.icc_data == ref.icc_data);
    JxlBasicInfo info;
    EXPECT_EQ(qjxldec_decode_info(instance.get(), jxl.data(), jxl.size(), &info), 0);
    EXPECT_EQ(info.xsize, 700u);
  }
}

// ---------------------------------------------------------------------------
// Sources wider than one tile, through the decode layer
// ---------------------------------------------------------------------------

class WideImage : public ::testing::Test {
 protected:
  static bytes encode_wide(uint32_t width, uint32_t height) {
    fixtures::jxl_options options;
    options.lossless = true;
    return fixtures::encode_jxl(fixtures::photo(width, height, 3), width, height, 3, options);
  }
  // libyuv's clip of the whole reference image into a destination that starts
  // like guarded_rgba's.
  static bytes reference_cells(const fixtures::decoded& ref, int32_t width, int32_t height,
                               const std::vector<std::array<int32_t, 4>>& clips) {
    guarded_rgba out(width, height);
    for (const auto& c : clips) {
      EXPECT_EQ(libyuv::ARGBScaleClip(ref.rgba.data(), int(ref.width * 4), int(ref.width),
                                      int(ref.height), out.data(), width * 4, width, height, c[0],
                                      c[1], c[2], c[3], libyuv::kFilterBox),
                0);
    }
    return out.all();
  }
  fixtures::instance_ptr instance_ = fixtures::make_instance(4, 0);
};

TEST_F(WideImage, TwoColumnsJoinAsLibyuvClipsThem) {
  const bytes jxl = encode_wide(40000, 2);
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  ASSERT_EQ(ref.width, 40000u);
  guarded_rgba dst(333, 1);
  ASSERT_EQ(decode_into(instance_.get(), jxl, &dst, 333, 1).code, 0);
  // Columns of 166 and 167 pixels.
  EXPECT_TRUE(dst.all() == reference_cells(ref, 333, 1, {{0, 0, 166, 1}, {166, 0, 167, 1}}));
}

TEST_F(WideImage, RefusedRightColumnIsSixWithTheLeftColumnWritten) {
  const bytes jxl = encode_wide(40000, 2);
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  guarded_rgba dst(65537, 2);
  EXPECT_EQ(decode_into(instance_.get(), jxl, &dst, 65537, 2).code, kQjxlDecScaleFailed);
  EXPECT_TRUE(dst.all() == reference_cells(ref, 65537, 2, {{0, 0, 32768, 2}}));
}

// A destination narrower than the column count leaves some cells without
// pixels; the others are still scaled.
TEST_F(WideImage, DestinationNarrowerThanTheGridIsScaled) {
  const bytes jxl = encode_wide(40000, 3);  // two columns: 0 and 1 pixel wide
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  guarded_rgba dst(1, 2);
  ASSERT_EQ(decode_into(instance_.get(), jxl, &dst, 1, 2).code, 0);
  EXPECT_TRUE(dst.guards_untouched());
  EXPECT_TRUE(dst.all() == reference_cells(ref, 1, 2, {{0, 0, 1, 2}}));
}

// libyuv cannot shrink 32768 times or more into 2 or more pixels (its step
// overflows and traps); the scaler refuses, so the decode is 6.
TEST_F(WideImage, ShrinkBeyondLibyuvsStepIsSix) {
  const bytes jxl = encode_wide(65536, 1);  // two columns
  guarded_rgba dst(2, 1);
  EXPECT_EQ(decode_into(instance_.get(), jxl, &dst, 2, 1).code, kQjxlDecScaleFailed);
  EXPECT_TRUE(dst.untouched());
  // Into one pixel libyuv copes.
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  guarded_rgba one(1, 1);
  ASSERT_EQ(decode_into(instance_.get(), jxl, &one, 1, 1).code, 0);
  EXPECT_TRUE(one.all() == reference_cells(ref, 1, 1, {{0, 0, 1, 1}}));
}

// A long screenshot: 1080 x 40000, a vertical grey ramp, lossless at effort 1
// (grey keeps libjxl's encoder and decoder within about 1.6 GB).
bytes encode_long_ramp(uint32_t width, uint32_t height) {
  bytes gray(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    std::memset(gray.data() + size_t(y) * width, int(uint64_t{y} * 255 / (height - 1)), width);
  }
  fixtures::jxl_options options;
  options.lossless = true;
  options.effort = 1;
  return fixtures::encode_jxl(gray, width, height, 1, options);
}

// Exact even shrinks of a source taller than 32768 rows: libyuv steps them
// by whole rows, so the decode scales them (it used to return 6).
TEST(TallImage, HalfAndTenthSizeDecode) {
  const uint32_t width = 1080, height = 40000;
  const bytes jxl = encode_long_ramp(width, height);
  ASSERT_FALSE(jxl.empty());
  fixtures::instance_ptr instance = fixtures::make_instance(4, 0);
  for (auto [w, h] : {std::pair{540, 20000}, std::pair{108, 4000}}) {
    guarded_rgba dst(w, h);
    ASSERT_EQ(decode_into(instance.get(), jxl, &dst, w, h).code, 0) << w << "x" << h;
    EXPECT_TRUE(dst.guards_untouched()) << w << "x" << h;
    // Each destination row is the box average of its source rows.
    for (int32_t y : {0, 1, h / 3, h / 2, h - 2, h - 1}) {
      const double rows = double(height) / h;
      const double expected = ((y + 0.5) * rows - 0.5) * 255 / (height - 1);
      for (int32_t x : {0, w / 2, w - 1}) {
        const uint8_t* p = dst.data() + (size_t(y) * w + x) * 4;
        EXPECT_NEAR(p[0], expected, 1.5) << w << "x" << h << " at " << x << "," << y;
        EXPECT_EQ(p[3], 255);
      }
    }
  }
}

// A wide image whose right-hand cell makes libyuv read past the frame's last
// byte: the scale succeeds and the cells join as libyuv clips them. (Whether
// the read lands in the frame's own slack or in the allocator's is up to the
// allocator; libjxl_calls_test checks the slack itself.)
TEST_F(WideImage, RightHandCellReadingPastTheFrameIsScaled) {
  const bytes jxl = encode_wide(65421, 3);
  const fixtures::decoded ref = fixtures::reference_decode(jxl);
  guarded_rgba dst(65536, 2);
  ASSERT_EQ(decode_into(instance_.get(), jxl, &dst, 65536, 2).code, 0);
  EXPECT_TRUE(dst.guards_untouched());
  EXPECT_TRUE(dst.all() == reference_cells(ref, 65536, 2, {{0, 0, 32768, 2}, {32768, 0, 32768, 2}}));
}

}  // namespace
