// Encode layer: the quality-to-distance mapping, the pixel encode
// (qjxl_encode_data) and the lossless JPEG recompression
// (qjxlenc_encode_jpeg_lossless).
#include <jxl/decode.h>
#include <jxl/version.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "enc.h"
#include "instance.h"
#include "support/fixtures.h"

namespace {

using fixtures::bytes;

// ---------------------------------------------------------------------------
// Local helpers
// ---------------------------------------------------------------------------

uint32_t float_bits(float f) {
  // Copying the bytes gives the exact bit pattern, so a comparison can tell two floats apart that
  // differ in the last place. It also separates -0.0f from 0.0f, which compare equal as floats,
  // and gives a NaN a value that can be compared at all.
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Borrows the encoder from the instance. The pointer is owned by the instance behind `h` and is
// usable just as long as that handle lives, so a test keeps the handle in a local or in its
// fixture while it uses the pointer.
JxlEncoder* encoder_of(const fixtures::instance_ptr& h) {
  return static_cast<qjxl_instance*>(h.get())->encoder;
}
// Borrows the runner in the same way. The result is null for an instance made with fewer than two
// threads, and the tests hand that null on as "no runner".
void* runner_of(const fixtures::instance_ptr& h) {
  return static_cast<qjxl_instance*>(h.get())->encoder_runner;
}

// Test name parts for the parameter that is an instance's thread count.
std::string runner_suffix(int32_t threads) { return threads < 2 ? "_NoRunner" : "_Runner"; }

// Thread count 1 becomes "NoRunner" and 4 becomes "Runner4". The count is part of the name, so
// several counts of two or more can be instantiated together without a clash.
std::string threads_name(const testing::TestParamInfo<int32_t>& info) {
  return info.param < 2 ? std::string("NoRunner") : "Runner" + std::to_string(info.param);
}

// Works for any case struct with a `name` that converts to a string: "garbage" with 4 threads
// gives "garbage_Runner". The count itself is not in the name, so a suite using this may list just
// one count below two and one of two or more, because googletest requires unique test names.
template <typename Case>
std::string case_and_runner_name(const testing::TestParamInfo<std::tuple<Case, int32_t>>& info) {
  return std::string(std::get<0>(info.param).name) + runner_suffix(std::get<1>(info.param));
}

// Runs `fn` with standard error captured and returns what was written.
std::string capture_stderr(const std::function<void()>& fn) {
  // googletest allows one capture of standard error at a time, so `fn` must not call
  // capture_stderr, or a helper built on it, itself. Assertions that fail inside `fn` are recorded
  // as usual.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Splits at '\n' without returning the newlines. A last line counts whether or not it is
// terminated, so "a\nb" and "a\nb\n" both give {"a", "b"}. An empty line in the middle is kept as
// an empty string, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The encode layer's own messages. Debian's libjxl may add lines of its own
// to standard error, so the checks look for these lines among the others.
const char* const kOwnMessages[] = {
    "JxlEncoderSetParallelRunner failed",   "JxlEncoderFrameSettingsCreate failed",
    "JxlEncoderSetBasicInfo failed",        "JxlEncoderSetColorEncoding failed",
    "JxlEncoderAddImageFrame failed",       "JxlEncoderProcessOutput failed",
    "JxlEncoderAddJPEGFrame failed",        "JxlEncoderOptionsCreate failed"};

// Counts whole lines equal to `line`, which must be given without its newline. A line that merely
// contains the text adds nothing, since the comparison yields 0 for it.
size_t count_line(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (const std::string& l : lines_of(text)) n += l == line;
  return n;
}

// The text holds `message` (which ends in '\n') exactly once, as a whole
// line, and none of the layer's other messages.
void expect_only_own_message(const std::string& err, const std::string& message) {
  // A fatal assertion in this helper leaves the helper, not the test that called it, so the caller
  // goes on with its next check.
  ASSERT_FALSE(message.empty());
  ASSERT_EQ(message.back(), '\n');
  const std::string line = message.substr(0, message.size() - 1);
  EXPECT_EQ(count_line(err, line), 1u) << "standard error was:\n" << err;
  // count_line also accepts an unterminated last line. Searching for the message with its '\n' is
  // what proves that the newline was written too.
  const size_t at = err.find(message);
  ASSERT_NE(at, std::string::npos) << "standard error was:\n" << err;
  EXPECT_TRUE(at == 0 || err[at - 1] == '\n') << "message not at a line start:\n" << err;
  // Searching again from one character further on finds a second copy even if it sits in the
  // middle of a line, where count_line would not count it.
  EXPECT_EQ(err.find(message, at + 1), std::string::npos) << err;
  for (const char* other : kOwnMessages) {
    if (line != other) {
      // The other messages are searched for as plain substrings, so they are noticed anywhere in
      // the text, also when joined to something else on one line.
      EXPECT_EQ(err.find(other), std::string::npos) << err;
    }
  }
}

// Lines that libjxl writes by itself do not fail this check. A test that wants complete silence
// compares the captured text with "" instead.
void expect_no_own_message(const std::string& err) {
  for (const char* own : kOwnMessages) EXPECT_EQ(err.find(own), std::string::npos) << err;
}

// --- container boxes -------------------------------------------------------

struct box {
  // The four characters as stored in the file, padding space included, such as "JXL " and "xml ".
  // The payload of a box runs from offset + header up to offset + size.
  std::string type;
  size_t offset = 0;   // of the box header
  size_t header = 0;   // 8 or 16
  size_t size = 0;     // whole box, header included
};

// Splits a container file into its boxes. Fails (with a reason) unless every
// box has an explicit length and the lengths add up exactly to the file.
testing::AssertionResult parse_boxes(const bytes& file, std::vector<box>* boxes) {
  boxes->clear();
  size_t pos = 0;
  while (pos < file.size()) {
    if (file.size() - pos < 8) return testing::AssertionFailure() << "truncated header at " << pos;
    uint64_t size = 0;
    // Box lengths are stored with the high byte first: 00 00 00 14 is built up to 20. The loop
    // before it has made sure that these four bytes and the four type bytes exist.
    for (int i = 0; i < 4; ++i) size = (size << 8) | file[pos + i];
    box b;
    b.type.assign(reinterpret_cast<const char*>(&file[pos + 4]), 4);
    b.offset = pos;
    b.header = 8;
    // A 32-bit length of 1 means that the real length follows the type as 64 bits. The header is
    // then 16 bytes long, and the extra eight bytes need their own check before they are read.
    if (size == 1) {
      if (file.size() - pos < 16) return testing::AssertionFailure() << "truncated extended size";
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | file[pos + i];
      b.header = 16;
    }
    // In this file format a length of 0 lets the last box run to the end of the file. It is
    // rejected here because the recompression is expected to state each length. An extended length
    // of 0 ends up here as well.
    if (size == 0) {
      return testing::AssertionFailure() << "box '" << b.type << "' at " << pos
                                         << " runs to the end of the file (size 0)";
    }
    // A length below the header size would make payload() take a reversed range and could stop the
    // walk from moving on properly. One beyond the rest of the file would read past its end. The
    // subtraction cannot wrap, because the loop condition keeps `pos` below the file size.
    if (size < b.header || size > file.size() - pos) {
      return testing::AssertionFailure() << "box '" << b.type << "' at " << pos << " has size "
                                         << size << ", file has " << file.size() - pos << " left";
    }
    b.size = static_cast<size_t>(size);
    boxes->push_back(b);
    // The check above bounds the step by what is left, so `pos` can reach the file size but not
    // pass it. Leaving the loop therefore means that the box lengths add up to the whole file.
    pos += b.size;
  }
  return testing::AssertionSuccess();
}

// Copies the bytes after the header. There is no range check here: the box must come from a
// successful parse_boxes on the same file. A box that consists of its header alone gives an empty
// vector.
bytes payload(const bytes& file, const box& b) {
  return bytes(file.begin() + static_cast<std::ptrdiff_t>(b.offset + b.header),
               file.begin() + static_cast<std::ptrdiff_t>(b.offset + b.size));
}

std::vector<std::string> types_of(const std::vector<box>& boxes) {
  std::vector<std::string> types;
  for (const box& b : boxes) types.push_back(b.type);
  return types;
}

// The caller makes sure that four bytes exist from `at` on. Each byte is widened to uint32_t
// before the shift, since shifting a promoted int by 24 would overflow for bytes of 0x80 and
// above. Bytes 80 00 00 01 give 0x80000001.
uint32_t be32(const bytes& data, size_t at) {
  return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
         (uint32_t{data[at + 2]} << 8) | uint32_t{data[at + 3]};
}

// Checks the container that a recompression yields and returns its
// codestream: the jxlc payload, or the jxlp payloads (without their 4-byte
// part index) joined in order.
testing::AssertionResult check_container(const bytes& file, bytes* codestream,
                                         std::vector<std::string>* brob_types = nullptr) {
  std::vector<box> boxes;
  // The failure is returned with its own text, before the listing exists. From here on the outputs
  // are filled step by step, so `codestream` and `brob_types` are meaningful just when the
  // function reports success.
  testing::AssertionResult parsed = parse_boxes(file, &boxes);
  if (!parsed) return parsed;
  std::string listing;
  for (const box& b : boxes) listing += "'" + b.type + "'(" + std::to_string(b.size) + ") ";
  // Starts each later failure with the list of box types and sizes, so the message shows the
  // layout that was found as well as the rule that it broke.
  auto fail = [&]() { return testing::AssertionFailure() << "boxes: " << listing << "— "; };
  // The smallest layout accepted has four boxes: signature, ftyp, jbrd and one codestream box.
  // This check also makes the access to boxes[1] below valid.
  if (boxes.size() < 4) return fail() << "too few boxes";
  static const uint8_t kSignature[] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  // The signature box is 12 bytes in total: its length, the type "JXL " and four fixed content
  // bytes. Comparing the whole run checks the length field together with the content.
  if (file.size() < 12 || std::memcmp(file.data(), kSignature, 12) != 0) {
    return fail() << "no signature box first";
  }
  static const uint8_t kFtyp[] = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'j', 'x',
                                  'l', ' ', 0, 0, 0, 0, 'j', 'x', 'l', ' '};
  // The ftyp box starts right after the 12 signature bytes and is 20 bytes long, hence the need
  // for 32 bytes before the comparison reads them.
  if (boxes[1].type != "ftyp" || file.size() < 32 || std::memcmp(&file[12], kFtyp, 20) != 0) {
    return fail() << "no ftyp box second";
  }
  // The two `_at` values are positions in the box list, not byte offsets. They serve the order
  // check after the loop, while the other three count how often a type occurs.
  size_t jbrd = 0, jbrd_at = 0, jxlc = 0, jxlp = 0, last_codestream_at = 0;
  codestream->clear();
  uint32_t next_index = 0;
  bool seen_last_part = false;
  for (size_t i = 2; i < boxes.size(); ++i) {
    const box& b = boxes[i];
    const bytes data = payload(file, b);
    if (b.type == "jbrd") {
      ++jbrd;
      jbrd_at = i;
      if (data.empty()) return fail() << "empty jbrd";
    } else if (b.type == "jxlc") {
      ++jxlc;
      last_codestream_at = i;
      codestream->insert(codestream->end(), data.begin(), data.end());
    } else if (b.type == "jxlp") {
      ++jxlp;
      last_codestream_at = i;
      if (data.size() < 4) return fail() << "jxlp without index";
      if (seen_last_part) return fail() << "jxlp after the last part";
      const uint32_t index = be32(data, 0);
      // The low 31 bits of the index number the parts from 0 and the top bit marks the last one.
      // Two parts carry 0x00000000 and 0x80000001: the second gives 1 after masking, which equals
      // `next_index` by then, and its top bit sets `seen_last_part`.
      if ((index & 0x7FFFFFFFu) != next_index) return fail() << "jxlp index " << index;
      ++next_index;
      seen_last_part = (index & 0x80000000u) != 0;
      codestream->insert(codestream->end(), data.begin() + 4, data.end());
    } else if (b.type == "brob") {
      if (data.size() < 4) return fail() << "brob without inner type";
      // A brob box begins with the type of the box that it wraps, and the compressed content
      // follows. Just the type is recorded; the content is not unpacked here.
      if (brob_types) brob_types->emplace_back(reinterpret_cast<const char*>(data.data()), 4);
    } else if (b.type == "Exif" || b.type == "xml ") {
      // Metadata stored uncompressed is recorded under the same name as its compressed form. A
      // caller comparing `brob_types` thus accepts either way of storing it.
      if (brob_types) brob_types->push_back(b.type);
    } else {
      return fail() << "unexpected box '" << b.type << "'";
    }
  }
  if (jbrd != 1) return fail() << jbrd << " jbrd boxes";
  if (jxlc + jxlp == 0) return fail() << "no codestream box";
  if (jxlc && jxlp) return fail() << "both jxlc and jxlp";
  if (jxlc > 1) return fail() << jxlc << " jxlc boxes";
  if (jxlp && !seen_last_part) return fail() << "no jxlp marked last";
  // The reconstruction data has to come before the last codestream box, not before the first. With
  // jxlp, jbrd, jxlp at positions 2, 3 and 4 the test is 3 > 4, which is false, so this layout
  // passes.
  if (jbrd_at > last_codestream_at) return fail() << "jbrd after the codestream";
  // This can be checked just now, after the parts have been joined: a part that follows the first
  // does not begin with the codestream's own marker.
  if (codestream->size() < 2 || (*codestream)[0] != 0xFF || (*codestream)[1] != 0x0A) {
    return fail() << "codestream does not start with FF 0A";
  }
  return testing::AssertionSuccess();
}

// --- colour of an encoded file -------------------------------------------

struct colour_info {
  // Set once the decoder has reported the colour of the image. While it is false, the other
  // members keep their empty defaults and say nothing about the file.
  bool ok = false;
  bool has_encoded = false;  // JxlDecoderGetColorAsEncodedProfile succeeded
  JxlColorEncoding encoded{};
  // The ICC form of the original profile, which stays empty if the decoder does not offer one.
  bytes icc_original;
};

colour_info original_colour(const bytes& jxl) {
  colour_info out;
  JxlDecoder* dec = JxlDecoderCreate(nullptr);
  // With the colour event as the single subscription, the decoder stops at the image's header
  // information and no pixels have to be decoded.
  JxlDecoderSubscribeEvents(dec, JXL_DEC_COLOR_ENCODING);
  JxlDecoderSetInput(dec, jxl.data(), jxl.size());
  JxlDecoderCloseInput(dec);
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(dec);
    // Any other status, an error included, ends the loop with `ok` still false. When the colour
    // event does arrive, the body runs once and leaves through the break at its end.
    if (status != JXL_DEC_COLOR_ENCODING) break;
    out.ok = true;
    // This call fails for a profile that cannot be expressed with libjxl's enumerated values. That
    // is a normal result for some ICC profiles, so it is stored rather than treated as an error.
    out.has_encoded = JxlDecoderGetColorAsEncodedProfile(dec, nullptr,
                                                         JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                                         &out.encoded) == JXL_DEC_SUCCESS;
    size_t size = 0;
    // The size is asked for first, because the buffer has to be large enough before the profile is
    // copied into it.
    if (JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &size) ==
        JXL_DEC_SUCCESS) {
      out.icc_original.resize(size);
      JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                     out.icc_original.data(), size);
    }
    break;
  }
  JxlDecoderDestroy(dec);
  return out;
}

