// A host program built against an installed didedad, as a user builds one:
// it encodes a tiny picture with the synchronous qjxl_encode_image on an
// instance of its own, starts the library, reads the picture's size on the
// info worker, decodes it on the general worker, and stops the library.
//
//   consumer <install prefix>
//
// It also checks that the library it runs with is the one under the prefix.
#include <qjxl/qjxl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <limits.h>
#endif

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: FAILED: %s\n", what);
    ++failures;
  }
}

int32_t code_of(double result) { return qjxl_get_error_code(&result); }

#if !defined(_WIN32)
std::string real_path(const char* path) {
  char buffer[PATH_MAX];
  return realpath(path, buffer) ? std::string(buffer) : std::string();
}

// The file that the dynamic loader took qjxl_init from.
std::string library_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&qjxl_get_error_code), &info) == 0 || !info.dli_fname) {
    return std::string();
  }
  return real_path(info.dli_fname);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
  if (argc > 1) {
    const std::string prefix = real_path(argv[1]) + "/";
    const std::string library = library_file();
    std::printf("consumer: didedad loaded from %s\n", library.c_str());
    check(!prefix.empty() && library.compare(0, prefix.size(), prefix) == 0,
          "the library is loaded from the install prefix");
  }
#else
  (void)argc;
  (void)argv;
#endif

  const int32_t width = 8;
  const int32_t height = 6;
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);

  void* instance = qjxl_create_instance(1, 0);
  check(instance != nullptr, "qjxl_create_instance(1, 0)");
  if (!instance) return 1;
  std::vector<uint8_t> jxl;
  const std::vector<uint8_t> srgb;
  check(qjxl_encode_image(instance, rgb, width, height, 0.9, jxl, srgb) == 0,
        "synchronous qjxl_encode_image returns 0");
  check(jxl.size() > 2 && jxl[0] == 0xFF && jxl[1] == 0x0A, "a bare codestream (FF 0A)");
  qjxl_destroy_instance(instance);

  qjxl_init();
  check(jxl_worker_inst != nullptr && jxl_worker_info != nullptr, "qjxl_init starts both workers");

  uint32_t info_width = 0;
  uint32_t info_height = 0;
  const double info = qjxl_decode_image_info(jxl.data(), jxl.size(), &info_width, &info_height);
  check(code_of(info) == 0, "qjxl_decode_image_info returns 0");
  check(qjxl_get_processing_time(&info) >= 0, "a processing time");
  check(info_width == uint32_t(width) && info_height == uint32_t(height),
        "qjxl_decode_image_info gives the picture's size");

  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  qjxl_image_out out{rgba.data(), width, height};
  std::vector<uint8_t> icc_data;
  std::vector<uint8_t> icc_original;
  check(code_of(qjxl_decode_image(jxl.data(), jxl.size(), &out, icc_data, icc_original)) == 0,
        "qjxl_decode_image returns 0");
  check(!icc_data.empty(), "qjxl_decode_image hands back the pixels' ICC profile");

  qjxl_destroy();
  check(jxl_worker_inst == nullptr && jxl_worker_info == nullptr,
        "qjxl_destroy empties both globals");

  if (failures == 0) std::printf("consumer: ok\n");
  return failures == 0 ? 0 : 1;
}
