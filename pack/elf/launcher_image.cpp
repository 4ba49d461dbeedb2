/*
 * Checks that an ELF file is a launcher image of this packer's layout and records where its parts
 * lie, and picks the embedded image for a machine. parseLauncherImage checks the file header,
 * reads every section header together with its own offset, and finds the record, payload and build
 * id sections by name. It then checks the record's magic, layout version, size and packed flag,
 * and walks the program headers to require that the payload is a loaded segment of its own, after
 * all other segments. Next it collects the unloaded sections in the tail that follow the payload,
 * whose headers must move when the payload grows, and locates the build id descriptor. The result
 * holds offsets into the caller's bytes.
 */
#include "pack/elf/launcher_image.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "pack/elf/elf_format.h"
#include "pack/elf/elf_section.h"
#include "payload/layout.h"
#include "payload/little_endian.h"

extern "C" {
// Each image lies between its start and End symbols; its length is their difference.
extern const uint8_t morvexEmbeddedImage[];
extern const uint8_t morvexEmbeddedImageEnd[];
extern const uint8_t morvexEmbeddedImageAarch64[];
extern const uint8_t morvexEmbeddedImageAarch64End[];
}

namespace morvex::pack {

namespace {

// [offset, offset + size) within `bytes`.
bool inBytes(std::span<const uint8_t> bytes, uint64_t offset, uint64_t size) {
  return offset <= bytes.size() && size <= bytes.size() - offset;
}

// A section header with where it sits in the file.
struct Section : elf::SectionHeader {
  // Kept so that LauncherImage can report where particular section headers lie in the file.
  uint64_t headerOffset = 0;
};

Error notAnImage(const std::string& why) { return makeError("", "not a launcher image: " + why); }

}  // namespace

Expected<LauncherImage> parseLauncherImage(std::span<const uint8_t> bytes) {
  if (bytes.size() < elf::kHeaderBytes || !elf::hasMagic(bytes)) {
    return notAnImage("not an ELF file");
  }
  const elf::FileHeader file = elf::readFileHeader(bytes);
  if (file.elfClass != elf::kClass64 || file.encoding != elf::kLittleEndian) {
    return notAnImage("not a 64-bit little-endian ELF file");
  }
  // An empty result here is reported as neither x86-64 nor aarch64.
  const auto machine = machineOfElf(file.machine);
  if (!machine) return notAnImage("not an ELF file for x86-64 or aarch64");
  // Both fixed-address executables and position-independent ones are accepted.
  if (file.type != elf::kTypeExecutable && file.type != elf::kTypeShared) {
    return notAnImage("not an executable");
  }
  const uint64_t phoff = file.programHeaderOffset;
  const uint64_t shoff = file.sectionHeaderOffset;
  const uint64_t phnum = file.programHeaderCount;
  const uint64_t shnum = file.sectionHeaderCount;
  const uint64_t shstrndx = file.sectionNamesIndex;
  // Exact entry sizes are required, because the headers are then read at fixed strides of these
  // sizes.
  if (file.programHeaderSize != elf::kProgramHeaderBytes ||
      file.sectionHeaderSize != elf::kSectionHeaderBytes) {
    return notAnImage("unexpected header entry sizes");
  }
  if (phnum == 0 || !inBytes(bytes, phoff, phnum * elf::kProgramHeaderBytes)) {
    return notAnImage("program headers missing or past the end of the file");
  }
  if (shnum == 0 || shstrndx >= shnum || !inBytes(bytes, shoff, shnum * elf::kSectionHeaderBytes)) {
    return notAnImage("section headers missing or past the end of the file");
  }

  std::vector<Section> sections;
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t h = shoff + i * elf::kSectionHeaderBytes;
    Section s;
    static_cast<elf::SectionHeader&>(s) =
        elf::readSectionHeader(bytes.subspan(h, elf::kSectionHeaderBytes));
    s.headerOffset = h;
    // Section 0 is the null section and NOBITS sections have no file bytes, so neither is
    // range-checked.
    if (s.type != elf::kSectionNoBits && i != 0 && !inBytes(bytes, s.offset, s.size)) {
      return notAnImage("a section runs past the end of the file");
    }
    sections.push_back(s);
  }
  const Section& nameTable = sections[shstrndx];
  const auto names = bytes.subspan(nameTable.offset, nameTable.size);
  const Section* record = nullptr;
  const Section* payload = nullptr;
  const Section* note = nullptr;
  // When a name occurs twice, the later section wins, since each match overwrites the pointer.
  for (const Section& s : sections) {
    const auto name = sectionNameAt(names, s.name);
    if (!name) continue;
    if (*name == MORVEX_RECORD_SECTION) record = &s;
    if (*name == MORVEX_PAYLOAD_SECTION) payload = &s;
    if (*name == MORVEX_BUILD_ID_SECTION) note = &s;
  }
  if (record == nullptr) return notAnImage("no " MORVEX_RECORD_SECTION " section");
  if (payload == nullptr) return notAnImage("no " MORVEX_PAYLOAD_SECTION " section");
  if (note == nullptr) return notAnImage("no build id note");