// The first two tests come first because the encoded values mean nothing without them. An image
// whose colour is known just as an ICC profile counts as not sRGB here. The rendering intent is
// not compared.
bool is_srgb(const colour_info& c) {
  return c.ok && c.has_encoded && c.encoded.color_space == JXL_COLOR_SPACE_RGB &&
         c.encoded.white_point == JXL_WHITE_POINT_D65 &&
         c.encoded.primaries == JXL_PRIMARIES_SRGB &&
         c.encoded.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

// --- image comparison ------------------------------------------------------

// PSNR of the RGB channels of an RGBA8 decode against RGB8 source pixels.
double psnr(const bytes& rgb, const bytes& rgba) {
  // Both arrays should describe the same number of pixels. A mismatch is recorded as a failure,
  // but the function still goes on to compute a value.
  EXPECT_EQ(rgb.size() / 3, rgba.size() / 4);
  double sum = 0;
  const size_t pixels = rgb.size() / 3;
  for (size_t i = 0; i < pixels; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      // Pixel i starts at 3i in the source and at 4i in the decode, so the alpha byte is stepped
      // over. The conversion to double comes before the subtraction, which keeps negative
      // differences.
      const double d = double(rgb[i * 3 + c]) - double(rgba[i * 4 + c]);
      sum += d * d;
    }
  }
  const double mse = sum / double(pixels * 3);
  // Identical images have no error, and the formula would divide by zero, so 99 stands for them. A
  // mean squared error of 65.025 gives 65025 / 65.025 = 1000 and so 30 dB, which is a typical
  // channel error of about 8 steps out of 255.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The largest single channel difference, with alpha left out as in psnr(). One bad pixel shows
// here even when the average barely moves. `rgba` must hold at least as many pixels as `rgb`.
int max_error(const bytes& rgb, const bytes& rgba) {
  int worst = 0;
  for (size_t i = 0; i < rgb.size() / 3; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      worst = std::max(worst, std::abs(int(rgb[i * 3 + c]) - int(rgba[i * 4 + c])));
    }
  }
  return worst;
}

// Width and height of a JPEG file from its SOF marker (0, 0 if none).
std::pair<uint32_t, uint32_t> jpeg_size(const bytes& jpeg) {
  // Starts behind the two-byte start-of-image marker, which has no length field.
  size_t pos = 2;
  // The furthest byte read below is pos + 8, and this condition keeps it inside the file.
  while (pos + 9 < jpeg.size()) {
    if (jpeg[pos] != 0xFF) return {0, 0};
    const uint8_t marker = jpeg[pos + 1];
    const size_t length = (size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    // Markers C0 to CF announce a frame header except for C4, C8 and CC, which are Huffman tables,
    // a reserved marker and arithmetic coding settings. Leaving them in would read table bytes as
    // a size.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // The header stores the height before the width, while the pair returned is width first.
      // Bytes 00 78 00 A0 from pos + 5 on mean height 120 and width 160, and give {160, 120}.
      return {(uint32_t{jpeg[pos + 7]} << 8) | jpeg[pos + 8],
              (uint32_t{jpeg[pos + 5]} << 8) | jpeg[pos + 6]};
    }
    // The length field counts itself but not the two marker bytes, hence the extra 2.
    pos += 2 + length;
  }
  return {0, 0};
}

// --- libjxl driven directly with the library's settings ---------------------

using fixtures::drain;

using encoder_ptr = std::unique_ptr<JxlEncoder, void (*)(JxlEncoder*)>;

using fixtures::xyb_rgb8_info;

// The pixel encode written out with libjxl 0.7's calls, on a
// new encoder: bare codestream, 8-bit RGB, XYB, sRGB, the given effort,
// decoding speed and distance.
bytes reference_pixel_encode(const bytes& rgb, uint32_t w, uint32_t h, float distance,
                             int effort = 1, int decoding_speed = 4) {
  // Each refusal on the way returns an empty vector, so callers check for that before they
  // compare: two failed encodes would otherwise look like a match. The unique_ptr destroys the
  // encoder on each return path.
  encoder_ptr enc(JxlEncoderCreate(nullptr), JxlEncoderDestroy);
  JxlEncoderUseContainer(enc.get(), JXL_FALSE);
  JxlEncoderStoreJPEGMetadata(enc.get(), JXL_FALSE);
  const JxlBasicInfo info = xyb_rgb8_info(w, h);
  // libjxl needs the basic info before it accepts a colour encoding or a pixel frame, so this
  // comes first.
  if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS) return {};
  // The settings object belongs to the encoder and is released with it, so it gets no owner of its
  // own here.
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_DECODING_SPEED, decoding_speed);
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, effort);
  JxlColorEncoding srgb;
  std::memset(&srgb, 0, sizeof srgb);
  JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
  if (JxlEncoderSetColorEncoding(enc.get(), &srgb) != JXL_ENC_SUCCESS) return {};
  JxlEncoderSetFrameDistance(settings, distance);
  // Three interleaved 8-bit channels with no row padding, so a frame takes width x height x 3
  // bytes. The byte order has no effect on single-byte samples.
  const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(settings, &format, rgb.data(), rgb.size()) != JXL_ENC_SUCCESS) {
    return {};
  }
  // Tells the encoder that no further frame follows. It has to come before drain(), since the
  // codestream cannot be finished while more input may arrive.
  JxlEncoderCloseInput(enc.get());
  return drain(enc.get());
}

// The recompression written out with libjxl 0.7's calls.
bytes reference_recompress(const bytes& jpeg, int effort = 1, int decoding_speed = 4) {
  encoder_ptr enc(JxlEncoderCreate(nullptr), JxlEncoderDestroy);
  // No basic info or colour is set on this path: libjxl takes both from the JPEG when the frame is
  // added.
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_DECODING_SPEED, decoding_speed);
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, effort);
  // The data for rebuilding the JPEG lives in a box of its own, so storing it goes together with
  // the container format. The pixel path turns both of these off.
  JxlEncoderUseContainer(enc.get(), JXL_TRUE);
  JxlEncoderStoreJPEGMetadata(enc.get(), JXL_TRUE);
  if (JxlEncoderAddJPEGFrame(settings, jpeg.data(), jpeg.size()) != JXL_ENC_SUCCESS) return {};
  JxlEncoderCloseInput(enc.get());
  return drain(enc.get());
}

// --- encode shorthands ----------------------------------------------------

struct encode_result {
  // Neither of the two answers that the encode calls are tested for, so a call that did not run
  // cannot pass for a success (1) or a failure (0).
  int32_t result = -1;
  bytes out;
  std::string err;
};

