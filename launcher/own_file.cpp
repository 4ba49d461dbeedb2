#include "launcher/own_file.h"

#include <elf.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/base.h"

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

void failTruncated(uint64_t length, uint64_t needed) {
  failRun(STDERR_FILENO, Reason::kNone,
          "Error, the program file is truncated (%llu of %llu bytes); download it again.",
          static_cast<unsigned long long>(length), static_cast<unsigned long long>(needed));
}

void refuseTruncatedOwnFile() {
  uint64_t needed = imageFileLength();
  struct stat status;
  if (needed == 0 || stat(getOwnExecutablePath(), &status) != 0) return;
  uint64_t length = static_cast<uint64_t>(status.st_size);
  if (length < needed) failTruncated(length, needed);
}
