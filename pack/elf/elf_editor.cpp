/*
 * Gives a 64-bit little-endian x86-64 or aarch64 ELF executable or shared library a new run path,
 * a new interpreter path, or both, by appending one read-write loadable segment and repointing
 * headers into it. Every original byte keeps its offset; only the ELF header's program header
 * fields and some section headers are rewritten in place. editElf checks the headers, collects the
 * dynamic entries and finds the string table's offset, then fills the segment. It holds the copied
 * program headers plus an entry for itself, a rebuilt dynamic section and enlarged string table
 * for a run path, then the interpreter field.
 */
#include "pack/elf/elf_editor.h"

#include <algorithm>
#include <optional>
#include <string>

#include "pack/elf/elf_format.h"
#include "pack/elf/elf_needs.h"
#include "payload/little_endian.h"

namespace morvex::pack {

namespace {

// The new segment's alignment: the largest page the machine's kernels use,
// so that the copy loads on each of them (aarch64 kernels may use 64 KiB
// pages, which its linkers align segments for).
constexpr uint64_t kPageX86_64 = 4096;
constexpr uint64_t kPageAarch64 = 65536;
// The kernel reads a program's interpreter path into a buffer of a page at
// most.
constexpr uint64_t kMaxInterpreterField = 4096;

void put(std::vector<uint8_t>& bytes, uint64_t at, uint64_t value, size_t width) {
  writeLittleEndian(bytes.data() + at, value, width);
}

// Compares length with the room left after offset, so offset plus length is never computed; a zero
// length exactly at the end counts as inside.
bool inFile(std::span<const uint8_t> file, uint64_t offset, uint64_t length) {
  return offset <= file.size() && length <= file.size() - offset;
}

// Rounds up to a multiple, e.g. alignUp(5000, 4096) is 8192, while 8192 stays 8192.
uint64_t alignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

Expected<std::vector<uint8_t>> withRunPath(std::span<const uint8_t> file, std::string_view runPath) {
  ElfEdit edit;
  edit.runPath = std::string(runPath);
  auto edited = editElf(file, edit);
  if (!edited) return edited.error();
  return std::move(edited->bytes);
}

Expected<EditedElf> editElf(std::span<const uint8_t> file, const ElfEdit& edit) {
  // Every refusal has an empty subject, and its reason uses the run-path wording whenever a run
  // path is asked for, even alongside an interpreter.
  const auto refused = [&](std::string reason) {
    return makeError("", std::string(edit.runPath ? "cannot be given a run path: "
                                                  : "cannot be given a program interpreter: ") +
                             std::move(reason));
  };
  if (!edit.runPath && !edit.interpreter) return refused("nothing to change");
  if (edit.runPath && (edit.runPath->empty() || edit.runPath->find('\0') != std::string::npos)) {
    return refused("the run path is empty or holds a NUL");
  }
  // The text must be shorter than interpreterCapacity, so at least one byte of the zero-filled
  // field stays zero and ends the string; the field is at most one page.
  if (edit.interpreter &&
      (edit.interpreter->empty() || edit.interpreter->find('\0') != std::string::npos ||
       edit.interpreter->size() >= edit.interpreterCapacity ||
       edit.interpreterCapacity > kMaxInterpreterField)) {
    return refused("the interpreter's text is empty, holds a NUL or doesn't fit its field");
  }
  if (file.size() < elf::kHeaderBytes || !elf::hasMagic(file)) {
    return refused("it is not an ELF file");
  }
  const elf::FileHeader fileHeader = elf::readFileHeader(file);
  if (fileHeader.elfClass != elf::kClass64 || fileHeader.encoding != elf::kLittleEndian ||
      (fileHeader.machine != kElfMachineX86_64 && fileHeader.machine != kElfMachineAarch64)) {
    return refused("it is not a 64-bit little-endian x86-64 or aarch64 file");
  }
  const uint64_t page = fileHeader.machine == kElfMachineAarch64 ? kPageAarch64 : kPageX86_64;
  if (fileHeader.type != elf::kTypeExecutable && fileHeader.type != elf::kTypeShared) {
    return refused("it is neither an executable nor a shared library");
  }
  const uint64_t phoff = fileHeader.programHeaderOffset;
  const uint64_t shoff = fileHeader.sectionHeaderOffset;
  const uint64_t phentsize = fileHeader.programHeaderSize;
  const uint64_t phnum = fileHeader.programHeaderCount;
  const uint64_t shentsize = fileHeader.sectionHeaderSize;
  const uint64_t shnum = fileHeader.sectionHeaderCount;
  if (phentsize != elf::kProgramHeaderBytes) {
    return refused("its program headers are not 56 bytes each");
  }
  // 0xffff says the count is kept elsewhere; one more would not fit the field.
  if (phnum == 0 || phnum >= 0xfffe) return refused("it has no program headers, or too many");
  // phnum is below 0xfffe here, so the product stays small and cannot overflow.
  if (!inFile(file, phoff, phnum * elf::kProgramHeaderBytes)) {
    return refused("its program header table runs past the end of the file");
  }

  std::vector<elf::ProgramHeader> headers;
  std::optional<size_t> dynamicIndex;
  std::optional<size_t> interpreterIndex;
  std::optional<size_t> lastLoad;
  std::optional<size_t> firstLoad;
  uint64_t mappedEnd = 0;
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t at = phoff + i * elf::kProgramHeaderBytes;
    const elf::ProgramHeader h =
        elf::readProgramHeader(file.subspan(static_cast<size_t>(at), elf::kProgramHeaderBytes));
    if (h.type == elf::kSegmentLoad) {
      uint64_t end = 0;
      // A loadable segment must not wrap the address space, must not hold more file bytes than
      // memory bytes, and must have its file bytes inside the file; mappedEnd becomes the highest
      // address any loadable segment reaches.
      if (__builtin_add_overflow(h.address, h.memorySize, &end) || h.fileSize > h.memorySize ||
          !inFile(file, h.offset, h.fileSize)) {
        return refused("loadable segment " + std::to_string(i) + " is damaged");
      }
      mappedEnd = std::max(mappedEnd, end);
      if (!firstLoad) firstLoad = i;
      lastLoad = i;
    }
    if (h.type == elf::kSegmentDynamic) {
      if (dynamicIndex) return refused("it has two dynamic segments");
      dynamicIndex = i;
    }
    if (h.type == elf::kSegmentInterpreter) {
      if (interpreterIndex) return refused("it has two program interpreters");
      interpreterIndex = i;
    }
    headers.push_back(h);
  }
  // A dynamic segment is required even when only the interpreter is to change.
  if (!dynamicIndex) return refused("it has no dynamic section (it is linked statically)");
  if (!firstLoad) return refused("it has no loadable segment");
  if (edit.interpreter && !interpreterIndex) return refused("it has no program interpreter");
  const elf::ProgramHeader& dynamic = headers[*dynamicIndex];
  if (!inFile(file, dynamic.offset, dynamic.fileSize)) {
    return refused("its dynamic section runs past the end of the file");
  }