encode_result pixel_encode(JxlEncoder* enc, void* runner, const bytes& rgb, int32_t w, int32_t h,
                           float quality, const bytes& icc = {}, bytes out = {},
                           uint32_t byte_count = UINT32_MAX) {
  encode_result r;
  // What the caller passes as `out` is what the output array holds when the encode starts. Tests
  // use this to see whether old content is replaced on success and kept on failure.
  r.out = std::move(out);
  // UINT32_MAX stands for "the whole buffer". Zero could not be used for that, because an empty
  // buffer is one of the cases under test.
  if (byte_count == UINT32_MAX) byte_count = static_cast<uint32_t>(rgb.size());
  r.err = capture_stderr([&] {
    // The profile pointer is not null on this path: having no profile is expressed by an empty
    // vector.
    r.result = qjxl_encode_data(enc, runner, rgb.data(), byte_count, w, h, &r.out, &icc, quality);
  });
  return r;
}

// The counterpart for JPEG input, with the same handling of earlier output and captured text. The
// byte count is taken from the vector, so a test that needs another count has to call the encode
// function directly.
encode_result recompress(JxlEncoder* enc, void* runner, const bytes& jpeg, bytes out = {}) {
  encode_result r;
  r.out = std::move(out);
  r.err = capture_stderr([&] {
    r.result = qjxlenc_encode_jpeg_lossless(enc, runner, jpeg.data(),
                                            static_cast<uint32_t>(jpeg.size()), &r.out);
  });
  return r;
}

// The same on an instance, with its encoder and its runner (if any).
encode_result pixel_encode(const fixtures::instance_ptr& h, const bytes& rgb, int32_t w,
                           int32_t ht, float quality, const bytes& icc = {}, bytes out = {},
                           uint32_t byte_count = UINT32_MAX) {
  // The marker value of `byte_count` is handed on as it is and resolved by the overload that takes
  // the raw pointers.
  return pixel_encode(encoder_of(h), runner_of(h), rgb, w, ht, quality, icc, std::move(out),
                      byte_count);
}

encode_result recompress(const fixtures::instance_ptr& h, const bytes& jpeg, bytes out = {}) {
  return recompress(encoder_of(h), runner_of(h), jpeg, std::move(out));
}

// A container file fails this test at once, since its first byte is 0, the top byte of the
// signature box's length.
bool is_bare_codestream(const bytes& out) {
  return out.size() >= 2 && out[0] == 0xFF && out[1] == 0x0A;
}

// Looks at each byte position, compressed data included, and not just at places where a box could
// start. The size test first keeps the comparison inside the array when the needle is longer than
// the data.
bool contains(const bytes& haystack, const char* needle) {
  const size_t n = std::strlen(needle);
  if (haystack.size() < n) return false;
  for (size_t i = 0; i + n <= haystack.size(); ++i) {
    if (std::memcmp(&haystack[i], needle, n) == 0) return true;
  }
  return false;
}

// Encodes a small image with libjxl directly, lossy (XYB, as the pixel
// encode does), described by `colour` or else by `icc`, and returns the
// original profile that libjxl's decoder gives back for it.
bytes libjxl_original_profile(const JxlColorEncoding* colour, const bytes* icc) {
  encoder_ptr enc(JxlEncoderCreate(nullptr), JxlEncoderDestroy);
  const JxlBasicInfo info = xyb_rgb8_info(16, 16);
  // Effort and distance stay at libjxl's defaults here. The result is used for its colour
  // description, so it need not match the settings of the pixel encode.
  if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS) return {};
  // Exactly one description is used, and `colour` wins if both are given. `icc` is dereferenced
  // when `colour` is null, so they must not both be null.
  const JxlEncoderStatus set =
      colour ? JxlEncoderSetColorEncoding(enc.get(), colour)
             : JxlEncoderSetICCProfile(enc.get(), icc->data(), icc->size());
  if (set != JXL_ENC_SUCCESS) return {};
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  const bytes pixels = fixtures::photo(16, 16);
  if (JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()) !=
      JXL_ENC_SUCCESS) {
    return {};
  }
  JxlEncoderCloseInput(enc.get());
  const bytes out = drain(enc.get());
  if (out.empty()) return {};
  // The profile is read back from the finished image instead of being taken from the input. That
  // way it is in the very form that a decoder hands out, which is what the tests compare with. An
  // empty result means that a step failed.
  return original_colour(out).icc_original;
}

// A profile that libjxl itself synthesizes and that is not sRGB: Display P3
// primaries with a linear transfer function.
bytes synthesized_p3_linear_profile() {
  JxlColorEncoding c;
  // Fills in the whole structure, so that just the primaries have to be changed afterwards. The
  // white point remains D65.
  JxlColorEncodingSetToLinearSRGB(&c, JXL_FALSE);
  c.primaries = JXL_PRIMARIES_P3;
  return libjxl_original_profile(&c, nullptr);
}

// The sRGB profile that libjxl synthesizes.
bytes synthesized_srgb_profile() {
  JxlColorEncoding c;
  JxlColorEncodingSetToSRGB(&c, JXL_FALSE);
  return libjxl_original_profile(&c, nullptr);
}

// The original profile of a shared JPEG XL image (empty when absent).
bytes testdata_jxl_profile(const char* name) {
  const std::string path = fixtures::testdata(name);
  if (path.empty()) return {};
  return fixtures::reference_decode(fixtures::read_file(path)).icc_original;
}

// The "BRG" profile (permuted primaries) of sideways_bench.jpg, read back
// from its recompression; empty when the shared images are absent.
bytes brg_profile() {
  const std::string path = fixtures::testdata("sideways_bench.jpg");
  if (path.empty()) return {};
  // One thread means no runner, which is why null is passed for it in the call below.
  fixtures::instance_ptr h = fixtures::make_instance(1, 0);
  const bytes jpeg = fixtures::read_file(path);
  bytes jxl;
  if (qjxlenc_encode_jpeg_lossless(encoder_of(h), nullptr, jpeg.data(),
                                   static_cast<uint32_t>(jpeg.size()), &jxl) != 1) {
    return {};
  }
  return fixtures::reference_decode(jxl).icc_original;
}

// ---------------------------------------------------------------------------
// Quality to distance
// ---------------------------------------------------------------------------

struct quality_case {
  const char* name;
  float quality;
  uint32_t distance_bits;  // the expected float, bit for bit
  const char* printed;     // the same distance in decimal
};

void PrintTo(const quality_case& c, std::ostream* os) {
  *os << "quality " << c.quality << " gives " << c.printed;
}

// Each table row runs as its own test, named after the row.
class QualityTable : public testing::TestWithParam<quality_case> {};

