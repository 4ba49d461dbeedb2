// Any bytes through the editor that gives packed copies their run path: an
// error saying why, or a file whose dynamic section reads back with the new
// run path and every library the input named, and that takes a second edit
// the same way; and with an interpreter field, a field inside the file that
// holds the text given and zeros, which the reader reads back as the
// interpreter. Never a crash or a read or write outside the buffers.
#include <stdint.h>
#include <stdlib.h>

#include <span>
#include <string>
#include <string_view>

#include "pack/elf/elf_editor.h"
#include "pack/elf/elf_needs.h"
#include "pack/elf/machine.h"

namespace {

constexpr std::string_view kRunPath = "$ORIGIN/../.collected-libs:$ORIGIN";

// Read as a file of its own machine: the editor takes x86-64 and aarch64
// files alike.
morvex::pack::Expected<morvex::pack::ElfNeeds> needsOf(std::span<const uint8_t> bytes) {
  morvex::pack::MemoryElfSource source(bytes);
  return morvex::pack::readElfNeeds(
      source, morvex::pack::machineOfElfHeader(bytes).value_or(morvex::pack::Machine::kX86_64));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const auto edited = morvex::pack::withRunPath(input, kRunPath);
  if (!edited.ok()) {
    if (edited.error().reason.empty()) abort();
    return 0;
  }
  if (edited->size() < size) abort();
  const auto before = needsOf(input);
  const auto after = needsOf(*edited);
  // What the reader could read before it reads after, with the run path.
  if (before.ok()) {
    if (!after.ok()) abort();
    if (after->runpath != std::string(kRunPath)) abort();
    if (after->libraries != before->libraries) abort();
    if (after->soname != before->soname) abort();
  }
  morvex::pack::ElfEdit edit;
  edit.interpreter = "/lib64/ld-linux-x86-64.so.2";
  edit.interpreterCapacity = 4096;
  if (size % 2 == 0) edit.runPath = std::string(kRunPath);
  const auto fielded = morvex::pack::editElf(input, edit);
  if (fielded.ok()) {
    if (!fielded->interpreterOffset) abort();
    const uint64_t at = *fielded->interpreterOffset;
    if (at > fielded->bytes.size() || fielded->bytes.size() - at < 4096) abort();
    const std::string field(fielded->bytes.begin() + static_cast<ptrdiff_t>(at),
                            fielded->bytes.begin() + static_cast<ptrdiff_t>(at + 4096));
    if (field != *edit.interpreter + std::string(4096 - edit.interpreter->size(), '\0')) abort();
    const auto read = needsOf(fielded->bytes);
    if (before.ok() && (!read.ok() || read->interpreter != edit.interpreter)) abort();
  } else if (fielded.error().reason.empty()) {
    abort();
  }
  const auto again = morvex::pack::withRunPath(*edited, "$ORIGIN");
  if (before.ok() && !again.ok()) abort();
  if (again.ok()) {
    const auto twice = needsOf(*again);
    if (before.ok() && (!twice.ok() || twice->runpath != std::string("$ORIGIN"))) abort();
  }
  return 0;
}
