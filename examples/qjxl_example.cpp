// qjxl_example: the example host program of didedad.
//
// It uses only the public header and the public API (qjxl_init, the
// loader-based qjxl_encode_image overloads, qjxl_decode_image,
// qjxl_decode_image_info, qjxl_destroy) and brings its own two loaders: a
// path loader that turns a PNG file into RGB8 pixels with libpng, and a bytes
// loader that hands over the bytes of a JPEG file. Run without arguments it
// makes a test picture, runs every step on it and checks the results.
//
// libjxl is called directly in one place only, rebuild_jpeg(), to verify that
// a recompressed JPEG rebuilds byte for byte; the library has no such service.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which needs FILE and size_t
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jxl/decode.h>  // verification only: rebuild_jpeg()
#include <png.h>

#include "qjxl/qjxl.h"  // the library's public header: all the example needs of it

namespace {

using bytes = std::vector<uint8_t>;

// Printed to stdout for a help request and to stderr, after the complaint, by usage_exit().
constexpr const char* kUsage =
    "usage: qjxl_example                                  run the built-in demo\n"
    "       qjxl_example info FILE.jxl                    width, height, code, ms\n"
    "       qjxl_example decode FILE.jxl OUT.png [WxH]    decode (and resize) to RGBA8 PNG\n"
    "       qjxl_example encode IN.png OUT.jxl [QUALITY]  encode, quality 0.1..1.0 (0.9)\n"
    "       qjxl_example recompress IN.jpg OUT.jxl        lossless JPEG recompression\n";
// 700 << 20 is 734003200 bytes; the ceiling of a third is 244667734, and that width times 3 is
// still below 2^31 - 1. The same bound lets jpeg_bytes_loader narrow the size to int32_t.
constexpr uint64_t kMaxJpegBytes = 700u << 20;  // width = ceil(size / 3) stays in int32
// Caps the pixel buffers on both sides: width x height x 4 when decoding, width x height x 3 when
// encoding.
constexpr uint64_t kMaxPixelBytes = INT32_MAX;  // the library counts bytes in int32

// One step's outcome: a library result (code, ms) and sizes; `text` is a
// summary on success and the error message on failure.
struct Step {
  // Stays 0 when a step fails before it reaches the library, for instance on an unreadable file,
  // so success is told by the bool the run_ functions return and not by this field.
  int32_t code = 0;
  int32_t ms = 0;
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
  std::string text;
};

// Returns false so that a caller can set the message and leave in one return statement.
bool failed(std::string* error, const std::string& message) {
  *error = message;
  return false;
}

std::string in_quotes(const std::string& s) { return "'" + s + "'"; }

// ---------------------------------------------------------------------------
// Files: whole-file reads, and outputs written to a temporary file in the
// target's folder that is renamed over the target only on success.
// ---------------------------------------------------------------------------

bool read_file(const std::string& path, uint64_t limit, bytes* out, std::string* error) {
  // The deleter closes the file on every return path and is not run for a null pointer, so a
  // failed fopen needs no special case. The fstat below asks about this open handle, so the size
  // belongs to the very file that is read.
  std::unique_ptr<FILE, int (*)(FILE*)> fp(std::fopen(path.c_str(), "rb"), std::fclose);
  struct stat st {};
  if (!fp || fstat(fileno(fp.get()), &st) != 0) {
    *error = "cannot open " + in_quotes(path) + ": " + std::strerror(errno);
    return false;
  }
  // Opening a directory for reading can succeed, and st_size is a byte count to rely on for
  // regular files; both checks come before the buffer is allocated.
  if (!S_ISREG(st.st_mode)) return failed(error, in_quotes(path) + " is not a regular file");
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return failed(error,
                  in_quotes(path) + " is too large (" + std::to_string(st.st_size) + " bytes)");
  }
  out->resize(static_cast<size_t>(st.st_size));
  // An empty file is a success with an empty vector; the fread is skipped because data() may then
  // be null. A short read, as when the file shrank after fstat, is a failure.
  if (!out->empty() && std::fread(out->data(), 1, out->size(), fp.get()) != out->size()) {
    return failed(error, "cannot read " + in_quotes(path));
  }
  return true;
}