TEST_P(QualityTable, MapsToItsDistanceBitForBit) {
  const quality_case c = GetParam();
  const float d = qjxl_quality_to_distance(c.quality);
  // A printed value would hide the point of some rows: 0x3FBFFFFF and 0x3FC00000 are neighbouring
  // floats, the second being 1.5, and with few digits both print as 1.5.
  EXPECT_EQ(float_bits(d), c.distance_bits)
      << "quality " << c.quality << " gave " << std::hexfloat << d;
  // The decimal value names the same float.
  EXPECT_EQ(float_bits(std::strtof(c.printed, nullptr)), c.distance_bits) << c.printed;
  EXPECT_GE(d, 0.0f);
  EXPECT_LE(d, 15.0f);
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The rows lie on a straight line from 8.5 at quality 0.1 to about 1.5 at quality 1.0, which falls
// by 7 / 0.9 = 7.7778 per unit. Quality 0.5 gives 8.5 - 0.4 x 7.7778 = 5.3889. Qualities beyond
// either end take the value of that end.
INSTANTIATE_TEST_SUITE_P(
    Table, QualityTable,
    testing::Values(
        // 8.5 = 0x1.1p+3 = 0x41080000
        quality_case{"minus_inf", -kInf, 0x41080000u, "8.5"},
        quality_case{"lowest_float", -std::numeric_limits<float>::max(), 0x41080000u, "8.5"},
        quality_case{"minus_one", -1.0f, 0x41080000u, "8.5"},
        quality_case{"minus_zero", -0.0f, 0x41080000u, "8.5"},
        quality_case{"zero", 0.0f, 0x41080000u, "8.5"},
        quality_case{"denormal", std::numeric_limits<float>::denorm_min(), 0x41080000u, "8.5"},
        quality_case{"q0_05", 0.05f, 0x41080000u, "8.5"},
        // The float just below 0.1f is below the double 0.1 as well.
        quality_case{"just_below_0_1f", 0x1.999998p-4f, 0x41080000u, "8.5"},
        // 0.1f is a little above the double 0.1 and goes through the formula.
        quality_case{"q0_1", 0.1f, 0x41080000u, "8.5"},
        quality_case{"q0_2", 0.2f, 0x40F71C72u, "7.7222223"},
        quality_case{"q0_25", 0.25f, 0x40EAAAABu, "7.3333335"},
        quality_case{"q0_5", 0.5f, 0x40AC71C7u, "5.388889"},
        quality_case{"q0_75", 0.75f, 0x405C71C7u, "3.4444444"},
        quality_case{"q0_8", 0.8f, 0x40438E38u, "3.0555553"},
        quality_case{"q0_9", 0.9f, 0x4011C71Du, "2.277778"},
        quality_case{"q0_95", 0.95f, 0x3FF1C71Cu, "1.8888888"},
        // The largest float below 1.5, not 1.5.
        quality_case{"q1_0", 1.0f, 0x3FBFFFFFu, "1.4999999"},
        quality_case{"just_above_1", 0x1.000002p+0f, 0x3FBFFFFFu, "1.4999999"},
        quality_case{"q1_5", 1.5f, 0x3FBFFFFFu, "1.4999999"},
        quality_case{"q100", 100.0f, 0x3FBFFFFFu, "1.4999999"},
        quality_case{"max_float", std::numeric_limits<float>::max(), 0x3FBFFFFFu, "1.4999999"},
        quality_case{"plus_inf", kInf, 0x3FBFFFFFu, "1.4999999"},
        // Not a number: the distance of the default quality 0.9.
        quality_case{"nan", kNaN, 0x4011C71Du, "2.277778"},
        quality_case{"minus_nan", -kNaN, 0x4011C71Du, "2.277778"}),
    [](const testing::TestParamInfo<quality_case>& info) { return std::string(info.param.name); });

TEST(QualityToDistance, PrintedTableValues) {
  // The table, as decimal float literals.
  EXPECT_EQ(qjxl_quality_to_distance(0.1f), 8.5f);
  EXPECT_EQ(qjxl_quality_to_distance(0.2f), 7.7222223f);
  EXPECT_EQ(qjxl_quality_to_distance(0.25f), 7.3333335f);
  EXPECT_EQ(qjxl_quality_to_distance(0.5f), 5.388889f);
  EXPECT_EQ(qjxl_quality_to_distance(0.75f), 3.4444444f);
  EXPECT_EQ(qjxl_quality_to_distance(0.8f), 3.0555553f);
  EXPECT_EQ(qjxl_quality_to_distance(0.9f), 2.277778f);
  EXPECT_EQ(qjxl_quality_to_distance(0.95f), 1.8888888f);
  EXPECT_EQ(qjxl_quality_to_distance(1.0f), 1.4999999f);
  EXPECT_NE(qjxl_quality_to_distance(1.0f), 1.5f);
  // Pins the upper end to the float directly below 1.5. A formula that rounds in another order
  // could land on 1.5 itself, which the line before rules out.
  EXPECT_EQ(qjxl_quality_to_distance(1.0f), std::nextafter(1.5f, 0.0f));
}

TEST(QualityToDistance, EveryFloatFromBelowTheRangeToAboveItFallsBetweenTheEnds) {
  // Every float quality from 0.05 to 1.05: the distance never rises as the
  // quality rises, stays within the two ends of the table, and is one end or
  // the other wherever the quality is clamped. The values themselves are the
  // table's.
  float previous = 8.5f;
  // Counts the steps, so that a loop that stops early cannot pass for a complete one.
  size_t checked = 0;
  // nextafter steps to the adjacent float, so no representable quality in the range is skipped.
  // That is roughly 37 million values: each doubling of the range holds 2^23 floats, and four full
  // doublings lie between 0.0625 and 1.
  for (float q = 0.05f; q <= 1.05f; q = std::nextafter(q, 2.0f)) {
    const float d = qjxl_quality_to_distance(q);
    // Fatal assertions stop at the first bad value. Non-fatal ones could repeat the same failure
    // millions of times.
    ASSERT_LE(d, previous) << std::hexfloat << q;
    ASSERT_GE(d, 1.4999999f) << std::hexfloat << q;
    ASSERT_LE(d, 8.5f) << std::hexfloat << q;
    // 0.1f itself belongs to the flat part although it lies a little above the double 0.1: the
    // formula's result for it rounds to 8.5.
    if (q <= 0.1f) {
      ASSERT_EQ(d, 8.5f) << std::hexfloat << q;
    }
    if (q >= 1.0f) {
      ASSERT_EQ(d, 1.4999999f) << std::hexfloat << q;
    }
    previous = d;
    ++checked;
  }
  // Well below the true count, so the check does not depend on the exact number of steps.
  EXPECT_GT(checked, 20000000u);
}

TEST(QualityToDistance, NarrowingTheCallersDoubleQuality) {
  EXPECT_EQ(qjxl_narrow_quality(0.9), 0.9f);
  EXPECT_EQ(qjxl_narrow_quality(0.1), 0.1f);
  // 1e300 is far above the largest float, about 3.4e38. The narrowing is expected to give an
  // infinity of the right sign, which the mapping then takes to the matching end of its range, as
  // the last two checks show.
  EXPECT_EQ(qjxl_narrow_quality(1e300), kInf);
  EXPECT_EQ(qjxl_narrow_quality(-1e300), -kInf);
  EXPECT_TRUE(std::isnan(qjxl_narrow_quality(std::nan(""))));
  EXPECT_EQ(float_bits(qjxl_quality_to_distance(qjxl_narrow_quality(1e300))), 0x3FBFFFFFu);
  EXPECT_EQ(float_bits(qjxl_quality_to_distance(qjxl_narrow_quality(-1e300))), 0x41080000u);
}

// ---------------------------------------------------------------------------
// Pixel encode
// ---------------------------------------------------------------------------

// Parameter: the instance's thread count (1: no runner; 4: a runner).
class PixelEncode : public testing::TestWithParam<int32_t> {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use the encoder
  // without checking it again.
  void SetUp() override {
    handle_ = fixtures::make_instance(GetParam(), 0);
    ASSERT_NE(handle_, nullptr);
    ASSERT_NE(encoder_of(handle_), nullptr);
    // Makes sure that the two parameters really cover both situations: none for one thread, a
    // runner for four. Without it, both variants could run the same path unnoticed.
    ASSERT_EQ(runner_of(handle_) != nullptr, GetParam() >= 2);
  }
  JxlEncoder* enc() const { return encoder_of(handle_); }
  void* runner() const { return runner_of(handle_); }
  // Owns the encoder and the runner that the two accessors lend out. googletest builds a new
  // fixture for each test, so a test does not inherit encoder state from another one.
  fixtures::instance_ptr handle_;
};

TEST_P(PixelEncode, WritesABareCodestreamThatDecodesToTheImagesSize) {
  const int32_t w = 173, h = 111;
  const bytes rgb = fixtures::photo(w, h);
  const encode_result r = pixel_encode(enc(), runner(), rgb, w, h, 0.9f);
  ASSERT_EQ(r.result, 1);
  // Stricter than a check for the layer's own messages: libjxl must not write anything either.
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(is_bare_codestream(r.out));
  // More than 64 bytes means that the output does not fit the starting size of the array that the
  // OutputLoop test describes, so this test also goes through its growth.
  EXPECT_GT(r.out.size(), 64u);
  // No container, no boxes, no JPEG reconstruction data.
  EXPECT_FALSE(contains(r.out, "ftyp"));
  EXPECT_FALSE(contains(r.out, "jbrd"));
  EXPECT_FALSE(contains(r.out, "jxlc"));
  EXPECT_FALSE(contains(r.out, "jxlp"));
  const fixtures::decoded d = fixtures::reference_decode(r.out);
  EXPECT_EQ(d.width, uint32_t(w));
  EXPECT_EQ(d.height, uint32_t(h));
  EXPECT_EQ(d.frames, 1u);
  ASSERT_EQ(d.rgba.size(), size_t(w) * h * 4);
  // 30 dB corresponds to a mean squared error of about 65. It tells a recognisable image from a
  // wrong one, such as swapped channels, without depending on the encoder's exact output.
  EXPECT_GT(psnr(rgb, d.rgba), 30.0);
  EXPECT_TRUE(is_srgb(original_colour(r.out)));
}

TEST_P(PixelEncode, IsLibjxlWithEffort1DecodingSpeed4AndTheMappedDistance) {
  const int32_t w = 97, h = 71;
  const bytes rgb = fixtures::photo(w, h, 3, 17);
  for (float q : {0.1f, 0.5f, 0.9f, 1.0f}) {
    const encode_result r = pixel_encode(enc(), runner(), rgb, w, h, q);
    ASSERT_EQ(r.result, 1);
    // The expected bytes use the mapping under test for their distance, so this comparison is
    // about the encoder's settings and call sequence. Whether the mapping itself is right is
    // decided by QualityTable.
    const bytes expected = reference_pixel_encode(rgb, w, h, qjxl_quality_to_distance(q));
    // An empty result would mean that the direct libjxl encode failed, and the comparison would
    // then prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(r.out, expected) << "quality " << q;
  }
  // The comparison can tell the settings apart.
  const bytes ours = pixel_encode(enc(), runner(), rgb, w, h, 0.9f).out;
  const float d = qjxl_quality_to_distance(0.9f);
  // Changes one setting at a time, and each change has to alter the bytes. If one did not, the
  // equality above would not prove that this setting is passed on. The last line moves the
  // distance by about 0.01, from 2.2778 to 2.2878.
  EXPECT_NE(ours, reference_pixel_encode(rgb, w, h, d, /*effort=*/7, 4));
  EXPECT_NE(ours, reference_pixel_encode(rgb, w, h, d, 1, /*decoding_speed=*/0));
  EXPECT_NE(ours, reference_pixel_encode(rgb, w, h, std::nextafter(d, 9.0f) + 0.01f));
}

TEST_P(PixelEncode, GetsCloserToTheSourceAsTheQualityRises) {
  const int32_t w = 256, h = 192;
  const bytes rgb = fixtures::photo(w, h, 3, 7);
  const float qualities[] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f, 1.0f};
  double previous_psnr = 0;
  size_t previous_size = 0;
  int first_max_error = 0, last_max_error = 0;
  for (float q : qualities) {
    const encode_result r = pixel_encode(enc(), runner(), rgb, w, h, q);
    ASSERT_EQ(r.result, 1) << q;
    ASSERT_TRUE(is_bare_codestream(r.out));
    const fixtures::decoded d = fixtures::reference_decode(r.out);
    ASSERT_EQ(d.width, uint32_t(w));
    ASSERT_EQ(d.height, uint32_t(h));
    const double p = psnr(rgb, d.rgba);
    const int e = max_error(rgb, d.rgba);
    // The largest error is compared between the lowest and the highest quality alone. It depends
    // on single pixels and need not fall at each step, unlike the averages below.
    if (q == qualities[0]) first_max_error = e;
    last_max_error = e;
    // Asks for a clear gain of a quarter decibel per step. The first round compares with 0 and so
    // just needs a sensible image.
    EXPECT_GT(p, previous_psnr + 0.25) << "quality " << q;
    EXPECT_GT(r.out.size(), previous_size) << "quality " << q;
    previous_psnr = p;
    previous_size = r.out.size();
  }
  // 32 dB corresponds to a mean squared error of about 41.
  EXPECT_GT(previous_psnr, 32.0);           // quality 1.0: distance ~1.5
  EXPECT_LT(last_max_error, first_max_error);
}

TEST_P(PixelEncode, QualitiesOutsideTheRangeEncodeLikeTheirBound) {
  const int32_t w = 64, h = 48;
  const bytes rgb = fixtures::photo(w, h, 3, 3);
  const bytes at_low = pixel_encode(enc(), runner(), rgb, w, h, 0.1f).out;
  const bytes at_high = pixel_encode(enc(), runner(), rgb, w, h, 1.0f).out;
  const bytes at_default = pixel_encode(enc(), runner(), rgb, w, h, 0.9f).out;
  ASSERT_TRUE(is_bare_codestream(at_low));
  // If both ends gave the same bytes, the loops below would hold for any clamping, or for none.
  EXPECT_NE(at_low, at_high);
  for (float q : {0.0f, -1.0f, 0.05f, -kInf}) {
    EXPECT_EQ(pixel_encode(enc(), runner(), rgb, w, h, q).out, at_low) << q;
  }
  for (float q : {1.01f, 7.0f, kInf}) {
    EXPECT_EQ(pixel_encode(enc(), runner(), rgb, w, h, q).out, at_high) << q;
  }
  // NaN fails each ordered comparison, so it does not fall under either bound. It has to give the
  // bytes of quality 0.9 and not those of an end.
  const encode_result nan = pixel_encode(enc(), runner(), rgb, w, h, kNaN);
  EXPECT_EQ(nan.result, 1);
  EXPECT_EQ(nan.out, at_default);
}

TEST_P(PixelEncode, OutputHoldsExactlyTheCodestreamWhateverItHeldBefore) {
  const int32_t w = 90, h = 70;
  const bytes rgb = fixtures::photo(w, h, 3, 5);
  const encode_result fresh = pixel_encode(enc(), runner(), rgb, w, h, 0.8f);
  ASSERT_EQ(fresh.result, 1);
  // Keeps the listed earlier sizes 1 and 64 truly shorter than the result, so that both growing
  // and shrinking are covered.
  ASSERT_GT(fresh.out.size(), 128u);
  // The earlier lengths are far shorter, somewhere between, equal to and far longer than the
  // result. The filler byte 0xEE would show up as a difference if old content survived anywhere.
  for (size_t before : {size_t{1}, size_t{64}, size_t{1000}, fresh.out.size(), size_t{200000}}) {
    const encode_result r = pixel_encode(enc(), runner(), rgb, w, h, 0.8f, {},
                                         bytes(before, 0xEE));
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.out, fresh.out) << "array held " << before << " bytes before";
  }
}