  if (record->type == elf::kSectionNoBits || !(record->flags & elf::kSectionAlloc) ||
      record->size < 16) {
    return notAnImage(MORVEX_RECORD_SECTION " is not loaded data");
  }
  if (std::memcmp(bytes.data() + record->offset, MORVEX_RECORD_MAGIC, 8) != 0) {
    return notAnImage(MORVEX_RECORD_SECTION " does not start with the record magic");
  }
  const uint8_t* fields = bytes.data() + record->offset;
  const uint64_t version = readLittleEndian32(fields + MORVEX_RECORD_OFFSET_VERSION);
  // A record with a different layout version is a launcher image of another layout, so it gets its
  // own message.
  if (version != kLayoutVersion) {
    return makeError("", "launcher image of layout version " + std::to_string(version) +
                             "; this packer writes version " + std::to_string(kLayoutVersion));
  }
  // Both the section size and the record's own size field must equal sizeof(LayoutRecord).
  if (record->size != sizeof(LayoutRecord) ||
      readLittleEndian32(fields + MORVEX_RECORD_OFFSET_RECORD_SIZE) != sizeof(LayoutRecord)) {
    return notAnImage("record of the wrong size");
  }
  // A nonzero packed field marks an image that has already been packed.
  if (readLittleEndian32(fields + MORVEX_RECORD_OFFSET_PACKED) != 0) {
    return notAnImage("already packed (a one file, not the image it was made from)");
  }

  if (payload->type == elf::kSectionNoBits || !(payload->flags & elf::kSectionAlloc)) {
    return notAnImage(MORVEX_PAYLOAD_SECTION " is not loaded data");
  }
  LauncherImage image;
  image.bytes = bytes;
  image.machine = *machine;
  image.recordOffset = record->offset;
  image.recordAddress = record->address;
  image.payloadOffset = payload->offset;
  image.payloadAddress = payload->address;
  image.payloadSectionHeaderOffset = payload->headerOffset;
  // The tail begins where the payload's bytes end: a payload at offset 12288 of 256 bytes gives
  // 12544.
  image.tailOffset = payload->offset + payload->size;

  // The payload's segment must be the last one loaded, hold the section
  // alone, and nothing else loaded may lie at or after it.
  bool found = false;
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t h = phoff + i * elf::kProgramHeaderBytes;
    const elf::ProgramHeader segment =
        elf::readProgramHeader(bytes.subspan(h, elf::kProgramHeaderBytes));
    const uint64_t offset = segment.offset;
    const uint64_t address = segment.address;
    const uint64_t fileSize = segment.fileSize;
    const uint64_t memorySize = segment.memorySize;
    const bool load = segment.type == elf::kSegmentLoad;
    // The payload's segment is found by matching both offset and address; equal file and memory
    // sizes leave no zero-filled part after the section.
    if (load && offset == payload->offset && address == payload->address) {
      if (fileSize != payload->size || memorySize != payload->size) {
        return notAnImage("the payload segment holds more than the payload section");
      }
      image.payloadHeaderOffset = h;
      found = true;
      continue;
    }
    // This applies to every segment with file bytes, loaded or not: a segment at 12000 of 300
    // bytes ends at 12300, past a payload at 12288, and is refused.
    if (fileSize != 0 && offset + fileSize > payload->offset) {
      return notAnImage("a segment overlaps or follows the payload");
    }
    // Loaded segments must also end in memory at or before the payload's address, so the payload
    // is the last thing mapped.
    if (load && address + memorySize > payload->address) {
      return notAnImage("a loaded segment lies after the payload");
    }
  }
  if (!found) return notAnImage(MORVEX_PAYLOAD_SECTION " is not a segment of its own");
  // The section header table must lie in the tail and the program headers before the payload, so
  // that the payload can grow without overwriting either.
  if (shoff < image.tailOffset || phoff + phnum * elf::kProgramHeaderBytes > payload->offset) {
    return notAnImage("headers lie inside the payload's place");
  }
  // Sections wholly before the payload stay put; any other section with bytes must start in the
  // tail and not be loaded, and its header offset is kept so its sh_offset can be shifted.
  for (const Section& s : sections) {
    if (&s == payload || s.type == elf::kSectionNoBits || s.size == 0) continue;
    if (s.offset + s.size <= payload->offset) continue;
    if (s.offset < image.tailOffset || (s.flags & elf::kSectionAlloc)) {
      return notAnImage("a section other than the payload follows it");
    }
    image.tailSectionHeaders.push_back(s.headerOffset);
    if (s.alignment > image.tailAlignment) image.tailAlignment = s.alignment;
  }
  // The tail is aligned to at least 8, and at most 4096 as a power of two: 16 passes, while 24
  // fails because 24 & 23 is 16.
  if (image.tailAlignment < 8) image.tailAlignment = 8;
  if (image.tailAlignment > 4096 || (image.tailAlignment & (image.tailAlignment - 1)) != 0) {
    return notAnImage("unexpected section alignment");
  }

  // The note must end before the payload, so the build id does not move when the payload grows.
  if (note->offset + note->size > payload->offset) return notAnImage("misplaced build id note");
  const auto descriptor =
      gnuBuildIdDescriptor(bytes.subspan(note->offset, note->size), kBuildIdSize);
  if (!descriptor) return notAnImage("no 16-byte GNU build id note");
  // The descriptor's offset within the notes is turned into a file offset.
  image.buildIdOffset = note->offset + *descriptor;
  return image;
}

std::span<const uint8_t> embeddedLauncherImage(Machine machine) {
  // The host's image and the cross-built one: each is for the machine its
  // own header names.
  const std::span<const uint8_t> images[] = {
      {morvexEmbeddedImage, static_cast<size_t>(morvexEmbeddedImageEnd - morvexEmbeddedImage)},
      {morvexEmbeddedImageAarch64,
       static_cast<size_t>(morvexEmbeddedImageAarch64End - morvexEmbeddedImageAarch64)}};
  for (const auto& image : images) {
    // The first image whose own header names the machine is returned; an empty span means none
    // matched.
    if (machineOfElfHeader(image) == machine) return image;
  }
  return {};
}

}  // namespace morvex::pack
