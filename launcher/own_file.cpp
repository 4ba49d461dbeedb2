/*
 * Answers questions about the launcher's own image from the program headers the kernel mapped
 * (AT_PHDR, AT_PHNUM), never by reading the file: how long the file must be, which file offset a
 * mapped address came from, and where the last loaded segment lies. refuseTruncatedOwnFile
 * compares that required length with an fstat of /proc/self/exe before the payload is touched. The
 * offset and segment lookups both rebuild the load bias from the segment at file offset 0, through
 * the linker's __ehdr_start symbol.
 */
#include "launcher/own_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/base.h"

// Takes the largest p_offset + p_filesz over every PT_LOAD header rather than the last header's:
// segments ending at 0x2000 and 0x9000 give 0x9000 in either order.
uint64_t imageFileLength() {
  const Elf64_Phdr* headers = reinterpret_cast<const Elf64_Phdr*>(getauxval(AT_PHDR));
  unsigned long count = getauxval(AT_PHNUM);
  if (headers == nullptr) return 0;
  uint64_t end = 0;
  for (unsigned long i = 0; i < count; ++i) {
    if (headers[i].p_type != PT_LOAD) continue;
    uint64_t segmentEnd = headers[i].p_offset + headers[i].p_filesz;
    if (segmentEnd > end) end = segmentEnd;
  }
  return end;
}

extern "C" const Elf64_Ehdr __ehdr_start;

bool imageFileOffset(const void* address, uint64_t length, uint64_t* offset) {
  const Elf64_Phdr* headers = reinterpret_cast<const Elf64_Phdr*>(getauxval(AT_PHDR));
  unsigned long count = getauxval(AT_PHNUM);
  if (headers == nullptr) return false;
  // The image is loaded at a random address. How far it was moved from
  // where its headers place it: the segment that starts the file holds the
  // ELF header, which the linker names (a static image has no entry for the
  // program headers themselves).
  uintptr_t bias = 0;
  bool placed = false;
  for (unsigned long i = 0; i < count && !placed; ++i) {
    if (headers[i].p_type != PT_LOAD || headers[i].p_offset != 0) continue;
    // Bias is load address minus linked address: an ELF header found at 0x7f0000000000 from a
    // segment linked at 0 gives a bias of 0x7f0000000000, which is then added to every p_vaddr.
    bias = reinterpret_cast<uintptr_t>(&__ehdr_start) - headers[i].p_vaddr;
    placed = true;
  }
  if (!placed) return false;
  uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  for (unsigned long i = 0; i < count; ++i) {
    const Elf64_Phdr& segment = headers[i];
    if (segment.p_type != PT_LOAD) continue;
    uintptr_t segmentBegin = bias + segment.p_vaddr;
    if (begin < segmentBegin) continue;
    uint64_t into = begin - segmentBegin;
    // into is checked against p_filesz first, so the subtraction can't wrap; a range that reaches
    // past p_filesz into zero-filled memory bytes is refused, as those bytes come from no file
    // offset.
    if (into > segment.p_filesz || length > segment.p_filesz - into) continue;
    *offset = segment.p_offset + into;
    return true;
  }
  return false;
}

bool ownFileLength(uint64_t* length) {
  int descriptor = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  struct stat status;
  bool known = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
  close(descriptor);
  if (known) *length = static_cast<uint64_t>(status.st_size);
  return known;
}

void failTruncated(uint64_t length, uint64_t needed) {
  failRun(STDERR_FILENO, Reason::kNone,
          "Error, the program file is truncated (%llu of %llu bytes); download it again.",
          static_cast<unsigned long long>(length), static_cast<unsigned long long>(needed));
}

void refuseTruncatedOwnFile() {
  uint64_t needed = imageFileLength();
  uint64_t length = 0;
  // When either length is unknown there is nothing to compare, and the run goes on.
  if (needed == 0 || !ownFileLength(&length)) return;
  if (length < needed) failTruncated(length, needed);
}

bool lastLoadedSegment(uintptr_t* begin, uint64_t* size) {
  const Elf64_Phdr* headers = reinterpret_cast<const Elf64_Phdr*>(getauxval(AT_PHDR));
  unsigned long count = getauxval(AT_PHNUM);
  if (headers == nullptr) return false;
  const Elf64_Phdr* last = nullptr;
  uintptr_t bias = 0;
  bool placed = false;
  for (unsigned long i = 0; i < count; ++i) {
    if (headers[i].p_type != PT_LOAD) continue;
    if (headers[i].p_offset == 0 && !placed) {
      bias = reinterpret_cast<uintptr_t>(&__ehdr_start) - headers[i].p_vaddr;
      placed = true;
    }
    // The last segment is chosen by highest file offset, not by header order, while the bias still
    // comes from the segment at offset 0.
    if (last == nullptr || headers[i].p_offset > last->p_offset) last = &headers[i];
  }
  if (last == nullptr || !placed) return false;
  *begin = bias + last->p_vaddr;
  *size = last->p_filesz;
  return true;
}