TEST_P(PixelEncode, ATinyCodestreamIsDrainedInOnePassAndTheArrayShrinksToIt) {
  // A single pixel gives a file of at most 64 bytes, which fits the first size of the output
  // array. The 1000 bytes held before must then be cut down to the file's length.
  const bytes rgb = {200, 30, 40};
  const encode_result r = pixel_encode(enc(), runner(), rgb, 1, 1, 0.9f, {}, bytes(1000, 0x55));
  ASSERT_EQ(r.result, 1);
  ASSERT_TRUE(is_bare_codestream(r.out));
  EXPECT_LE(r.out.size(), 64u);
  EXPECT_EQ(r.out, pixel_encode(enc(), runner(), rgb, 1, 1, 0.9f).out);
  const fixtures::decoded d = fixtures::reference_decode(r.out);
  EXPECT_EQ(d.width, 1u);
  EXPECT_EQ(d.height, 1u);
}

TEST_P(PixelEncode, ALongerBufferIsLeftToLibjxl) {
  // The byte count goes to libjxl as it is; libjxl 0.7 refuses a
  // buffer longer than width x height x 3 ("Buffer size is too large"). Either
  // way the call answers consistently.
  const int32_t w = 40, h = 30;
  bytes rgb = fixtures::photo(w, h);
  const bytes exact = pixel_encode(enc(), runner(), rgb, w, h, 0.9f).out;
  // The first part of the buffer is still the exact image, so if the longer buffer is accepted the
  // result has to equal the exact encode.
  rgb.resize(rgb.size() + 300, 0x77);
  const bytes before(10, 0x42);
  const encode_result r = pixel_encode(enc(), runner(), rgb, w, h, 0.9f, {}, before);
  if (r.result == 1) {
    expect_no_own_message(r.err);
    EXPECT_EQ(r.out, exact);
  } else {
    EXPECT_EQ(r.result, 0);
    expect_only_own_message(r.err, "JxlEncoderAddImageFrame failed\n");
    // A refused call leaves the array alone, its ten old bytes included.
    EXPECT_EQ(r.out, before);
  }
#if JPEGXL_MAJOR_VERSION == 0 && JPEGXL_MINOR_VERSION == 7
  // Compiled for libjxl 0.7 alone, where the refusal is known. For other library versions both
  // branches above stay acceptable.
  EXPECT_EQ(r.result, 0);
#endif
}

TEST_P(PixelEncode, RepeatedEncodesOnOneEncoderGiveTheSameBytesAsAFreshEncoder) {
  const int32_t w = 120, h = 80;
  const bytes rgb = fixtures::photo(w, h, 3, 11);
  const bytes first = pixel_encode(enc(), runner(), rgb, w, h, 0.6f).out;
  for (int i = 0; i < 3; ++i) {
    // Equal bytes in each round show that neither settings nor leftover output of one encode reach
    // the next.
    EXPECT_EQ(pixel_encode(enc(), runner(), rgb, w, h, 0.6f).out, first) << i;
  }
  // A second instance with the same thread count tells whether even the first encode above was
  // what a new encoder gives.
  fixtures::instance_ptr other = fixtures::make_instance(GetParam(), 0);
  EXPECT_EQ(pixel_encode(other, rgb, w, h, 0.6f).out, first);
}

TEST_P(PixelEncode, AFailedEncodeDoesNotSpoilTheNextOne) {
  const int32_t w = 50, h = 40;
  const bytes rgb = fixtures::photo(w, h);
  const bytes good = pixel_encode(enc(), runner(), rgb, w, h, 0.9f).out;
  // 17 bytes cannot fill a 50 x 40 image, which needs 6000, so this call fails when the frame is
  // added. The next one fails earlier, at the basic info, because of the zero width. The encoder
  // must recover from both points.
  EXPECT_EQ(pixel_encode(enc(), runner(), rgb, w, h, 0.9f, {}, {}, 17).result, 0);
  EXPECT_EQ(pixel_encode(enc(), runner(), rgb, 0, h, 0.9f).result, 0);
  const encode_result after = pixel_encode(enc(), runner(), rgb, w, h, 0.9f);
  EXPECT_EQ(after.result, 1);
  EXPECT_EQ(after.out, good);
}

// --- ICC profiles ------------------------------------------------------------

enum class icc_outcome {
  verbatim,        // the decoder gives the very bytes back as the original profile
  as_libjxl_does,  // libjxl 0.7 keeps an equivalent description of its own making
  srgb_same_bytes, // sRGB: the very bytes of an encode without a profile
  srgb_profile,    // sRGB: the original profile is libjxl's sRGB profile
};

struct icc_case {
  const char* name;
  // A function and not the bytes themselves, so the profile is made when the test runs. Building
  // the table at start-up would otherwise encode images and read files before any test begins.
  bytes (*profile)();
  const char* needs;  // shared image the profile comes from, or null
  icc_outcome outcome;
};

void PrintTo(const icc_case& c, std::ostream* os) {
  // Indexed by the value of the enumerator, so the order has to match icc_outcome. A new outcome
  // needs a text at the same position, or the index runs past the end.
  static const char* const kOutcomes[] = {"kept verbatim", "rendered by libjxl",
                                          "replaced by sRGB (same bytes)",
                                          "replaced by the sRGB profile"};
  *os << c.name << " profile " << kOutcomes[static_cast<int>(c.outcome)];
}

class PixelEncodeIcc : public testing::TestWithParam<std::tuple<icc_case, int32_t>> {};

TEST_P(PixelEncodeIcc, TheProfileDescribesTheCodestreamOrSrgbReplacesIt) {
  const icc_case c = std::get<0>(GetParam());
  // Comes before c.profile(), which would return an empty vector for an absent image and turn a
  // missing download into a failure of the assertion that follows.
  if (c.needs && fixtures::testdata(c.needs).empty()) {
    GTEST_SKIP() << "shared test image " << c.needs << " not found in " << QJXL_TESTDATA_DIR;
  }
  const bytes icc = c.profile();
  ASSERT_FALSE(icc.empty());
  fixtures::instance_ptr h = fixtures::make_instance(std::get<1>(GetParam()), 0);
  const int32_t w = 64, ht = 48;
  const bytes rgb = fixtures::photo(w, ht, 3, 4);
  // The encode without a profile is the yardstick: its bytes are what a refused profile has to
  // give, and its original profile is libjxl's own sRGB one.
  const encode_result none = pixel_encode(h, rgb, w, ht, 0.9f);
  ASSERT_EQ(none.result, 1);
  const bytes srgb_icc = original_colour(none.out).icc_original;

  const encode_result r = pixel_encode(h, rgb, w, ht, 0.9f, icc);
  ASSERT_EQ(r.result, 1);
  expect_no_own_message(r.err);  // a refusal is answered without a message
  ASSERT_TRUE(is_bare_codestream(r.out));
  const colour_info colour = original_colour(r.out);
  ASSERT_TRUE(colour.ok);
  const fixtures::decoded d = fixtures::reference_decode(r.out);
  EXPECT_EQ(d.width, uint32_t(w));
  EXPECT_EQ(d.height, uint32_t(ht));
  EXPECT_EQ(d.icc_original, colour.icc_original);
  switch (c.outcome) {
    case icc_outcome::verbatim:
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(colour.icc_original, icc);
      // The input must be a profile other than sRGB for the byte comparison to mean anything.
      // These checks would catch a case in which the replacement happened to match.
      EXPECT_FALSE(is_srgb(colour));
      EXPECT_NE(colour.icc_original, srgb_icc);
      EXPECT_NE(r.out, none.out);
      break;
    case icc_outcome::as_libjxl_does:
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(is_srgb(colour));
      EXPECT_NE(colour.icc_original, srgb_icc);
      // Hands the same profile to libjxl directly and compares what the decoder returns. The test
      // thus follows libjxl's own rendering of the profile instead of fixing its bytes.
      EXPECT_EQ(colour.icc_original, libjxl_original_profile(nullptr, &icc));
      EXPECT_NE(r.out, none.out);
      break;
    case icc_outcome::srgb_same_bytes:
      EXPECT_TRUE(is_srgb(colour));
      EXPECT_EQ(colour.icc_original, srgb_icc);
      // Identical output is stronger than an equal colour description: the refused profile must
      // leave no trace anywhere in the codestream.
      EXPECT_EQ(r.out, none.out);
      break;
    case icc_outcome::srgb_profile:
      // libjxl 0.7 parses a grey profile before it refuses it for RGB
      // pixels and then keeps the sRGB description as a profile of its own.
      EXPECT_EQ(colour.icc_original, srgb_icc);
      break;
  }

  // A second encode on the same encoder without a profile is sRGB again,
  // and the same bytes as before.
  const encode_result again = pixel_encode(h, rgb, w, ht, 0.9f);
  // Run after each outcome, accepted or refused, to show that a profile does not stay attached to
  // the encoder for the next image.
  ASSERT_EQ(again.result, 1);
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(is_srgb(original_colour(again.out)));
  EXPECT_EQ(again.out, none.out);
}

bytes garbage_profile() {
  bytes garbage(300);
  // A fixed pattern, so the test is repeatable: 11, 48, 85 and so on, reduced to a byte. It
  // repeats after 256 entries and does not form a valid profile.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
  return garbage;
}

// Combine runs each profile once without a runner and once with four threads, giving names such as
// "brg_NoRunner" and "brg_Runner".
INSTANTIATE_TEST_SUITE_P(
    Profiles, PixelEncodeIcc,
    testing::Combine(
        testing::Values(
            // A real RGB profile (ProPhoto RGB, KCMS, 940 bytes) from spot.jxl.
            icc_case{"prophoto", [] { return testdata_jxl_profile("spot.jxl"); }, "spot.jxl",
                     icc_outcome::verbatim},
            // Profiles that libjxl itself synthesized.
            icc_case{"synthesized_p3_linear", synthesized_p3_linear_profile, nullptr,
                     icc_outcome::verbatim},
            // libjxl's own sRGB profile: recognised as sRGB.
            icc_case{"synthesized_srgb", synthesized_srgb_profile, nullptr,
                     icc_outcome::srgb_same_bytes},
            icc_case{"synthesized_gamma", [] { return testdata_jxl_profile("lz77_flower.jxl"); },
                     "lz77_flower.jxl", icc_outcome::verbatim},
            // A real RGB display profile (BRG, 2,712 bytes): libjxl 0.7 codes it
            // as primaries and transfer function and hands back its own rendering.
            icc_case{"brg", brg_profile, "sideways_bench.jpg", icc_outcome::as_libjxl_does},
            // Refused: a grey printer profile for RGB pixels, and garbage.
            icc_case{"gray_profile", [] { return testdata_jxl_profile("grayscale.jxl"); },
                     "grayscale.jxl", icc_outcome::srgb_profile},
            icc_case{"garbage", garbage_profile, nullptr, icc_outcome::srgb_same_bytes},
            icc_case{"three_bytes", [] { return bytes{1, 2, 3}; }, nullptr, icc_outcome::srgb_same_bytes},
            icc_case{"one_byte", [] { return bytes{0}; }, nullptr, icc_outcome::srgb_same_bytes}),
        testing::Values(1, 4)),
    case_and_runner_name<icc_case>);

TEST_P(PixelEncode, AnEmptyProfileGivesSrgbWithoutAMessage) {
  const int32_t w = 64, h = 40;
  const bytes rgb = fixtures::photo(w, h, 3, 2);
  const encode_result empty = pixel_encode(enc(), runner(), rgb, w, h, 0.9f, {});
  ASSERT_EQ(empty.result, 1);
  EXPECT_EQ(empty.err, "");
  const colour_info colour = original_colour(empty.out);
  EXPECT_TRUE(is_srgb(colour));
  // The expected profile comes from an image encoded through libjxl directly, so this does not
  // rest on the layer's own output.
  EXPECT_EQ(colour.icc_original, synthesized_srgb_profile());
}

