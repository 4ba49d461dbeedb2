#include "pack/elf/elf_editor.h"

#include <algorithm>
#include <optional>
#include <string>

#include "pack/elf/elf_needs.h"
#include "payload/little_endian.h"

namespace morvex::pack {

namespace {

constexpr size_t kHeaderBytes = 64;
constexpr size_t kProgramHeaderBytes = 56;
constexpr size_t kSectionHeaderBytes = 64;
constexpr size_t kDynamicEntryBytes = 16;
constexpr uint64_t kPage = 4096;

constexpr uint32_t kLoad = 1;
constexpr uint32_t kDynamic = 2;
constexpr uint32_t kInterpreter = 3;     // PT_INTERP
constexpr uint32_t kProgramHeaders = 6;  // PT_PHDR
constexpr uint32_t kReadWrite = 6;       // PF_R | PF_W
constexpr uint32_t kSectionData = 1;     // SHT_PROGBITS
constexpr uint32_t kSectionStrings = 3;  // SHT_STRTAB
constexpr uint32_t kSectionDynamic = 6;  // SHT_DYNAMIC
constexpr uint64_t kSectionAlloc = 2;    // SHF_ALLOC

constexpr uint64_t kTagNull = 0;
constexpr uint64_t kTagStringTable = 5;
constexpr uint64_t kTagStringTableSize = 10;
constexpr uint64_t kTagRunPath = 29;

uint64_t get(std::span<const uint8_t> bytes, uint64_t at, size_t width) {
  return readLittleEndian(bytes.data() + at, width);
}

void put(std::vector<uint8_t>& bytes, uint64_t at, uint64_t value, size_t width) {
  writeLittleEndian(bytes.data() + at, value, width);
}

bool inFile(std::span<const uint8_t> file, uint64_t offset, uint64_t length) {
  return offset <= file.size() && length <= file.size() - offset;
}

uint64_t alignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

struct ProgramHeader {
  uint32_t type;
  uint64_t offset;
  uint64_t address;
  uint64_t fileSize;
  uint64_t memorySize;
};

}  // namespace

Expected<std::vector<uint8_t>> withRunPath(std::span<const uint8_t> file, std::string_view runPath) {
  ElfEdit edit;
  edit.runPath = std::string(runPath);
  auto edited = editElf(file, edit);
  if (!edited) return edited.error();
  return std::move(edited->bytes);
}

Expected<EditedElf> editElf(std::span<const uint8_t> file, const ElfEdit& edit) {
  const auto refused = [&](std::string reason) {
    return makeError("", std::string(edit.runPath ? "cannot be given a run path: "
                                                  : "cannot be given a program interpreter: ") +
                             std::move(reason));
  };
  if (!edit.runPath && !edit.interpreter) return refused("nothing to change");
  if (edit.runPath && (edit.runPath->empty() || edit.runPath->find('\0') != std::string::npos)) {
    return refused("the run path is empty or holds a NUL");
  }
  if (edit.interpreter &&
      (edit.interpreter->empty() || edit.interpreter->find('\0') != std::string::npos ||
       edit.interpreter->size() >= edit.interpreterCapacity || edit.interpreterCapacity > kPage)) {
    return refused("the interpreter's text is empty, holds a NUL or doesn't fit its field");
  }
  if (file.size() < kHeaderBytes || file[0] != 0x7f || file[1] != 'E' || file[2] != 'L' ||
      file[3] != 'F') {
    return refused("it is not an ELF file");
  }
  if (file[4] != 2 || file[5] != 1 || get(file, 18, 2) != kElfMachineX86_64) {
    return refused("it is not a 64-bit little-endian x86-64 file");
  }
  const uint64_t type = get(file, 16, 2);
  if (type != 2 && type != 3) return refused("it is neither an executable nor a shared library");
  const uint64_t phoff = get(file, 32, 8);
  const uint64_t shoff = get(file, 40, 8);
  const uint64_t phentsize = get(file, 54, 2);
  const uint64_t phnum = get(file, 56, 2);
  const uint64_t shentsize = get(file, 58, 2);
  const uint64_t shnum = get(file, 60, 2);
  if (phentsize != kProgramHeaderBytes) return refused("its program headers are not 56 bytes each");
  // 0xffff says the count is kept elsewhere; one more would not fit the field.
  if (phnum == 0 || phnum >= 0xfffe) return refused("it has no program headers, or too many");
  if (!inFile(file, phoff, phnum * kProgramHeaderBytes)) {
    return refused("its program header table runs past the end of the file");
  }

  std::vector<ProgramHeader> headers;
  std::optional<size_t> dynamicIndex;
  std::optional<size_t> interpreterIndex;
  std::optional<size_t> lastLoad;
  std::optional<size_t> firstLoad;
  uint64_t mappedEnd = 0;
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t at = phoff + i * kProgramHeaderBytes;
    const ProgramHeader h{static_cast<uint32_t>(get(file, at, 4)), get(file, at + 8, 8),
                          get(file, at + 16, 8), get(file, at + 32, 8), get(file, at + 40, 8)};
    if (h.type == kLoad) {
      uint64_t end = 0;
      if (__builtin_add_overflow(h.address, h.memorySize, &end) || h.fileSize > h.memorySize ||
          !inFile(file, h.offset, h.fileSize)) {
        return refused("loadable segment " + std::to_string(i) + " is damaged");
      }
      mappedEnd = std::max(mappedEnd, end);
      if (!firstLoad) firstLoad = i;
      lastLoad = i;
    }
    if (h.type == kDynamic) {
      if (dynamicIndex) return refused("it has two dynamic segments");
      dynamicIndex = i;
    }
    if (h.type == kInterpreter) {
      if (interpreterIndex) return refused("it has two program interpreters");
      interpreterIndex = i;
    }
    headers.push_back(h);
  }
  if (!dynamicIndex) return refused("it has no dynamic section (it is linked statically)");
  if (!firstLoad) return refused("it has no loadable segment");
  if (edit.interpreter && !interpreterIndex) return refused("it has no program interpreter");
  const ProgramHeader& dynamic = headers[*dynamicIndex];
  if (!inFile(file, dynamic.offset, dynamic.fileSize)) {
    return refused("its dynamic section runs past the end of the file");
  }