  // The dynamic entries up to DT_NULL.
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  std::optional<uint64_t> stringAddress;
  std::optional<uint64_t> stringSize;
  bool ended = false;
  // Entries are read until DT_NULL, the segment's end or kMaxDynamicEntries, whichever comes
  // first; DT_NULL itself is not kept, and stopping at either limit refuses the file.
  for (uint64_t i = 0; i < dynamic.fileSize / elf::kDynamicEntryBytes && i < kMaxDynamicEntries;
       ++i) {
    const uint64_t at = dynamic.offset + i * elf::kDynamicEntryBytes;
    const auto [tag, value] =
        elf::readDynamicEntry(file.subspan(static_cast<size_t>(at), elf::kDynamicEntryBytes));
    if (tag == elf::kTagNull) {
      ended = true;
      break;
    }
    if (tag == elf::kTagStringTable) stringAddress = value;
    if (tag == elf::kTagStringTableSize) stringSize = value;
    entries.emplace_back(tag, value);
  }
  if (!ended) return refused("its dynamic section has no end marker (DT_NULL)");
  if (!stringAddress || !stringSize) return refused("its dynamic section has no string table");
  // DT_STRTAB holds an address; the first loadable segment whose file-backed part holds the whole
  // table turns it into an offset. E.g. address 0x1400 in a segment at address 0x1000 and offset 0
  // with 0x2000 file bytes gives offset 0x400.
  std::optional<uint64_t> stringOffset;
  for (const elf::ProgramHeader& h : headers) {
    if (h.type != elf::kSegmentLoad || *stringAddress < h.address) continue;
    const uint64_t into = *stringAddress - h.address;
    if (into <= h.fileSize && *stringSize <= h.fileSize - into) {
      stringOffset = h.offset + into;
      break;
    }
  }
  if (!stringOffset) return refused("its dynamic string table lies in no loaded part of the file");