// The order of use is open(), writes through get(), then commit(). Leaving without a successful
// commit() deletes the temporary file and keeps whatever was at the target path.
class OutputFile {
 public:
  // After a successful commit() both members are cleared and nothing happens here. After a failed
  // one the stream is already closed but temp_ is still set, so the temporary file is removed.
  ~OutputFile() {
    if (fp_) std::fclose(fp_);
    if (!temp_.empty()) std::remove(temp_.c_str());
  }
  bool open(const std::string& path, std::string* error) {
    path_ = path;
    // Being next to the target keeps both names on one file system, which rename() needs. mkstemp
    // creates the file and overwrites the six X characters in this string with the name it chose.
    std::string name = path + ".tmp-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0)
      return failed(error, "cannot create " + in_quotes(path) + ": " + std::strerror(errno));
    // Recorded as soon as the file exists, so the destructor deletes it even if fdopen fails
    // below.
    temp_ = name;
    // The mask can be read only by setting it, hence the second call that puts it back. With a
    // mask of 022 the file gets 0666 & ~022 = 0644.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);  // as an ordinary new file would be, not mkstemp's 0600
    fp_ = fdopen(fd, "wb");
    if (!fp_) {
      // fp_ is null here, so the destructor would not close the descriptor.
      close(fd);
      return failed(error, "cannot write " + in_quotes(path));
    }
    return true;
  }
  FILE* get() const { return fp_; }
  // Zero until commit() has run.
  uint64_t size() const { return size_; }
  bool commit(std::string* error) {
    // Has to be taken while the stream is open. The position includes bytes still in the buffer,
    // and a failing ftell (-1) is recorded as 0.
    const long end = std::ftell(fp_);
    size_ = end > 0 ? uint64_t(end) : 0;
    // A full disk may show up only when buffered data is flushed or the file is closed, so both
    // results count. fclose runs even after a failed flush, and fp_ is nulled so that the
    // destructor does not close it twice.
    const bool written = std::fflush(fp_) == 0 && !std::ferror(fp_);
    const bool closed = std::fclose(fp_) == 0;
    fp_ = nullptr;
    if (!written || !closed) return failed(error, "cannot write " + in_quotes(path_));
    // Replaces an existing target in one step, so a reader of that path finds either the old file
    // or the complete new one.
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
      return failed(error, "cannot rename onto " + in_quotes(path_) + ": " + std::strerror(errno));
    }
    // The temporary name is gone now; clearing it turns off the removal in the destructor.
    temp_.clear();
    return true;
  }

 private:
  std::string path_, temp_;
  FILE* fp_ = nullptr;
  uint64_t size_ = 0;
};

// Empty data gives an empty file. On a failed write the destructor of `out` discards the temporary
// file.
bool write_file(const std::string& path, const bytes& data, std::string* error) {
  OutputFile out;
  if (!out.open(path, error)) return false;
  if (std::fwrite(data.data(), 1, data.size(), out.get()) != data.size()) {
    return failed(error, "cannot write " + in_quotes(path));
  }
  return out.commit(error);
}

// ---------------------------------------------------------------------------
// libpng and libjpeg. Their error handlers longjmp, so each use sits in one
// C-style function with no C++ objects alive between setjmp and the calls.
// ---------------------------------------------------------------------------

struct CodecError {
  // A plain array, because longjmp runs no destructors. libjpeg's format_message writes up to
  // JMSG_LENGTH_MAX characters, so the buffer must not be smaller than that.
  char message[JMSG_LENGTH_MAX > 256 ? JMSG_LENGTH_MAX : 256];
};

// libpng requires that an error handler does not return. The message is copied out first, then
// control resumes at the setjmp in write_png, which cleans up and returns false.
void png_on_error(png_structp png, png_const_charp message) {
  auto* error = static_cast<CodecError*>(png_get_error_ptr(png));
  std::snprintf(error->message, sizeof error->message, "%s", message);
  png_longjmp(png, 1);
}
// Keeps libpng from printing its warnings to stderr, which it does when no handler is given.
void png_on_warning(png_structp, png_const_charp) {}

// Writes RGBA8 pixels as an 8-bit PNG, with `icc` in an iCCP chunk. A GRAY
// profile describes grey pixels (R = G = B): those are written as grey+alpha,
// from R and A, through `row` (width x 2 bytes). *icc_stored says whether
// libpng accepted the profile.
bool write_png(FILE* fp, const uint8_t* rgba, uint32_t width, uint32_t height, const bytes* icc,
               bool gray, uint8_t* row, bool* icc_stored, CodecError* error) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, error, png_on_error, png_on_warning);
  // With `png` null `info` is null too, so the one test below covers both failures; destroying a
  // null struct does nothing.
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(error->message, sizeof error->message, "out of memory");
    return false;
  }
  // Returns 0 when first reached and nonzero after png_on_error jumps back. `png` and `info` are
  // set before it and not changed later, so their values are still valid in the error branch.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_benign_errors(png, 1);  // a profile libpng dislikes is dropped, not fatal
  png_init_io(png, fp);
  png_set_IHDR(png, info, width, height, 8, gray ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  // Comes before png_write_info, which writes the chunks that precede the pixels. An empty profile
  // is not passed on, and *icc_stored then ends up false.
  if (!icc->empty()) {
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc->data(),
                 static_cast<png_uint_32>(icc->size()));
  }
  *icc_stored = png_get_valid(png, info, PNG_INFO_iCCP) != 0;
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = rgba + size_t{y} * width * 4;
    if (gray) {
      // Packs 4 bytes into 2: a pixel 80, 80, 80, 255 becomes 80, 255. G and B are dropped because
      // they equal R for a grey profile.
      for (uint32_t x = 0; x < width; ++x) {
        row[2 * x] = src[4 * x];
        row[2 * x + 1] = src[4 * x + 3];
      }
    }
    png_write_row(png, gray ? row : src);
  }
  // Finishes the file; without it the PNG has no end chunk. The null info means no further
  // metadata follows the pixels.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct JpegError {
  // Must stay the first member: jpeg_on_error gets a pointer to this manager and casts it to the
  // enclosing JpegError.
  jpeg_error_mgr manager;
  jmp_buf jump;
  CodecError* error;
};

// Replaces libjpeg's default error_exit, which ends the process. Like the PNG handler it must not
// return, so it saves the text and jumps back into write_jpeg.
void jpeg_on_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->error->message);
  std::longjmp(e->jump, 1);
}