  // The dynamic entries up to DT_NULL.
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  std::optional<uint64_t> stringAddress;
  std::optional<uint64_t> stringSize;
  bool ended = false;
  for (uint64_t i = 0; i < dynamic.fileSize / kDynamicEntryBytes && i < kMaxDynamicEntries; ++i) {
    const uint64_t at = dynamic.offset + i * kDynamicEntryBytes;
    const uint64_t tag = get(file, at, 8);
    const uint64_t value = get(file, at + 8, 8);
    if (tag == kTagNull) {
      ended = true;
      break;
    }
    if (tag == kTagStringTable) stringAddress = value;
    if (tag == kTagStringTableSize) stringSize = value;
    entries.emplace_back(tag, value);
  }
  if (!ended) return refused("its dynamic section has no end marker (DT_NULL)");
  if (!stringAddress || !stringSize) return refused("its dynamic section has no string table");
  std::optional<uint64_t> stringOffset;
  for (const ProgramHeader& h : headers) {
    if (h.type != kLoad || *stringAddress < h.address) continue;
    const uint64_t into = *stringAddress - h.address;
    if (into <= h.fileSize && *stringSize <= h.fileSize - into) {
      stringOffset = h.offset + into;
      break;
    }
  }
  if (!stringOffset) return refused("its dynamic string table lies in no loaded part of the file");

  const ProgramHeader& first = headers[*firstLoad];
  if (first.address < first.offset || (first.address - first.offset) % kPage != 0) {
    return refused("its first loadable segment is not laid out on page boundaries");
  }
  const uint64_t distance = first.address - first.offset;
  const uint64_t needed = mappedEnd > distance ? mappedEnd - distance : 0;
  const uint64_t newOffset = alignUp(std::max<uint64_t>(file.size(), needed), kPage);
  if (newOffset - file.size() > kMaxRunPathPadding) {
    return refused("its memory image reaches far past the end of the file");
  }
  const uint64_t newAddress = newOffset + distance;

  // The new segment.
  // The new segment: the program headers, then with a run path the
  // dynamic section and the string table, then the interpreter's field.
  const uint64_t headersSize = (phnum + 1) * kProgramHeaderBytes;
  const uint64_t dynamicAt = alignUp(headersSize, 8);
  bool hasRunPath = false;
  for (auto& [tag, value] : entries) hasRunPath = hasRunPath || tag == kTagRunPath;
  const uint64_t dynamicCount = edit.runPath ? entries.size() + (hasRunPath ? 1 : 2) : 0;
  const uint64_t stringsAt = dynamicAt + dynamicCount * kDynamicEntryBytes;
  const uint64_t newStringSize = edit.runPath ? *stringSize + edit.runPath->size() + 1 : 0;
  const uint64_t interpreterAt = alignUp(stringsAt + newStringSize, 16);
  const uint64_t segmentSize = edit.interpreter ? interpreterAt + edit.interpreterCapacity
                                                : stringsAt + newStringSize;
  if (newAddress > UINT64_MAX - segmentSize) return refused("its addresses reach the top of memory");