  const elf::ProgramHeader& first = headers[*firstLoad];
  // distance is the first loadable segment's address minus its offset; the new segment keeps the
  // same difference, so its address and offset stay a multiple of the page apart.
  if (first.address < first.offset || (first.address - first.offset) % page != 0) {
    return refused("its first loadable segment is not laid out on page boundaries");
  }
  const uint64_t distance = first.address - first.offset;
  // Placing the segment past both the file's end and needed keeps it clear of the file's bytes and
  // of every loaded address. E.g. a 10000-byte x86-64 file with distance 0x400000 and mappedEnd
  // 0x405000 gives needed 0x5000, newOffset 0x5000 and newAddress 0x405000.
  const uint64_t needed = mappedEnd > distance ? mappedEnd - distance : 0;
  const uint64_t newOffset = alignUp(std::max<uint64_t>(file.size(), needed), page);
  // The bytes between the old end and newOffset are written out as zeros, so a memory image
  // reaching far past the file would bloat the output.
  if (newOffset - file.size() > kMaxRunPathPadding) {
    return refused("its memory image reaches far past the end of the file");
  }
  const uint64_t newAddress = newOffset + distance;

  // The new segment: the program headers, then with a run path the
  // dynamic section and the string table, then the interpreter's field.
  const uint64_t headersSize = (phnum + 1) * elf::kProgramHeaderBytes;
  const uint64_t dynamicAt = alignUp(headersSize, 8);
  bool hasRunPath = false;
  for (auto& [tag, value] : entries) hasRunPath = hasRunPath || tag == elf::kTagRunpath;
  // Besides the kept entries, one DT_NULL, and one DT_RUNPATH when none exists to repoint; e.g. 20
  // entries without a run path give 22.
  const uint64_t dynamicCount = edit.runPath ? entries.size() + (hasRunPath ? 1 : 2) : 0;
  const uint64_t stringsAt = dynamicAt + dynamicCount * elf::kDynamicEntryBytes;
  // The run path is appended after the old table, with its NUL taken from the zero fill, so its
  // string offset is the old table's size.
  const uint64_t newStringSize = edit.runPath ? *stringSize + edit.runPath->size() + 1 : 0;
  const uint64_t interpreterAt = alignUp(stringsAt + newStringSize, 16);
  const uint64_t segmentSize = edit.interpreter ? interpreterAt + edit.interpreterCapacity
                                                : stringsAt + newStringSize;
  if (newAddress > UINT64_MAX - segmentSize) return refused("its addresses reach the top of memory");

  // The resize zero-fills the gap and the whole new segment, so padding and unused bytes need no
  // explicit writes.
  std::vector<uint8_t> out(file.begin(), file.end());
  out.resize(static_cast<size_t>(newOffset + segmentSize), 0);
  // The program headers: the old ones, with the new segment after the last
  // loadable one, so that loadable segments stay in address order.
  uint64_t slot = 0;
  const auto writeHeader = [&](std::span<const uint8_t> from) {
    std::copy(from.begin(), from.end(), out.begin() + static_cast<ptrdiff_t>(newOffset + slot));
    slot += elf::kProgramHeaderBytes;
  };
  uint64_t dynamicSlot = 0;
  uint64_t interpreterSlot = 0;
  std::optional<uint64_t> phdrSlot;
  for (uint64_t i = 0; i < phnum; ++i) {
    // Each special header's slot is noted before writeHeader advances slot, so it is that copy's
    // offset in the new table, where moveSegment later rewrites it.
    if (headers[i].type == elf::kSegmentDynamic) dynamicSlot = slot;
    if (headers[i].type == elf::kSegmentInterpreter) interpreterSlot = slot;
    if (headers[i].type == elf::kSegmentProgramHeaders) phdrSlot = slot;
    writeHeader(file.subspan(static_cast<size_t>(phoff + i * elf::kProgramHeaderBytes),
                             elf::kProgramHeaderBytes));
    // The new entry takes the slot right after the last loadable one and maps the whole segment
    // read-write, with equal file and memory sizes and page alignment.
    if (i == *lastLoad) {
      const uint64_t at = newOffset + slot;
      slot += elf::kProgramHeaderBytes;
      elf::writeProgramHeader(
          out.data() + at,
          elf::ProgramHeader{elf::kSegmentLoad, elf::kSegmentReadWrite, newOffset, newAddress,
                             newAddress, segmentSize, segmentSize, page});
    }
  }
  // Repoints a copied header, found by its slot, at a part of the new segment, with file and
  // memory size alike; type and flags keep their old values.
  const auto moveSegment = [&](uint64_t at, uint64_t into, uint64_t size) {
    uint8_t* entry = out.data() + newOffset + at;
    elf::ProgramHeader h = elf::readProgramHeader({entry, elf::kProgramHeaderBytes});
    h.offset = newOffset + into;
    h.address = h.physicalAddress = newAddress + into;
    h.fileSize = h.memorySize = size;
    elf::writeProgramHeader(entry, h);
  };
  if (edit.runPath) moveSegment(dynamicSlot, dynamicAt, dynamicCount * elf::kDynamicEntryBytes);
  if (edit.interpreter) {
    moveSegment(interpreterSlot, interpreterAt, edit.interpreterCapacity);
    std::copy(edit.interpreter->begin(), edit.interpreter->end(),
              out.begin() + static_cast<ptrdiff_t>(newOffset + interpreterAt));
  }
  // PT_PHDR, when present, must describe the table now in use, which begins the new segment.
  if (phdrSlot) moveSegment(*phdrSlot, 0, headersSize);
  put(out, elf::kProgramHeaderOffsetAt, newOffset, 8);
  put(out, elf::kProgramHeaderCountAt, phnum + 1, 2);
  EditedElf edited;
  if (edit.interpreter) edited.interpreterOffset = newOffset + interpreterAt;
  const uint64_t oldInterpreterAddress = interpreterIndex ? headers[*interpreterIndex].address : 0;