// Writes RGB8 pixels as a baseline 4:2:0 JPEG file with libjpeg(-turbo).
bool write_jpeg(FILE* fp, const uint8_t* rgb, uint32_t width, uint32_t height, int quality,
                CodecError* error) {
  jpeg_compress_struct cinfo;
  // With the struct zeroed, jpeg_destroy_compress in the error branch has nothing to free if
  // jpeg_create_compress itself is what failed.
  std::memset(&cinfo, 0, sizeof cinfo);
  JpegError handler;
  handler.error = error;
  // Fills in all the default callbacks, so the override of error_exit has to come after it.
  cinfo.err = jpeg_std_error(&handler.manager);
  handler.manager.error_exit = jpeg_on_error;
  // Set before the first libjpeg call that can fail, since jpeg_on_error jumps to this buffer.
  if (setjmp(handler.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, fp);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Derives its settings from in_color_space, so that field must be set first; the quality call
  // then replaces the default quantization tables.
  jpeg_set_defaults(&cinfo);
  // TRUE limits the quantization values to 255, which a baseline file requires.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, so the library's own counter drives the loop. It
  // takes a non-const row but only reads it, hence the const_cast.
  while (cinfo.next_scanline < height) {
    JSAMPROW line = const_cast<JSAMPROW>(rgb + size_t{cinfo.next_scanline} * width * 3);
    jpeg_write_scanlines(&cinfo, &line, 1);
  }
  // Writes the data still held back and the end marker, so it must come before the destroy call.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---------------------------------------------------------------------------
// The loaders. They run on the library's worker thread while the calling
// thread waits; any nonzero return becomes result code -1, so the caller
// checks what it can (the PNG header, the JPEG marker) before the call.
// ---------------------------------------------------------------------------

// PNG file -> RGB8 (palette, grey, 16-bit and alpha converted by libpng's
// simplified API; alpha is composited on white). The encode call gave the
// PNG's own size, so the buffer holds exactly width x height x 3 bytes.
int32_t png_path_loader(const std::string& path, request_image* image) {
  // The simplified API checks the version field and expects the rest to be zero before the first
  // call.
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    return 1;
  }
  // The destination was sized from the dimensions run_encode read earlier; a larger picture would
  // be written past its end.
  if (png.width != static_cast<uint32_t>(image->width) ||
      png.height != static_cast<uint32_t>(image->height)) {
    png_image_free(&png);  // the file changed since the caller read its header
    return 1;
  }
  // The output format is chosen between the begin and finish calls; libpng converts whatever the
  // file holds to three bytes per pixel.
  png.format = PNG_FORMAT_RGB;
  const png_color white{255, 255, 255};
  // A row stride of 0 means rows packed without padding. This call releases the reader on success
  // and on failure, so neither path calls png_image_free.
  if (!png_image_finish_read(&png, &white, image->data, 0, nullptr)) return 1;
  return 0;
}

// JPEG file bytes, checked for the JPEG start marker, copied into the buffer
// of width x height x 3 >= size bytes.
int32_t jpeg_bytes_loader(const std::vector<uint8_t>& jpeg, request_image* image) {
  // Computed in 64 bits to avoid int32 overflow. A negative dimension would make it meaningless,
  // but the test below rejects those before it compares with the capacity.
  const uint64_t capacity = uint64_t(image->width) * uint64_t(image->height) * 3;
  if (jpeg.size() < 3 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[2] != 0xFF) return 1;
  if (image->width <= 0 || image->height <= 0 || jpeg.size() > capacity) return 1;
  std::memcpy(image->data, jpeg.data(), jpeg.size());
  // The buffer can be up to two bytes longer than the file, so the exact length is handed back
  // here.
  image->size = static_cast<int32_t>(jpeg.size());
  return 0;
}

// ---------------------------------------------------------------------------
// The four operations, shared by the subcommands and the demo.
// ---------------------------------------------------------------------------

const char* decode_reason(int32_t code, bool info) {
  // Codes 1 and 2 mean different things for the info call and the decode call, which is why `info`
  // is needed; the other codes share one text.
  switch (code) {
    case 1: return info ? "not a JPEG XL file" : "libjxl could not size the output buffer";
    case 2: return info ? "the decoder refused its events" : "not a valid JPEG XL file";
    case 3: return "the JPEG XL data ends too early";
    case 4: return "libjxl could not read the basic information";
    case 5: return "the image is too large to decode";
    case 6: return "the image cannot be scaled to the requested size";
    case -3: return "the library's worker is not running";
    default: return "libjxl reported an error";
  }
}

std::string encode_reason(int32_t code, bool jpeg) {
  // Code -1 covers a loader that returned nonzero as well as an encoder failure, so its text can
  // only name what is likely for the kind of input.
  switch (code) {
    case -1:
      return jpeg ? "libjxl cannot recompress this JPEG" : "cannot read the PNG, or the encoder failed";
    case -2: return "an exception while encoding";
    case -3: return "the library's worker is not running";
    case 7: return "out of memory while encoding";
    default: return "unknown result";
  }
}

std::string with_code(const std::string& reason, const Step& step) {
  return reason + " (code " + std::to_string(step.code) + ")";
}

// Like the other run_ functions, returns false with the reason in step->text, and on success
// leaves a short summary there.
bool run_info(const std::string& path, uint32_t* width, uint32_t* height, Step* step) {
  bytes jxl;
  if (!read_file(path, UINT64_MAX, &jxl, &step->text)) return false;
  step->in_bytes = jxl.size();
  // The one double carries both the result code and the time; the two accessors take its address
  // and pull them out.
  const double result = qjxl_decode_image_info(jxl.data(), jxl.size(), width, height);
  step->code = qjxl_get_error_code(&result);
  step->ms = qjxl_get_processing_time(&result);
  if (step->code != 0)
    return failed(&step->text, with_code(path + ": " + decode_reason(step->code, true), *step));
  step->text = std::to_string(*width) + " x " + std::to_string(*height);
  return true;
}

// Decodes to width x height (0 x 0: the image's own size) and writes the
// RGBA8 result as PNG. `pixels` (optional) receives the decoded pixels.
bool run_decode(const std::string& in, const std::string& out, uint32_t width, uint32_t height,
                Step* step, bytes* pixels = nullptr) {
  bytes jxl;
  if (!read_file(in, UINT64_MAX, &jxl, &step->text)) return false;
  step->in_bytes = jxl.size();
  // Testing width alone is enough because the callers pass either 0 x 0 or two values of at least
  // 1.
  if (width == 0) {
    const double result = qjxl_decode_image_info(jxl.data(), jxl.size(), &width, &height);
    // Overwritten by the code of the decode call further down. The time of this size query is not
    // recorded, so step->ms covers the decode alone.
    step->code = qjxl_get_error_code(&result);
    if (step->code != 0)
      return failed(&step->text, with_code(in + ": " + decode_reason(step->code, true), *step));
    if (width == 0 || height == 0) return failed(&step->text, in + ": the image has no size");
  }
  // The two single checks come first: with both sides at most 2^31 - 1 the 64-bit product cannot
  // overflow. 23170 x 23170 needs 2147395600 bytes and passes, while 23171 x 23171 needs
  // 2147580964 and is refused.
  if (width > INT32_MAX || height > INT32_MAX || uint64_t{width} * height * 4 > kMaxPixelBytes) {
    return failed(&step->text, "an RGBA8 image of " + std::to_string(width) + " x " +
                                   std::to_string(height) + " is too large for this example");
  }
  bytes rgba(size_t{width} * height * 4);
  // Points into `rgba` without owning it, so the vector must not be resized before the decode call
  // returns.
  qjxl_image_out image{rgba.data(), static_cast<int32_t>(width), static_cast<int32_t>(height)};
  bytes icc, icc_original;
  const double result = qjxl_decode_image(jxl.data(), jxl.size(), &image, icc, icc_original);
  step->code = qjxl_get_error_code(&result);
  step->ms = qjxl_get_processing_time(&result);
  if (step->code != 0)
    return failed(&step->text, with_code(in + ": " + decode_reason(step->code, false), *step));

  // Bytes 16 to 19 of an ICC header hold the colour space signature. The length test keeps the
  // comparison inside the buffer, and an empty profile counts as not grey.
  const bool gray = icc.size() >= 20 && std::memcmp(icc.data() + 16, "GRAY", 4) == 0;
  // Allocated here because write_png must hold no C++ object that a longjmp would skip; it stays
  // empty for RGBA output, where it is not read.
  bytes row(gray ? size_t{width} * 2 : 0);
  bool icc_stored = false;
  CodecError error{};
  OutputFile file;
  // Opened only after the decode succeeded, so a bad input leaves an existing target untouched.
  if (!file.open(out, &step->text)) return false;
  if (!write_png(file.get(), rgba.data(), width, height, &icc, gray, row.data(), &icc_stored,
                 &error)) {
    return failed(&step->text, "cannot write PNG " + in_quotes(out) + ": " + error.message);
  }
  if (!file.commit(&step->text)) return false;
  step->out_bytes = file.size();
  step->text = std::to_string(width) + "x" + std::to_string(height) +
               (gray ? " grey+alpha" : " RGBA8") + ", ICC " + std::to_string(icc.size()) + " B" +
               (icc_stored ? " in iCCP" : " not stored");
  // Moved last, after the PNG has been written from it.
  if (pixels) *pixels = std::move(rgba);
  return true;
}

// The encode call takes the dimensions before the loader runs, so the PNG is opened twice: here
// for its header and in png_path_loader for its pixels.
bool run_encode(const std::string& in, const std::string& out, double quality, Step* step) {
  // Read the PNG header here to learn the size the loader will deliver.
  std::unique_ptr<FILE, int (*)(FILE*)> fp(std::fopen(in.c_str(), "rb"), std::fclose);
  if (!fp) return failed(&step->text, "cannot open " + in_quotes(in) + ": " + std::strerror(errno));
  png_byte signature[8] = {};
  // Tested separately so that a file of another type gets a plain message instead of a libpng one.
  if (std::fread(signature, 1, 8, fp.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    return failed(&step->text, in_quotes(in) + " is not a PNG file");
  }
  // The size is the offset of the end of the file; max() turns a failing ftell (-1) into 0.
  std::fseek(fp.get(), 0, SEEK_END);
  step->in_bytes = uint64_t(std::max(0L, std::ftell(fp.get())));
  // libpng reads from the current position and must see the signature again.
  std::rewind(fp.get());
  png_image header{};
  header.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&header, fp.get())) {
    return failed(&step->text, "cannot read PNG " + in_quotes(in) + ": " + header.message);
  }
  const uint32_t width = header.width, height = header.height;
  // A begin call with no finish call has to be released by hand. When begin fails, libpng has
  // released its state already and only header.message is left.
  png_image_free(&header);
  // PNG sides are at least 1, so bounding the product also bounds each side, and the casts to
  // int32_t below cannot overflow.
  if (uint64_t{width} * height * 3 > kMaxPixelBytes) {
    return failed(&step->text, in_quotes(in) + " is too large to encode");
  }

  bytes jxl;
  // `in` is handed on to the loader as its path argument. The 0 goes with a loader that delivers
  // pixels; run_recompress passes 1 with the loader that delivers JPEG bytes.
  const double result = qjxl_encode_image(png_path_loader, in, static_cast<int32_t>(width),
                                          static_cast<int32_t>(height), jxl, 0, quality);
  step->code = qjxl_get_error_code(&result);
  step->ms = qjxl_get_processing_time(&result);
  if (step->code != 0)
    return failed(&step->text, with_code(in + ": " + encode_reason(step->code, false), *step));
  if (!write_file(out, jxl, &step->text)) return false;
  step->out_bytes = jxl.size();
  char text[64];
  std::snprintf(text, sizeof text, "%ux%u RGB8, quality %.2g", width, height, quality);
  step->text = text;
  return true;
}