  std::vector<uint8_t> out(file.begin(), file.end());
  out.resize(static_cast<size_t>(newOffset + segmentSize), 0);
  // The program headers: the old ones, with the new segment after the last
  // loadable one, so that loadable segments stay in address order.
  uint64_t slot = 0;
  const auto writeHeader = [&](std::span<const uint8_t> from) {
    std::copy(from.begin(), from.end(), out.begin() + static_cast<ptrdiff_t>(newOffset + slot));
    slot += kProgramHeaderBytes;
  };
  uint64_t dynamicSlot = 0;
  uint64_t interpreterSlot = 0;
  std::optional<uint64_t> phdrSlot;
  for (uint64_t i = 0; i < phnum; ++i) {
    if (headers[i].type == kDynamic) dynamicSlot = slot;
    if (headers[i].type == kInterpreter) interpreterSlot = slot;
    if (headers[i].type == kProgramHeaders) phdrSlot = slot;
    writeHeader(file.subspan(static_cast<size_t>(phoff + i * kProgramHeaderBytes), kProgramHeaderBytes));
    if (i == *lastLoad) {
      const uint64_t at = newOffset + slot;
      slot += kProgramHeaderBytes;
      put(out, at, kLoad, 4);
      put(out, at + 4, kReadWrite, 4);
      put(out, at + 8, newOffset, 8);
      put(out, at + 16, newAddress, 8);
      put(out, at + 24, newAddress, 8);
      put(out, at + 32, segmentSize, 8);
      put(out, at + 40, segmentSize, 8);
      put(out, at + 48, kPage, 8);
    }
  }
  const auto moveSegment = [&](uint64_t at, uint64_t into, uint64_t size) {
    put(out, newOffset + at + 8, newOffset + into, 8);
    put(out, newOffset + at + 16, newAddress + into, 8);
    put(out, newOffset + at + 24, newAddress + into, 8);
    put(out, newOffset + at + 32, size, 8);
    put(out, newOffset + at + 40, size, 8);
  };
  if (edit.runPath) moveSegment(dynamicSlot, dynamicAt, dynamicCount * kDynamicEntryBytes);
  if (edit.interpreter) {
    moveSegment(interpreterSlot, interpreterAt, edit.interpreterCapacity);
    std::copy(edit.interpreter->begin(), edit.interpreter->end(),
              out.begin() + static_cast<ptrdiff_t>(newOffset + interpreterAt));
  }
  if (phdrSlot) moveSegment(*phdrSlot, 0, headersSize);
  put(out, 32, newOffset, 8);
  put(out, 56, phnum + 1, 2);
  EditedElf edited;
  if (edit.interpreter) edited.interpreterOffset = newOffset + interpreterAt;
  const uint64_t oldInterpreterAddress = interpreterIndex ? headers[*interpreterIndex].address : 0;

  // The section headers that describe what moved.
  if (shoff != 0) {
    if (shnum == 0) return refused("its section count is kept outside the file header");
    if (shentsize != kSectionHeaderBytes || !inFile(file, shoff, shnum * kSectionHeaderBytes)) {
      return refused("its section header table is damaged");
    }
    for (uint64_t i = 0; i < shnum; ++i) {
      const uint64_t s = shoff + i * kSectionHeaderBytes;
      const uint64_t sectionType = get(file, s + 4, 4);
      const uint64_t flags = get(file, s + 8, 8);
      const uint64_t address = get(file, s + 16, 8);
      if (edit.runPath && sectionType == kSectionDynamic) {
        put(out, s + 16, newAddress + dynamicAt, 8);
        put(out, s + 24, newOffset + dynamicAt, 8);
        put(out, s + 32, dynamicCount * kDynamicEntryBytes, 8);
      } else if (edit.runPath && sectionType == kSectionStrings && (flags & kSectionAlloc) != 0 &&
                 address == *stringAddress) {
        put(out, s + 16, newAddress + stringsAt, 8);
        put(out, s + 24, newOffset + stringsAt, 8);
        put(out, s + 32, newStringSize, 8);
      } else if (edit.interpreter && sectionType == kSectionData && (flags & kSectionAlloc) != 0 &&
                 address == oldInterpreterAddress) {
        put(out, s + 16, newAddress + interpreterAt, 8);
        put(out, s + 24, newOffset + interpreterAt, 8);
        put(out, s + 32, edit.interpreterCapacity, 8);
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
    put(out, at, tag, 8);
    put(out, at + 8, value, 8);
    at += kDynamicEntryBytes;
  };
  for (const auto& [tag, value] : entries) {
    if (tag == kTagStringTable) {
      entry(tag, newAddress + stringsAt);
    } else if (tag == kTagStringTableSize) {
      entry(tag, newStringSize);
    } else if (tag == kTagRunPath) {
      entry(tag, *stringSize);
    } else {
      entry(tag, value);
    }
  }
  if (!hasRunPath) entry(kTagRunPath, *stringSize);
  entry(kTagNull, 0);

  // The string table.
  std::copy_n(file.begin() + static_cast<ptrdiff_t>(*stringOffset), *stringSize,
              out.begin() + static_cast<ptrdiff_t>(newOffset + stringsAt));
  std::copy(runPath.begin(), runPath.end(),
            out.begin() + static_cast<ptrdiff_t>(newOffset + stringsAt + *stringSize));

  edited.bytes = std::move(out);
  return edited;
}

}  // namespace morvex::pack