TEST_P(PixelEncode, AfterARecompressionTheOutputIsTheFreshEncodersBareCodestream) {
  const int32_t w = 100, h = 75;
  const bytes rgb = fixtures::photo(w, h, 3, 9);
  fixtures::instance_ptr fresh = fixtures::make_instance(GetParam(), 0);
  // Comes from an instance that has not recompressed anything, so the bytes are free of the state
  // whose influence is tested.
  const bytes reference = pixel_encode(fresh, rgb, w, h, 0.7f).out;
  ASSERT_TRUE(is_bare_codestream(reference));

  std::vector<bytes> jpegs = {fixtures::encode_jpeg(rgb, w, h)};
  const std::string exif = fixtures::testdata("1x1_exif_xmp.jpg");
  if (!exif.empty()) jpegs.push_back(fixtures::read_file(exif));  // leaves brob boxes behind
  for (const bytes& jpeg : jpegs) {
    // A recompression switches the encoder to the container format with JPEG metadata. The pixel
    // encode that follows must switch both back, or its output would begin with a signature box.
    ASSERT_EQ(recompress(enc(), runner(), jpeg).result, 1);
    const encode_result r = pixel_encode(enc(), runner(), rgb, w, h, 0.7f);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(is_bare_codestream(r.out));
    EXPECT_FALSE(contains(r.out, "jbrd"));
    EXPECT_FALSE(contains(r.out, "ftyp"));
    EXPECT_EQ(r.out, reference);
  }
}

TEST_P(PixelEncode, ANullRunnerGivesTheSameBytes) {
  const int32_t w = 150, h = 100;
  const bytes rgb = fixtures::photo(w, h, 3, 6);
  const encode_result with = pixel_encode(enc(), runner(), rgb, w, h, 0.9f);
  // The same encoder is used, so the runner attached for the call before must not be carried over.
  // The equal bytes show that the number of threads does not affect the output.
  const encode_result without = pixel_encode(enc(), nullptr, rgb, w, h, 0.9f);
  ASSERT_EQ(with.result, 1);
  ASSERT_EQ(without.result, 1);
  EXPECT_EQ(without.err, "");
  EXPECT_EQ(with.out, without.out);
  // And once more with the runner, after the call without one.
  EXPECT_EQ(pixel_encode(enc(), runner(), rgb, w, h, 0.9f).out, with.out);
}

INSTANTIATE_TEST_SUITE_P(Threads, PixelEncode, testing::Values(1, 4), threads_name);

// --- failures ----------------------------------------------------------------

// byte_count >= 0 is used as it is; kFull means the full width x height x 3.
constexpr int64_t kFull = -1;

struct pixel_failure_case {
  const char* name;
  int32_t width;
  int32_t height;
  // Wider than the 32-bit count that is finally passed, so that -1 can mark the full size while
  // each real count, 0 included, stays usable.
  int64_t byte_count;  // kFull: width x height x 3
  bool with_icc;
  const char* message;
};

void PrintTo(const pixel_failure_case& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " from ";
  if (c.byte_count == kFull) {
    *os << "all";
  } else {
    *os << c.byte_count;
  }
  *os << " bytes" << (c.with_icc ? " with a profile" : "");
}

class PixelFailure
    : public testing::TestWithParam<std::tuple<pixel_failure_case, int32_t>> {};

TEST_P(PixelFailure, WritesItsMessageReturnsZeroAndLeavesTheOutputUntouched) {
  const pixel_failure_case c = std::get<0>(GetParam());
  fixtures::instance_ptr h = fixtures::make_instance(std::get<1>(GetParam()), 0);
  const bytes rgb = fixtures::photo(64, 64);  // enough for every case's reads
  // For a zero width or height kFull works out to 0 bytes. The multiplication is done unsigned,
  // and the check below confirms that the count stays inside the buffer.
  const uint32_t count = c.byte_count == kFull
                             ? uint32_t(c.width) * uint32_t(c.height) * 3u
                             : static_cast<uint32_t>(c.byte_count);
  ASSERT_LE(count, rgb.size());
  const bytes icc = c.with_icc ? synthesized_p3_linear_profile() : bytes{};
  // An empty, a long and a short array before the call. A layer that cleared or resized its output
  // before the failure would be noticed with at least one of them.
  for (const bytes& before : {bytes{}, bytes(1000, 0xA5), bytes{1, 2, 3}}) {
    const encode_result r =
        pixel_encode(h, rgb, c.width, c.height, 0.9f, icc, before, count);
    EXPECT_EQ(r.result, 0);
    expect_only_own_message(r.err, c.message);
    EXPECT_EQ(r.out, before);
  }
  // The encoder still works afterwards.
  const encode_result ok = pixel_encode(h, rgb, 8, 8, 0.9f, {}, {}, 192);
  // The encode above passes 192 = 8 x 8 x 3 bytes of the larger picture, a complete image of its
  // own, on the encoder that has just failed three times.
  EXPECT_EQ(ok.result, 1);
  EXPECT_TRUE(is_bare_codestream(ok.out));
}

// The message tells at which step the call gave up. Zero dimensions fail at the basic info, with
// or without a profile. Short buffers get past that and fail when the frame is added, even if just
// one byte is missing.
INSTANTIATE_TEST_SUITE_P(
    Refusals, PixelFailure,
    testing::Combine(
        testing::Values(
            pixel_failure_case{"zero_width", 0, 16, kFull, false, "JxlEncoderSetBasicInfo failed\n"},
            pixel_failure_case{"zero_height", 16, 0, kFull, false,
                               "JxlEncoderSetBasicInfo failed\n"},
            pixel_failure_case{"zero_both", 0, 0, 0, false, "JxlEncoderSetBasicInfo failed\n"},
            pixel_failure_case{"zero_width_with_icc", 0, 16, 100, true,
                               "JxlEncoderSetBasicInfo failed\n"},
            pixel_failure_case{"one_byte_short", 16, 16, 16 * 16 * 3 - 1, false,
                               "JxlEncoderAddImageFrame failed\n"},
            pixel_failure_case{"one_row_short", 16, 16, 16 * 15 * 3, false,
                               "JxlEncoderAddImageFrame failed\n"},
            pixel_failure_case{"empty_buffer", 16, 16, 0, false,
                               "JxlEncoderAddImageFrame failed\n"},
            pixel_failure_case{"short_with_icc", 20, 20, 20 * 20 * 3 - 3, true,
                               "JxlEncoderAddImageFrame failed\n"}),
        testing::Values(1, 4)),
    case_and_runner_name<pixel_failure_case>);

// CPU seconds spent by the process's other threads while `fn` ran on this
// one: the work of an attached runner's threads.
double cpu_of_other_threads(const std::function<void()>& fn) {
  // Reads a CPU-time clock in seconds. Such clocks advance while threads compute and not while
  // they wait, so idle runner threads add nothing.
  auto now = [](clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  };
  const double process0 = now(CLOCK_PROCESS_CPUTIME_ID), thread0 = now(CLOCK_THREAD_CPUTIME_ID);
  fn();
  const double process1 = now(CLOCK_PROCESS_CPUTIME_ID), thread1 = now(CLOCK_THREAD_CPUTIME_ID);
  // What the process used, less what the calling thread used. If the process spent 0.050 s and
  // this thread 0.012 s, the others worked for 0.038 s.
  return (process1 - process0) - (thread1 - thread0);
}

TEST(Runner, AGivenRunnerDoesTheWorkAndANullOneIsNotAttached) {
  fixtures::instance_ptr h = fixtures::make_instance(4, 0);
  ASSERT_NE(runner_of(h), nullptr);
  // Large enough for the runner's threads to use a measurable amount of time: 768 x 768 pixels are
  // about 1.8 million bytes.
  const uint32_t n = 768;
  const bytes rgb = fixtures::photo(n, n, 3, 31);
  const bytes jpeg = fixtures::encode_jpeg(rgb, n, n);
  bytes out;
  const bytes none;
  // The assertion sits in an inner lambda without a result, because a fatal assertion returns
  // without a value and could not be used directly in a function that returns the seconds.
  auto pixel = [&](void* runner) {
    return cpu_of_other_threads([&] {
      ASSERT_EQ(qjxl_encode_data(encoder_of(h), runner, rgb.data(), uint32_t(rgb.size()), n, n,
                                 &out, &none, 0.9f),
                1);
    });
  };
  auto lossless = [&](void* runner) {
    return cpu_of_other_threads([&] {
      ASSERT_EQ(qjxlenc_encode_jpeg_lossless(encoder_of(h), runner, jpeg.data(),
                                             uint32_t(jpeg.size()), &out),
                1);
    });
  };
  // In turn on one encoder: each call attaches the runner anew, or none.
  for (int round = 0; round < 2; ++round) {
    // The order matters: each call without a runner directly follows one with a runner, so a
    // runner that stayed attached would show up as work by the other threads.
    const double pixel_with = pixel(runner_of(h));
    const double pixel_without = pixel(nullptr);
    const double lossless_with = lossless(runner_of(h));
    const double lossless_without = lossless(nullptr);
    EXPECT_GT(pixel_with, 0.001) << "the runner's threads did no work";
    EXPECT_GT(lossless_with, 0.001) << "the runner's threads did no work";
    // Without a runner the other threads stay idle (a sanitizer's own
    // thread may take a little).
    EXPECT_LT(pixel_without, std::max(0.0005, 0.25 * pixel_with));
    // The limit is a quarter of the time with a runner, but at least half a millisecond. With
    // 0.040 s it is 0.010 s; with 0.0012 s the quarter would be 0.0003 s, and the floor of 0.0005
    // s applies.
    EXPECT_LT(lossless_without, std::max(0.0005, 0.25 * lossless_with));
  }
}

