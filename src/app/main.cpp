// Process entry.
#include <malloc.h>

#include "src/app/lib.h"

int main() {
  // Frames and pictures of megabytes come and go with every capture. Always mapped on their own,
  // they go back to the system when freed; glibc would otherwise raise its threshold past the
  // first one freed and keep the next ones in a heap that seldom shrinks.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return kelvo::run();
}
