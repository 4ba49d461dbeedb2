// Any bytes through the reader behind what `build` and `list` say about
// where a one file runs: what the file needs, or an error, never a crash or
// a read outside the input. The same bytes read through a file, as `build`
// reads them, must give the same answer.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <span>

#include "pack/elf/elf_needs.h"

namespace {

using morvex::pack::ElfNeeds;
using morvex::pack::Expected;

bool same(const Expected<ElfNeeds>& a, const Expected<ElfNeeds>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().reason == b.error().reason;
  const bool glibcSame = a->glibc.has_value() == b->glibc.has_value() &&
                         (!a->glibc || a->glibc->text == b->glibc->text);
  return glibcSame && a->foreignMachine == b->foreignMachine && a->libraries == b->libraries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvex::pack::MemoryElfSource memory(std::span<const uint8_t>(data, size));
  const auto needs = morvex::pack::readElfNeeds(memory);
  if (!needs.ok()) {
    if (needs.error().reason.empty()) abort();
  } else {
    if (needs->libraries.size() > morvex::pack::kMaxDynamicEntries) abort();
    for (const auto& library : needs->libraries) {
      if (library.empty() || library.size() > morvex::pack::kMaxElfStringBytes) abort();
    }
    if (needs->foreignMachine && (!needs->libraries.empty() || needs->glibc)) abort();
    if (needs->glibc && needs->glibc->parts.size() < 2) abort();
  }

  const int fd = memfd_create("elf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
    morvex::pack::FileElfSource file(fd, size);
    if (!same(needs, morvex::pack::readElfNeeds(file))) abort();
  }
  close(fd);
  return 0;
}