TEST(OutputLoop, TheArrayGrowsFrom64BytesByDoubling) {
  // Observed through the capacity that the growth leaves behind in an array
  // that starts empty: 64 x 2^k, the first such length that held the file.
  fixtures::instance_ptr h = fixtures::make_instance(1, 0);
  const bytes none;
  for (uint32_t side : {1u, 8u, 40u, 100u, 300u}) {
    const bytes rgb = fixtures::photo(side, side, 3, side);
    // Starts without any capacity, so the capacity found afterwards comes from the encode alone.
    // Shrinking a vector to the final length does not reduce it.
    bytes out;
    ASSERT_EQ(qjxl_encode_data(encoder_of(h), nullptr, rgb.data(), uint32_t(rgb.size()), side,
                               side, &out, &none, 0.9f),
              1);
    const bytes jpeg = fixtures::encode_jpeg(rgb, side, side);
    bytes jxl;
    ASSERT_EQ(qjxlenc_encode_jpeg_lossless(encoder_of(h), nullptr, jpeg.data(),
                                           uint32_t(jpeg.size()), &jxl),
              1);
    for (const bytes* array : {&out, &jxl}) {
      const size_t cap = array->capacity();
      EXPECT_EQ(cap % 64, 0u) << cap;
      // A power of two has a single bit set, and subtracting 1 clears it and sets those below: 8 &
      // 7 is 0, while 6 & 5 is 4. A capacity of 512 passes and 384 does not.
      EXPECT_EQ((cap / 64) & (cap / 64 - 1), 0u) << cap << " is not 64 x 2^k";
      EXPECT_GE(cap, array->size());
      if (array->size() > 64) {
        // Growth must stop at the first size that holds the file. A file of 1000 bytes ends with
        // 1024; another doubling to 2048 would exceed the limit of 2000.
        EXPECT_LT(cap, 2 * array->size()) << cap;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Lossless JPEG recompression
// ---------------------------------------------------------------------------

// Checks one recompression thoroughly: container layout, codestream, and the
// byte-exact rebuild of the input.
void check_recompression(const bytes& jpeg, const encode_result& r,
                         const std::vector<std::string>& expected_brob = {},
                         bool axes_swapped = false) {
  // Fatal assertions end this helper and not the calling test, so a test that goes on to compare
  // outputs may report more than one failure for the same cause.
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(r.err, "");
  bytes codestream;
  std::vector<std::string> brob;
  ASSERT_TRUE(check_container(r.out, &codestream, &brob));
  // Compares the order as well as the types, as they appear in the file.
  EXPECT_EQ(brob, expected_brob);
#if JPEGXL_MAJOR_VERSION == 0 && JPEGXL_MINOR_VERSION == 7
  // libjxl 0.7's layout: the codestream in two jxlp parts, the header part
  // before jbrd, the rest after it and after any brob boxes.
  std::vector<box> boxes;
  ASSERT_TRUE(parse_boxes(r.out, &boxes));
  std::vector<std::string> expected = {"JXL ", "ftyp", "jxlp", "jbrd"};
  for (size_t i = 0; i < expected_brob.size(); ++i) expected.push_back("brob");
  expected.push_back("jxlp");
  EXPECT_EQ(types_of(boxes), expected);
#endif
  // The joined codestream is a bare codestream of the JPEG's size, with the
  // same pixels as the container.
  const fixtures::decoded whole = fixtures::reference_decode(r.out);
  // The joined parts must be decodable without their container. Decoding them separately shows
  // that splitting the codestream into boxes lost or added nothing.
  const fixtures::decoded bare = fixtures::reference_decode(codestream);
  // The size read from the JPEG is that of the stored pixels. For an image that is turned by a
  // quarter when shown, width and height change places in the decode, which `axes_swapped` tells.
  const auto [jw, jh] = jpeg_size(jpeg);
  ASSERT_GT(jw, 0u);
  EXPECT_EQ(whole.width, axes_swapped ? jh : jw);
  EXPECT_EQ(whole.height, axes_swapped ? jw : jh);
  EXPECT_EQ(bare.width, whole.width);
  EXPECT_EQ(bare.height, whole.height);
  EXPECT_EQ(bare.rgba, whole.rgba);
  // The rebuilt JPEG is the input, byte for byte.
  const bytes rebuilt = fixtures::reconstruct_jpeg(r.out);
  ASSERT_FALSE(rebuilt.empty());
  EXPECT_EQ(rebuilt.size(), jpeg.size());
  // Compared inside EXPECT_TRUE, so that a mismatch prints this short text instead of the contents
  // of two whole files.
  EXPECT_TRUE(rebuilt == jpeg) << "rebuilt JPEG differs from the input";
}

struct real_jpeg_case {
  const char* file;
  // The metadata types expected in the container, in file order; empty for an image without such
  // metadata.
  std::vector<std::string> brob;
  bool axes_swapped;
};

void PrintTo(const real_jpeg_case& c, std::ostream* os) { *os << c.file; }

class RecompressRealJpeg
    : public testing::TestWithParam<std::tuple<real_jpeg_case, int32_t>> {};

TEST_P(RecompressRealJpeg, RebuildsTheInputByteForByte) {
  const real_jpeg_case c = std::get<0>(GetParam());
  QJXL_REQUIRE_TESTDATA(path, c.file);
  const bytes jpeg = fixtures::read_file(path);
  fixtures::instance_ptr h = fixtures::make_instance(std::get<1>(GetParam()), 0);
  // The array starts with 5000 filler bytes, so each real file also checks that earlier content is
  // replaced completely.
  const encode_result r = recompress(h, jpeg, bytes(5000, 0x11));
  check_recompression(jpeg, r, c.brob, c.axes_swapped);
  // Without a runner: the same bytes.
  const encode_result plain = recompress(encoder_of(h), nullptr, jpeg);
  ASSERT_EQ(plain.result, 1);
  EXPECT_EQ(plain.out, r.out);
}

INSTANTIATE_TEST_SUITE_P(
    SharedTestdata, RecompressRealJpeg,
    testing::Combine(testing::Values(real_jpeg_case{"testorig.jpg", {}, false},
                                     real_jpeg_case{"testimgp.jpg", {}, false},
                                     real_jpeg_case{"testimggray.jpg", {}, false},
                                     real_jpeg_case{"sideways_bench.jpg", {"Exif"}, true},
                                     real_jpeg_case{"bicycles_restarts.jpg", {}, false},
                                     real_jpeg_case{"1x1_exif_xmp.jpg", {"Exif", "xml "}, false}),
                     testing::Values(1, 4)),
    [](const testing::TestParamInfo<std::tuple<real_jpeg_case, int32_t>>& info) {
      std::string name = std::get<0>(info.param).file;
      for (char& ch : name) {
        // googletest accepts letters, digits and underscores in a name, so "testorig.jpg" becomes
        // "testorig_jpg". The cast is needed because isalnum is undefined for negative char
        // values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name + runner_suffix(std::get<1>(info.param));
    });

TEST(Recompress, SidewaysBenchKeepsItsIccProfile) {
  QJXL_REQUIRE_TESTDATA(path, "sideways_bench.jpg");
  // Two threads are the smallest count that comes with a runner.
  fixtures::instance_ptr h = fixtures::make_instance(2, 0);
  const encode_result r = recompress(h, fixtures::read_file(path));
  ASSERT_EQ(r.result, 1);
  const fixtures::decoded d = fixtures::reference_decode(r.out);
  EXPECT_EQ(d.icc_original.size(), 2712u);
  EXPECT_EQ(d.icc_data, d.icc_original);
}

struct made_jpeg_case {
  const char* name;
  uint32_t width;
  uint32_t height;
  // Passed unchanged to the JPEG writer. The size and these options decide which parts of the JPEG
  // format a case covers.
  fixtures::jpeg_options options;
};

void PrintTo(const made_jpeg_case& c, std::ostream* os) {
  // For a gray image the label ignores the subsampling flag, since a single channel has no colour
  // planes to subsample.
  const fixtures::jpeg_options& o = c.options;
  *os << c.width << "x" << c.height << " quality " << o.quality
      << (o.progressive ? " progressive" : " baseline")
      << (o.gray ? " gray" : o.subsample ? " 4:2:0" : " 4:4:4");
  if (o.restart_rows) *os << " restarts every " << o.restart_rows << " rows";
}

class RecompressMadeJpeg : public testing::TestWithParam<made_jpeg_case> {};

TEST_P(RecompressMadeJpeg, RebuildsTheInputByteForByte) {
  const made_jpeg_case c = GetParam();
  const bytes rgb = fixtures::photo(c.width, c.height, 3, c.width * 7 + c.height);
  const bytes jpeg = fixtures::encode_jpeg(rgb, c.width, c.height, c.options);
  ASSERT_GT(jpeg.size(), 100u);
  // Both situations are covered inside one test, so the names of this suite carry no runner
  // suffix.
  for (int32_t threads : {1, 3}) {
    fixtures::instance_ptr h = fixtures::make_instance(threads, 0);
    const encode_result r = recompress(h, jpeg);
    check_recompression(jpeg, r);
    const encode_result plain = recompress(encoder_of(h), nullptr, jpeg);
    // Together with the byte-exact rebuild above, this shows that the runner changes how the work
    // is done and not what is written.
    EXPECT_EQ(plain.out, r.out);
  }
}

// Keeps the table below short, at the price of three booleans in a row: progressive, gray,
// subsample. jpeg_opts(85, true, false, true, 0) is a progressive colour image of quality 85 with
// 4:2:0 subsampling and no restart markers.
fixtures::jpeg_options jpeg_opts(int quality, bool progressive, bool gray, bool subsample,
                                 int restart_rows) {
  fixtures::jpeg_options o;
  o.quality = quality;
  o.progressive = progressive;
  o.gray = gray;
  o.subsample = subsample;
  o.restart_rows = restart_rows;
  return o;
}

// The sizes are chosen with the JPEG block grid in mind. With 4:2:0 a unit covers 16 x 16 pixels,
// so 17 x 13 takes two units across, the second holding a single real column, and 1 x 1 is almost
// entirely padding. The rebuild has to keep that padding too.
INSTANTIATE_TEST_SUITE_P(
    Libjpeg, RecompressMadeJpeg,
    testing::Values(made_jpeg_case{"baseline_420", 160, 120, jpeg_opts(90, false, false, true, 0)},
                    made_jpeg_case{"baseline_444", 160, 120, jpeg_opts(90, false, false, false, 0)},
                    made_jpeg_case{"progressive_420", 200, 150,
                                   jpeg_opts(85, true, false, true, 0)},
                    made_jpeg_case{"progressive_444", 97, 61, jpeg_opts(95, true, false, false, 0)},
                    made_jpeg_case{"grayscale", 131, 77, jpeg_opts(90, false, true, true, 0)},
                    made_jpeg_case{"grayscale_progressive", 64, 64,
                                   jpeg_opts(75, true, true, true, 0)},
                    made_jpeg_case{"restarts", 240, 160, jpeg_opts(90, false, false, true, 1)},
                    made_jpeg_case{"restarts_444_every_3_rows", 123, 201,
                                   jpeg_opts(80, false, false, false, 3)},
                    made_jpeg_case{"low_quality", 180, 100, jpeg_opts(10, false, false, true, 0)},
                    made_jpeg_case{"top_quality", 72, 40, jpeg_opts(100, false, false, false, 0)},
                    made_jpeg_case{"one_pixel", 1, 1, jpeg_opts(90, false, false, true, 0)},
                    made_jpeg_case{"odd_size", 17, 13, jpeg_opts(90, false, false, true, 0)},
                    made_jpeg_case{"wide", 1000, 9, jpeg_opts(90, false, false, true, 0)},
                    made_jpeg_case{"larger", 640, 480, jpeg_opts(92, false, false, true, 0)}),
    [](const testing::TestParamInfo<made_jpeg_case>& info) { return std::string(info.param.name); });

TEST(Recompress, IsLibjxlWithEffort1AndDecodingSpeed4) {
  const bytes jpeg = fixtures::encode_jpeg(fixtures::photo(200, 130, 3, 23), 200, 130);
  for (int32_t threads : {1, 4}) {
    fixtures::instance_ptr h = fixtures::make_instance(threads, 0);
    const encode_result r = recompress(h, jpeg);
    ASSERT_EQ(r.result, 1);
    // The direct encode uses no runner, so the round with four threads also confirms that threads
    // leave the bytes unchanged.
    const bytes expected = reference_recompress(jpeg);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(r.out, expected) << threads;
    // A control: another effort has to give other bytes, otherwise the equality above would say
    // nothing about the effort in use.
    EXPECT_NE(r.out, reference_recompress(jpeg, /*effort=*/7, 4));
  }
}

TEST(Recompress, OutputHoldsExactlyTheFileWhateverItHeldBefore) {
  const bytes rgb = fixtures::photo(120, 90);
  const bytes jpeg = fixtures::encode_jpeg(rgb, 120, 90);
  fixtures::instance_ptr h = fixtures::make_instance(1, 0);
  const encode_result fresh = recompress(encoder_of(h), nullptr, jpeg);
  ASSERT_EQ(fresh.result, 1);
  ASSERT_GT(fresh.out.size(), 256u);
  // The size one above the result is the closest case in which the array has to shrink; a single
  // leftover byte would already break the comparison.
  for (size_t before : {size_t{1}, size_t{64}, size_t{1000}, fresh.out.size() + 1, size_t{300000}}) {
    const encode_result r = recompress(encoder_of(h), nullptr, jpeg, bytes(before, 0xCC));
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.out, fresh.out) << "array held " << before << " bytes before";
  }
}

// --- recompression failures --------------------------------------------------

struct jpeg_failure_case {
  const char* name;
  // Called when the test runs. It is empty for a case that reads a shared image, so it must not be
  // called when `testdata_file` is set.
  std::function<bytes()> input;  // the bytes to offer
  const char* testdata_file;      // non-null: read this shared image instead
};

void PrintTo(const jpeg_failure_case& c, std::ostream* os) {
  *os << (c.testdata_file ? c.testdata_file : c.name);
}

class RecompressFailure
    : public testing::TestWithParam<std::tuple<jpeg_failure_case, int32_t>> {};

TEST_P(RecompressFailure, WritesItsMessageReturnsZeroAndLeavesTheOutputUntouched) {
  const jpeg_failure_case c = std::get<0>(GetParam());
  bytes input;
  if (c.testdata_file) {
    QJXL_REQUIRE_TESTDATA(path, c.testdata_file);
    input = fixtures::read_file(path);
  } else {
    input = c.input();
  }
  fixtures::instance_ptr h = fixtures::make_instance(std::get<1>(GetParam()), 0);
  // A valid pointer even for the empty input.
  const bytes storage = input.empty() ? bytes(16, 0) : input;
  // The count passed below is that of the input and not of `storage`. For the empty case this
  // offers 0 bytes at a valid address, which recompress() could not express, since it takes the
  // count from the vector.
  for (const bytes& before : {bytes{}, bytes(1000, 0x5A), bytes{9}}) {
    bytes out = before;
    int32_t result = -1;
    const std::string err = capture_stderr([&] {
      result = qjxlenc_encode_jpeg_lossless(encoder_of(h), runner_of(h), storage.data(),
                                            static_cast<uint32_t>(input.size()), &out);
    });
    EXPECT_EQ(result, 0);
    expect_only_own_message(err, "JxlEncoderAddJPEGFrame failed\n");
    EXPECT_EQ(out, before);
  }
  // The encoder still recompresses and encodes afterwards.
  const bytes rgb = fixtures::photo(32, 24);
  const bytes jpeg = fixtures::encode_jpeg(rgb, 32, 24);
  // Both ways of encoding are tried on the encoder that has just refused three inputs, first the
  // one that failed and then the other.
  const encode_result r = recompress(h, jpeg);
  check_recompression(jpeg, r);
  const encode_result p = pixel_encode(h, rgb, 32, 24, 0.9f);
  EXPECT_EQ(p.result, 1);
  EXPECT_TRUE(is_bare_codestream(p.out));
}

bytes small_jpeg() {
  return fixtures::encode_jpeg(fixtures::photo(48, 32), 48, 32);
}

// Some inputs are no JPEG at all, and others begin like one or come close. The arithmetic-coded
// image is a complete JPEG of a kind that is refused here, so it comes from a shared file and has
// no generator.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RecompressFailure,
    testing::Combine(
        testing::Values(
            jpeg_failure_case{"empty", [] { return bytes{}; }, nullptr},
            jpeg_failure_case{"one_byte", [] { return bytes{0xFF}; }, nullptr},
            jpeg_failure_case{"only_soi", [] { return bytes{0xFF, 0xD8}; }, nullptr},
            jpeg_failure_case{"png", [] { return fixtures::png_bytes(); }, nullptr},
            jpeg_failure_case{"jpeg_xl",
                              [] { return fixtures::encode_jxl(fixtures::photo(8, 8), 8, 8, 3); },
                              nullptr},
            jpeg_failure_case{"zeros", [] { return bytes(500, 0); }, nullptr},
            jpeg_failure_case{"soi_not_first",
                              [] {
                                bytes j = small_jpeg();
                                // One byte in front of an otherwise intact JPEG. The marker must
                                // be at the very start; it is not searched for.
                                j.insert(j.begin(), 0x00);
                                return j;
                              },
                              nullptr},
            jpeg_failure_case{"truncated_jpeg",
                              [] {
                                bytes j = small_jpeg();
                                // The start of the file is unharmed, so the refusal has to come
                                // from noticing that the image data ends too early.
                                j.resize(j.size() / 2);
                                return j;
                              },
                              nullptr},
            jpeg_failure_case{"arithmetic_coded", nullptr, "testimgari.jpg"}),
        testing::Values(1, 4)),
    case_and_runner_name<jpeg_failure_case>);

// --- one encoder used in turn -----------------------------------------------

// Parameter: the thread count of both instances. `h` is used in turn; `fresh`
// gives what a new instance would give.
class EncoderInTurn : public testing::TestWithParam<int32_t> {
 protected:
  // googletest sets the parameter before it builds the fixture, so the member initialisers can
  // already use it. Both instances are new for each test.
  fixtures::instance_ptr h = fixtures::make_instance(GetParam(), 0);
  fixtures::instance_ptr fresh = fixtures::make_instance(GetParam(), 0);
};

TEST_P(EncoderInTurn, TwoRecompressionsInARowEachCarryOnlyTheirOwnData) {
  std::vector<bytes> jpegs = {
      fixtures::encode_jpeg(fixtures::photo(150, 100, 3, 1), 150, 100),
      fixtures::encode_jpeg(fixtures::photo(61, 93, 3, 2), 61, 93, jpeg_opts(70, true, false, false, 0)),
      fixtures::encode_jpeg(fixtures::photo(80, 80, 3, 3), 80, 80, jpeg_opts(90, false, true, true, 0))};
  // An absent shared image is left out of the sequence instead of skipping the test, since the
  // three generated JPEGs already make a sequence.
  for (const char* name : {"1x1_exif_xmp.jpg", "testorig.jpg", "sideways_bench.jpg"}) {
    const std::string path = fixtures::testdata(name);
    if (!path.empty()) jpegs.push_back(fixtures::read_file(path));
  }
  // Forwards and then backwards, so that every file follows another.
  std::vector<bytes> order = jpegs;
  // Three files A, B, C give A B C C B A. Neighbours meet in both orders, so a large file follows
  // a small one and the reverse, and the one in the middle also follows itself.
  order.insert(order.end(), jpegs.rbegin(), jpegs.rend());
  for (size_t i = 0; i < order.size(); ++i) {
    const encode_result r = recompress(h, order[i]);
    ASSERT_EQ(r.result, 1) << i;
    EXPECT_EQ(fixtures::reconstruct_jpeg(r.out), order[i]) << "recompression " << i;
    EXPECT_EQ(r.out, recompress(fresh, order[i]).out) << i;
    // Replaced after each file, so the comparison is always with an instance that has done nothing
    // before.
    fresh = fixtures::make_instance(GetParam(), 0);
  }
}

TEST_P(EncoderInTurn, PixelEncodeThenRecompressionGivesTheRecompressedFilesContainer) {
  const bytes rgb = fixtures::photo(100, 60, 3, 8);
  const bytes jpeg = fixtures::encode_jpeg(fixtures::photo(70, 50, 3, 12), 70, 50);
  const bytes reference = recompress(fresh, jpeg).out;
  // Empty when the shared image is absent; both rounds below then run without a profile and the
  // test still holds.
  bytes icc = brg_profile();
  for (const bytes& profile : {bytes{}, icc}) {
    // Leaves a colour setting, a distance and the bare format behind on the encoder. The
    // recompression must replace them all, because its colour comes from the JPEG.
    ASSERT_EQ(pixel_encode(h, rgb, 100, 60, 0.4f, profile).result, 1);
    const encode_result r = recompress(h, jpeg);
    check_recompression(jpeg, r);
    EXPECT_EQ(r.out, reference);
  }
}

TEST_P(EncoderInTurn, AFailedRecompressionLeavesNothingBehind) {
  const bytes rgb = fixtures::photo(64, 64, 3, 13);
  const bytes jpeg_a = fixtures::encode_jpeg(rgb, 64, 64);
  const bytes jpeg_b = fixtures::encode_jpeg(fixtures::photo(40, 30, 3, 14), 40, 30,
                                             jpeg_opts(60, true, false, true, 0));
  bytes broken = jpeg_b;
  // A third of the same file that is recompressed intact at the end. Parts kept from the broken
  // copy would be likely to show in the result of the complete one.
  broken.resize(broken.size() / 3);
  ASSERT_EQ(recompress(h, jpeg_a).result, 1);
  EXPECT_EQ(recompress(h, broken).result, 0);
  // The failed call came after a successful recompression, so the encoder was last used in
  // container mode. The pixel encode must still give the bytes of an instance that has seen
  // neither.
  const encode_result p = pixel_encode(h, rgb, 64, 64, 0.9f);
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.out, pixel_encode(fresh, rgb, 64, 64, 0.9f).out);
  EXPECT_EQ(recompress(h, broken).result, 0);
  const encode_result b = recompress(h, jpeg_b);
  check_recompression(jpeg_b, b);
}

TEST_P(EncoderInTurn, AlternatingPixelEncodesAndRecompressions) {
  const bytes rgb = fixtures::photo(77, 55, 3, 21);
  const bytes jpeg = fixtures::encode_jpeg(rgb, 77, 55, jpeg_opts(88, false, false, false, 2));
  // Both expected results come from `fresh`, each made once. The loop then has to reproduce them
  // after each change between the two kinds of encode.
  const bytes pixel_ref = pixel_encode(fresh, rgb, 77, 55, 0.5f).out;
  const bytes jpeg_ref = recompress(fresh, jpeg).out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(recompress(h, jpeg).out, jpeg_ref) << i;
    EXPECT_EQ(pixel_encode(h, rgb, 77, 55, 0.5f).out, pixel_ref) << i;
    // Now without the runner on the same encoder.
    EXPECT_EQ(recompress(encoder_of(h), nullptr, jpeg).out, jpeg_ref) << i;
    // One round passes through both kinds with the runner and then without it, so the next round
    // begins by attaching it again. Each setting is thus switched in both directions more than
    // once.
    EXPECT_EQ(pixel_encode(encoder_of(h), nullptr, rgb, 77, 55, 0.5f).out, pixel_ref) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, EncoderInTurn, testing::Values(1, 4), threads_name);

}  // namespace