bool run_recompress(const std::string& in, const std::string& out, Step* step,
                    bytes* jxl_out = nullptr) {
  bytes jpeg;
  if (!read_file(in, kMaxJpegBytes, &jpeg, &step->text)) return false;
  step->in_bytes = jpeg.size();
  // The same test as in jpeg_bytes_loader, made here because a refusal there comes back as nothing
  // more than code -1.
  if (jpeg.size() < 3 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[2] != 0xFF) {
    return failed(&step->text, in_quotes(in) + " is not a JPEG file");
  }
  // The library allocates width x height x 3 bytes for the loader.
  const auto width = static_cast<int32_t>((jpeg.size() + 2) / 3);
  bytes jxl;
  // The file is passed off as an image one row high. For 1000 bytes the width is (1000 + 2) / 3 =
  // 334, which gives 334 x 1 x 3 = 1002 bytes of room, and the loader reports the true 1000.
  const double result = qjxl_encode_image(jpeg_bytes_loader, jpeg, width, 1, jxl, 1);
  step->code = qjxl_get_error_code(&result);
  step->ms = qjxl_get_processing_time(&result);
  if (step->code != 0)
    return failed(&step->text, with_code(in + ": " + encode_reason(step->code, true), *step));
  if (!write_file(out, jxl, &step->text)) return false;
  step->out_bytes = jxl.size();
  char text[64];
  // The sign shows the direction: 80000 bytes from a 100000 byte JPEG prints -20.0%. The marker
  // check above rules out a division by zero.
  std::snprintf(text, sizeof text, "lossless, %+.1f%%",
                100.0 * (double(jxl.size()) / double(jpeg.size()) - 1));
  step->text = text;
  // Handed over only after the file is written, so a caller's vector stays untouched on any
  // failure.
  if (jxl_out) *jxl_out = std::move(jxl);
  return true;
}

