// Memory the program touches for the first time costs a trap per page; on a virtual machine that
// is several times what filling the memory costs. Big buffers met on every capture take their
// pages in one call instead.
#pragma once

#include <cstddef>

#include "framework/types.h"

namespace fw {

// Gives the pages of [data, data + size) that lie wholly inside it, writable, in one call; where
// the kernel cannot, they come as they are touched.
void populate_pages(void* data, std::size_t size);

// `size` zero bytes, their pages given in one call.
Bytes populated_bytes(std::size_t size);

// Hands the free memory of every heap of the process back to the system. Threads that allocated
// much and are gone (a recording's encoders) leave their heaps full of free pages, which the
// allocator otherwise keeps for good.
void release_free_memory();

}  // namespace fw
