#include "launcher/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "launcher/directory_records.h"

namespace {

// A listing's name as a descriptor number; false for anything else.
bool descriptorNumber(const char* name, unsigned* number) {
  unsigned value = 0;
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || value > (~0u - 9) / 10) return false;
    value = value * 10 + static_cast<unsigned>(*name - '0');
  }
  *number = value;
  return true;
}

}  // namespace

bool closeListedDescriptors(unsigned first, unsigned last) {
  int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  // The kernel lists descriptors in the order of their numbers and goes on
  // from the last number it gave, so closing what was listed loses nothing.
  alignas(8) char records[2048];
  for (;;) {
    ssize_t got = readDirectoryRecords(listing, records, sizeof records);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const DirectoryRecord* record = directoryRecordAt(records, at);
      at += record->length;
      unsigned descriptor = 0;
      if (!descriptorNumber(record->name, &descriptor)) continue;
      if (descriptor == static_cast<unsigned>(listing)) continue;
      if (descriptor >= first && descriptor <= last) close(static_cast<int>(descriptor));
    }
  }
  close(listing);
  return true;
}

void closeDescriptorRange(unsigned first, unsigned last) {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  if (closeListedDescriptors(first, last)) return;
  // Neither: every descriptor the limit allows.
  struct rlimit limit;
  unsigned end = last;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur - 1 < end) {
    end = static_cast<unsigned>(limit.rlim_cur - 1);
  }
  for (unsigned descriptor = first; descriptor <= end && descriptor >= first; ++descriptor) {
    close(static_cast<int>(descriptor));
  }
}