  // The section headers that describe what moved.
  if (shoff != 0) {
    if (shnum == 0) return refused("its section count is kept outside the file header");
    if (shentsize != elf::kSectionHeaderBytes ||
        !inFile(file, shoff, shnum * elf::kSectionHeaderBytes)) {
      return refused("its section header table is damaged");
    }
    for (uint64_t i = 0; i < shnum; ++i) {
      const uint64_t s = shoff + i * elf::kSectionHeaderBytes;
      const elf::SectionHeader section =
          elf::readSectionHeader(file.subspan(static_cast<size_t>(s), elf::kSectionHeaderBytes));
      const auto moveSection = [&](uint64_t into, uint64_t size) {
        uint8_t* entry = out.data() + s;
        elf::SectionHeader moved = elf::readSectionHeader({entry, elf::kSectionHeaderBytes});
        moved.address = newAddress + into;
        moved.offset = newOffset + into;
        moved.size = size;
        elf::writeSectionHeader(entry, moved);
      };
      const bool allocated = (section.flags & elf::kSectionAlloc) != 0;
      // The dynamic section is matched by type alone; the string table by type, allocation and the
      // DT_STRTAB address, so a string table that is not loaded is left alone; the interpreter by
      // allocated program bits at the old PT_INTERP address.
      if (edit.runPath && section.type == elf::kSectionDynamic) {
        moveSection(dynamicAt, dynamicCount * elf::kDynamicEntryBytes);
      } else if (edit.runPath && section.type == elf::kSectionStrings && allocated &&
                 section.address == *stringAddress) {
        moveSection(stringsAt, newStringSize);
      } else if (edit.interpreter && section.type == elf::kSectionProgramBits && allocated &&
                 section.address == oldInterpreterAddress) {
        moveSection(interpreterAt, edit.interpreterCapacity);
      }
    }
  }
  if (!edit.runPath) {
    edited.bytes = std::move(out);
    return edited;
  }
  const std::string_view runPath = *edit.runPath;

  // The dynamic section.
  uint64_t at = newOffset + dynamicAt;
  const auto entry = [&](uint64_t tag, uint64_t value) {
    elf::writeDynamicEntry(out.data() + at, elf::DynamicEntry{tag, value});
    at += elf::kDynamicEntryBytes;
  };
  // Kept entries are copied in order, with the string table's address and size repointed and any
  // existing DT_RUNPATH set to the old size, where the run path starts.
  for (const auto& [tag, value] : entries) {
    if (tag == elf::kTagStringTable) {
      entry(tag, newAddress + stringsAt);
    } else if (tag == elf::kTagStringTableSize) {
      entry(tag, newStringSize);
    } else if (tag == elf::kTagRunpath) {
      entry(tag, *stringSize);
    } else {
      entry(tag, value);
    }
  }
  // With these appends the section holds exactly the dynamicCount entries laid out above.
  if (!hasRunPath) entry(elf::kTagRunpath, *stringSize);
  entry(elf::kTagNull, 0);

  // The string table.
  std::copy_n(file.begin() + static_cast<ptrdiff_t>(*stringOffset), *stringSize,
              out.begin() + static_cast<ptrdiff_t>(newOffset + stringsAt));
  std::copy(runPath.begin(), runPath.end(),
            out.begin() + static_cast<ptrdiff_t>(newOffset + stringsAt + *stringSize));

  edited.bytes = std::move(out);
  return edited;
}

}  // namespace morvex::pack