// ---------------------------------------------------------------------------
// Verification only: rebuild the JPEG file from a recompressed JPEG XL file
// with libjxl's decoder directly (the library offers no JPEG rebuild).
// ---------------------------------------------------------------------------

bool rebuild_jpeg(const bytes& jxl, bytes* jpeg) {
  std::unique_ptr<JxlDecoder, void (*)(JxlDecoder*)> dec(JxlDecoderCreate(nullptr),
                                                         JxlDecoderDestroy);
  // Events must be subscribed before decoding starts. The decoder reads `jxl` in place, so that
  // vector has to stay alive and unchanged until the loop ends.
  if (!dec ||
      JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_FULL_IMAGE) !=
          JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), jxl.data(), jxl.size()) != JXL_DEC_SUCCESS) {
    return false;
  }
  // Tells the decoder that no more input will follow.
  JxlDecoderCloseInput(dec.get());
  // A first guess, doubled when it proves too small: 100000 bytes of input give 204096. The
  // constant keeps the buffer useful for tiny inputs.
  jpeg->assign(jxl.size() * 2 + 4096, 0);
  bool reconstructing = false;
  for (;;) {
    switch (JxlDecoderProcessInput(dec.get())) {
      case JXL_DEC_JPEG_RECONSTRUCTION:
        // Remembered so that the full-image event can tell a rebuilt JPEG from a file without
        // reconstruction data.
        reconstructing = true;
        if (JxlDecoderSetJPEGBuffer(dec.get(), jpeg->data(), jpeg->size()) != JXL_DEC_SUCCESS)
          return false;
        // Leaves the switch, not the loop, so the decoder is called again.
        break;
      case JXL_DEC_JPEG_NEED_MORE_OUTPUT: {
        // The release call returns how many bytes were left unused, and it must precede the
        // resize, which may move the memory. With 204096 bytes and 96 unused, 204000 are kept, the
        // buffer grows to 408192 and decoding goes on in the last 204192.
        const size_t used = jpeg->size() - JxlDecoderReleaseJPEGBuffer(dec.get());
        jpeg->resize(jpeg->size() * 2);
        if (JxlDecoderSetJPEGBuffer(dec.get(), jpeg->data() + used, jpeg->size() - used) !=
            JXL_DEC_SUCCESS) {
          return false;
        }
        break;
      }
      case JXL_DEC_FULL_IMAGE:  // the first frame is the whole JPEG
        if (!reconstructing) return false;
        // Cuts the unused tail, so the vector holds exactly the JPEG file and can be compared with
        // the original.
        jpeg->resize(jpeg->size() - JxlDecoderReleaseJPEGBuffer(dec.get()));
        return true;
      default:  // no reconstruction data (pixels wanted), or an error
        return false;
    }
  }
}

