#include "payload/decoder_memory.h"

#include <sys/mman.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

static_assert(kLargestBlock == ZSTD_BLOCKSIZE_MAX, "a block's room follows zstd's largest block");

namespace {

alignas(4096) unsigned char decodeArea[kDecodeWindowSize + kDecodeBufferCapacity];
alignas(4096) unsigned char workspaces[kMaxDecoderThreads][kDecoderWorkspaceSize];
alignas(4096) unsigned char stacks[kMaxDecoderThreads][kDecoderStackSize];

}  // namespace

unsigned char* decodeBuffer() { return decodeArea + kDecodeWindowSize; }

unsigned char* decoderWorkspace(int decoder) { return workspaces[decoder]; }

unsigned char* decoderStack(int decoder) { return stacks[decoder]; }

int decoderOfThisThread() {
  unsigned char marker;
  uintptr_t here = reinterpret_cast<uintptr_t>(&marker);
  for (int i = 0; i < kMaxDecoderThreads; ++i) {
    uintptr_t low = reinterpret_cast<uintptr_t>(stacks[i]);
    if (here >= low && here < low + kDecoderStackSize) return i;
  }
  return -1;
}

// The buffer is written all over as a frame is decoded: in huge pages where
// the kernel grants them, a few faults instead of thousands, which matters
// most on a virtual machine, where each fault costs a call to the
// hypervisor; the peak resident size stays what it is, since the whole
// buffer is written anyway.
void adviseHugeDecodeBuffer() { madvise(decodeArea, sizeof decodeArea, MADV_HUGEPAGE); }

void releaseDecoderMemory() {
  madvise(workspaces, sizeof workspaces, MADV_DONTNEED);
  madvise(decodeArea, sizeof decodeArea, MADV_DONTNEED);
  madvise(stacks, sizeof stacks, MADV_DONTNEED);
}
