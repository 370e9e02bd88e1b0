// Huge-page advice for the large buffers that the library fills page by page.
#ifndef QJXL_SRC_PAGES_H_
#define QJXL_SRC_PAGES_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kQjxlHugePage = size_t{2} << 20;

// Asks for transparent huge pages on the 2 MiB-aligned interior of a buffer,
// which saves most of the first-touch page faults of a fresh large buffer.
inline void qjxl_advise_huge_pages(void* buffer, size_t size) {
#ifdef MADV_HUGEPAGE
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t begin = (start + kQjxlHugePage - 1) & ~uintptr_t{kQjxlHugePage - 1};
  const uintptr_t end = (start + size) & ~uintptr_t{kQjxlHugePage - 1};
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)buffer;
  (void)size;
#endif
}

#endif  // QJXL_SRC_PAGES_H_
