#include "framework/pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace fw {

void populate_pages(void* data, std::size_t size) {
  static const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

Bytes populated_bytes(std::size_t size) {
  Bytes bytes;
  bytes.reserve(size);
  populate_pages(bytes.data(), size);
  bytes.resize(size);
  return bytes;
}

void release_free_memory() { malloc_trim(0); }

}  // namespace fw