// ---------------------------------------------------------------------------
// The demo: a photographic-like picture, every step, a table.
// ---------------------------------------------------------------------------

double noise2(double x, double y) {  // smooth value noise in [0, 1)
  // Hashes a grid corner to a fixed pseudo-random value. It depends on the coordinates alone, so
  // neighbouring cells agree on their shared corners and the picture is the same on every run.
  auto lattice = [](int64_t ix, int64_t iy) {
    uint64_t h = uint64_t(ix) * 0x9E3779B97F4A7C15u ^ uint64_t(iy) * 0xC2B2AE3D27D4EB4Fu;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    h ^= h >> 32;
    // Keeps the top 53 bits, as many as a double holds exactly, so the quotient stays below 1.
    return double(h >> 11) / double(1ull << 53);
  };
  const double fx = std::floor(x), fy = std::floor(y);
  const double tx = x - fx, ty = y - fy;
  // Eases the blend: 0.25 becomes 0.15625 and 0.5 stays 0.5. The slope is zero at both ends, which
  // hides the cell borders.
  const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  const auto ix = int64_t(fx), iy = int64_t(fy);
  const double top = lattice(ix, iy) + sx * (lattice(ix + 1, iy) - lattice(ix, iy));
  const double bottom = lattice(ix, iy + 1) + sx * (lattice(ix + 1, iy + 1) - lattice(ix, iy + 1));
  return top + sy * (bottom - top);
}

double fbm(double x, double y) {
  // The five weights 0.5, 0.25, 0.125, 0.0625 and 0.03125 add up to 0.96875, so the result stays
  // below 1. Scaling by 2.03 rather than 2 keeps the grids of the octaves from lining up.
  double sum = 0, amplitude = 0.5;
  for (int octave = 0; octave < 5; ++octave, x *= 2.03, y *= 2.03, amplitude *= 0.5) {
    sum += amplitude * noise2(x, y);
  }
  return sum;
}

// A landscape: sky with clouds and a sun, hills, textured fields, a few
// bushes with hard edges, and a little grain.
bytes make_picture(uint32_t width, uint32_t height) {
  bytes rgb(size_t{width} * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double u = double(x) / width, v = double(y) / height;
      // Stays between 0.465 and 0.635, so neither the division by horizon nor the one by 1 -
      // horizon can meet zero.
      const double horizon = 0.55 + 0.06 * std::sin(5.0 * u + 0.5) + 0.025 * std::sin(19.0 * u);
      double r, g, b;
      if (v < horizon) {
        // Runs from 0 at the top to just under 1 at the horizon, taking red from 60 to 210 and
        // blue from 195 to 240.
        const double t = v / horizon;
        r = 60 + 150 * t, g = 115 + 105 * t, b = 195 + 45 * t;
        // Noise below 0.45 leaves clear sky; a value of 0.65 blends 52% towards white. The factor
        // can exceed 1, and the clamp at the end catches any overshoot.
        const double cloud = std::fmax(0.0, fbm(u * 6, v * 14) - 0.45) * 2.6;
        r += (245 - r) * cloud, g += (245 - g) * cloud, b += (248 - b) * cloud;
        // Squared distance from the sun's centre. The factor 2.2 flattens the disc: at 640 x 424
        // it reaches 32 pixels sideways and about 14 up or down. Past the edge the glow starts at
        // exp(0) = 1, so there is no step.
        const double d2 = (u - 0.78) * (u - 0.78) + (v - 0.2) * (v - 0.2) * 2.2;
        const double sun = d2 < 0.0025 ? 1.0 : std::exp(-(d2 - 0.0025) * 60);
        r += (255 - r) * sun, g += (240 - g) * sun, b += (190 - b) * sun * 0.8;
      } else {
        const double depth = (v - horizon) / (1 - horizon);
        // The phase grows with the square of the depth, so the bands get narrower towards the
        // bottom; the result lies in 0 to 1.
        const double field =
            0.5 + 0.5 * std::sin(70 * depth * depth + 9 * u + 3 * fbm(u * 4, v * 4));
        const double tex = fbm(u * 40, v * 60);
        r = 70 + 60 * field * (1 - depth) + 60 * tex;
        g = 105 + 50 * field + 50 * tex - 30 * depth;
        b = 40 + 25 * tex;
      }
      for (int i = 0; i < 4; ++i) {  // bushes: dark discs, lit from the upper right
        const double cx = 0.15 + 0.22 * i, cy = 0.66 + 0.08 * (i % 2), radius = 0.05 + 0.015 * i;
        // Scaling by the aspect ratio measures both distances in image heights, which makes the
        // discs round in pixels. The multiplication comes first and is done in double, so no
        // integer division takes place.
        const double dx = (u - cx) * width / height, dy = v - cy;
        if (dx * dx + dy * dy < radius * radius) {
          const double light = 0.55 + 0.45 * (dx - dy) / (2 * radius) + 0.3 * fbm(u * 90, v * 90);
          r = 25 * light + 10, g = 70 * light + 20, b = 25 * light + 10;
        }
      }
      // Sampled by pixel position and not by u and v, so the grain is about one pixel in size at
      // any picture size; it adds between -5 and 5.
      const double grain = (noise2(x * 0.97, y * 1.03) - 0.5) * 10;
      uint8_t* p = &rgb[(size_t{y} * width + x) * 3];
      // Clamped before the cast, because a value such as 257.3 would wrap around in a uint8_t
      // instead of giving 255.
      p[0] = uint8_t(std::lround(std::fmin(255, std::fmax(0, r + grain))));
      p[1] = uint8_t(std::lround(std::fmin(255, std::fmax(0, g + grain))));
      p[2] = uint8_t(std::lround(std::fmin(255, std::fmax(0, b + grain))));
    }
  }
  return rgb;
}

// Both pictures must have the same dimensions and at least one pixel. They are walked with steps
// of 3 and 4 bytes, and alpha is left out.
double psnr(const bytes& rgb, const bytes& rgba) {
  double sum = 0;
  const size_t pixels = rgb.size() / 3;
  for (size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(rgb[i * 3 + c]) - double(rgba[i * 4 + c]);
      sum += d * d;
    }
  }
  const double mse = sum / (double(pixels) * 3);
  // Identical pictures would divide by zero, so they get a fixed 99. A mean squared error of
  // 65.025 gives 65025 / 65.025 = 1000, which is 30 dB.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Removes the demo's temporary folder on every way out.
struct TempDir {
  // Empty until the folder exists, so a failed mkdtemp removes nothing. The error_code overload
  // keeps remove_all from throwing inside the destructor.
  std::string path;
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

int run_demo() {
  constexpr uint32_t kWidth = 640, kHeight = 424;
  // An empty TMPDIR counts as unset; otherwise the folder would land in the root directory.
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/qjxl_example.XXXXXX";
  TempDir dir;
  // Replaces the X characters in `folder` itself, so the paths built below use the real name.
  if (!mkdtemp(folder.data())) {
    std::fprintf(stderr, "qjxl_example: error: cannot create a temporary folder: %s\n",
                 std::strerror(errno));
    return 1;
  }
  dir.path = folder;
  const std::string png = folder + "/picture.png", jpg = folder + "/picture.jpg";

  const bytes picture = make_picture(kWidth, kHeight);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_RGB;
  CodecError error{};
  bool made = png_image_write_to_file(&image, png.c_str(), 0, picture.data(), 0, nullptr) != 0;
  if (!made) std::snprintf(error.message, sizeof error.message, "%s", image.message);
  if (made) {
    std::unique_ptr<FILE, int (*)(FILE*)> fp(std::fopen(jpg.c_str(), "wb"), std::fclose);
    made = fp && write_jpeg(fp.get(), picture.data(), kWidth, kHeight, 90, &error);
    // Closed by hand to learn whether the last buffered bytes reached the disk; release() keeps
    // the smart pointer from closing again. The JPEG has to be complete on disk before
    // run_recompress reads it.
    made = made && std::fclose(fp.release()) == 0;
  }
  if (!made) {
    std::fprintf(stderr, "qjxl_example: error: cannot make the demo picture: %s\n", error.message);
    return 1;
  }

  std::printf("qjxl_example demo: a %ux%u test picture, as PNG and JPEG, in %s\n\n", kWidth,
              kHeight, folder.c_str());
  std::printf("  %-11s %5s %9s %9s %6s  %s\n", "step", "code", "in B", "out B", "ms", "result");
  bool all_ok = true;
  // Prints one table line and folds its result into all_ok. A failed step does not stop the demo;
  // the following ones still run.
  auto row = [&](const char* name, bool ok, const Step& s, const char* code = nullptr) {
    all_ok = all_ok && ok;
    const std::string c = code ? code : std::to_string(s.code);
    const std::string out = s.out_bytes ? std::to_string(s.out_bytes) : "-";
    std::printf("  %-11s %5s %9" PRIu64 " %9s %6d  %s%s\n", name, c.c_str(), s.in_bytes,
                out.c_str(), s.ms, ok ? "" : "FAILED: ", s.text.c_str());
  };

  Step encode, info, decode, half, recompress, rebuild;
  // The step is run while the arguments are evaluated. `encode` is passed by reference, so row()
  // sees the filled-in values whichever argument is evaluated first.
  row("encode", run_encode(png, folder + "/picture.jxl", 0.9, &encode), encode);

  uint32_t width = 0, height = 0;
  bool ok = run_info(folder + "/picture.jxl", &width, &height, &info);
  if (ok && (width != kWidth || height != kHeight))
    ok = failed(&info.text, info.text + ", expected 640 x 424");
  row("info", ok, info);

  bytes pixels;
  // Decoded at its own size, so the pixels line up one to one with `picture` for the comparison.
  ok = run_decode(folder + "/picture.jxl", folder + "/decoded.png", 0, 0, &decode, &pixels);
  if (ok) {
    const double quality = psnr(picture, pixels);
    char text[32];
    std::snprintf(text, sizeof text, ", PSNR %.1f dB", quality);
    decode.text += text;
    // The encoding is lossy, so the test is for closeness and not equality.
    if (quality < 30) ok = failed(&decode.text, decode.text + " (expected 30 or more)");
  }
  row("decode", ok, decode);

  // Asks for 320 x 212; what counts here is that the step succeeds, the pixels are not compared.
  row("decode 1/2",
      run_decode(folder + "/picture.jxl", folder + "/half.png", kWidth / 2, kHeight / 2, &half),
      half);

  bytes jxl;
  row("recompress", run_recompress(jpg, folder + "/picture-jpeg.jxl", &recompress, &jxl),
      recompress);

  // Verification, outside the library: libjxl rebuilds the JPEG file.
  if (!jxl.empty()) {
    bytes original, rebuilt;
    const auto start = std::chrono::steady_clock::now();
    // The original is read only if the rebuild worked, and that read is part of the measured time.
    ok = rebuild_jpeg(jxl, &rebuilt) && read_file(jpg, kMaxJpegBytes, &original, &rebuild.text);
    rebuild.ms = int32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
    rebuild.in_bytes = jxl.size();
    rebuild.out_bytes = rebuilt.size();
    if (!ok)
      rebuild.text = "libjxl could not rebuild the JPEG";
    else if (rebuilt != original)
      ok = failed(&rebuild.text, "the rebuilt JPEG differs from the original");
    else
      rebuild.text = "libjxl (verification): identical to picture.jpg, byte for byte";
    // The dash stands in for the code, since no library call of qjxl produced this result.
    row("rebuild", ok, rebuild, "-");
  }

  std::printf("\n%s\n", all_ok ? "all steps passed" : "some steps FAILED");
  return all_ok ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Command line.
// ---------------------------------------------------------------------------

bool parse_size(const std::string& text, uint32_t* width, uint32_t* height) {
  const size_t x = text.find('x');
  // Digits only, so the signs and spaces that stoull would accept are refused, and at most ten of
  // them, so it cannot overflow and throw. "9999999999" passes the length test but fails the
  // INT32_MAX limit.
  auto number = [](const std::string& digits, uint32_t* out) {
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const unsigned long long value = std::stoull(digits);
    if (value < 1 || value > INT32_MAX) return false;
    *out = uint32_t(value);
    return true;
  };
  // Splits at the first x: "640x424" gives 640 and 424, "640x" fails on the empty half, and
  // "1x2x3" fails because "2x3" is not a number.
  return x != std::string::npos && number(text.substr(0, x), width) &&
         number(text.substr(x + 1), height);
}

bool parse_quality(const std::string& text, double* quality) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // A stop before the end of the text rejects input such as "0.9x". The range is tested in negated
  // form so that NaN, which fails every comparison, is refused as well.
  if (text.empty() || *end != '\0' || errno != 0 || !(value >= 0.1 && value <= 1.0)) return false;
  *quality = value;
  return true;
}

int error_exit(const std::string& message) {
  std::fprintf(stderr, "qjxl_example: error: %s\n", message.c_str());
  return 1;
}

// Exit status 2 marks a wrong command line, as opposed to the 1 that error_exit returns for a step
// that failed.
int usage_exit(const std::string& message) {
  std::fprintf(stderr, "qjxl_example: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Needs at least one argument; main runs the demo when there are none.
int run_command(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  const size_t n = args.size() - 1;
  Step step;
  // The argument count is part of each test, so a known command with the wrong count falls through
  // to the end, where usage_exit gets the fitting message.
  if (command == "info" && n == 1) {
    uint32_t width = 0, height = 0;
    if (!run_info(args[1], &width, &height, &step)) return error_exit(step.text);
    std::printf("width %u  height %u  code %d  ms %d\n", width, height, step.code, step.ms);
    return 0;
  }
  if (command == "decode" && (n == 2 || n == 3)) {
    // Left at 0 x 0 when no size is given, which run_decode takes as the image's own size.
    uint32_t width = 0, height = 0;
    if (n == 3 && !parse_size(args[3], &width, &height)) {
      return error_exit("invalid size " + in_quotes(args[3]) +
                        ": expected WIDTHxHEIGHT, both 1 or more");
    }
    if (!run_decode(args[1], args[2], width, height, &step)) return error_exit(step.text);
    std::printf("wrote %s: %s (code %d, %d ms)\n", args[2].c_str(), step.text.c_str(), step.code,
                step.ms);
    return 0;
  }
  if (command == "encode" && (n == 2 || n == 3)) {
    double quality = 0.9;
    if (n == 3 && !parse_quality(args[3], &quality)) {
      return error_exit("invalid quality " + in_quotes(args[3]) +
                        ": expected a number from 0.1 to 1.0");
    }
    if (!run_encode(args[1], args[2], quality, &step)) return error_exit(step.text);
    std::printf("wrote %s: %" PRIu64 " B from %" PRIu64 " B, %s (code %d, %d ms)\n",
                args[2].c_str(), step.out_bytes, step.in_bytes, step.text.c_str(), step.code,
                step.ms);
    return 0;
  }
  if (command == "recompress" && n == 2) {
    if (!run_recompress(args[1], args[2], &step)) return error_exit(step.text);
    std::printf("wrote %s: %" PRIu64 " B from %" PRIu64 " B, %s (code %d, %d ms)\n",
                args[2].c_str(), step.out_bytes, step.in_bytes, step.text.c_str(), step.code,
                step.ms);
    return 0;
  }
  // A request for help is not an error, so the text goes to stdout and the status is 0.
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool known =
      command == "info" || command == "decode" || command == "encode" || command == "recompress";
  return usage_exit(known ? "wrong number of arguments for " + in_quotes(command)
                          : "unknown command " + in_quotes(command));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Comes before any other library call, and qjxl_destroy after the last one.
  qjxl_init();
  int status;
  // Catching here, instead of letting the exception end the program, makes sure that qjxl_destroy
  // is still reached. Unwinding also runs the destructors that delete temporary files and the demo
  // folder.
  try {
    status = args.empty() ? run_demo() : run_command(args);
  } catch (const std::exception& e) {  // e.g. std::bad_alloc or a filesystem error
    status = error_exit(e.what());
  }
  qjxl_destroy();
  return status;
}
