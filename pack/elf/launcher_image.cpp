#include "pack/elf/launcher_image.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "pack/elf/elf_section.h"
#include "payload/layout.h"

extern "C" {
extern const uint8_t morvexEmbeddedImage[];
extern const uint8_t morvexEmbeddedImageEnd[];
extern const uint8_t morvexEmbeddedImageAarch64[];
extern const uint8_t morvexEmbeddedImageAarch64End[];
}

namespace morvex::pack {

namespace {

constexpr size_t kEhdrSize = 64;
constexpr size_t kPhdrSize = 56;
constexpr size_t kShdrSize = 64;
constexpr uint16_t kTypeExec = 2;
constexpr uint16_t kTypeDyn = 3;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtNobits = 8;
constexpr uint64_t kShfAlloc = 2;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool has(uint64_t offset, uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  uint64_t le(uint64_t offset, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes_[offset + i]} << (8 * i);
    return value;
  }

 private:
  std::span<const uint8_t> bytes_;
};

struct Section {
  uint64_t headerOffset;
  uint32_t name;
  uint32_t type;
  uint64_t flags;
  uint64_t address;
  uint64_t offset;
  uint64_t size;
  uint64_t alignment;
};

Error notAnImage(const std::string& why) { return makeError("", "not a launcher image: " + why); }

}  // namespace

Expected<LauncherImage> parseLauncherImage(std::span<const uint8_t> bytes) {
  const Reader r(bytes);
  if (bytes.size() < kEhdrSize || std::memcmp(bytes.data(),
                                              "\x7f"
                                              "ELF",
                                              4) != 0) {
    return notAnImage("not an ELF file");
  }
  if (bytes[4] != 2 || bytes[5] != 1) return notAnImage("not a 64-bit little-endian ELF file");
  const auto machine = machineOfElf(static_cast<uint16_t>(r.le(18, 2)));
  if (!machine) return notAnImage("not an ELF file for x86-64 or aarch64");
  const uint64_t type = r.le(16, 2);
  if (type != kTypeExec && type != kTypeDyn) return notAnImage("not an executable");
  const uint64_t phoff = r.le(32, 8);
  const uint64_t shoff = r.le(40, 8);
  const uint64_t phnum = r.le(56, 2);
  const uint64_t shnum = r.le(60, 2);
  const uint64_t shstrndx = r.le(62, 2);
  if (r.le(54, 2) != kPhdrSize || r.le(58, 2) != kShdrSize) {
    return notAnImage("unexpected header entry sizes");
  }
  if (phnum == 0 || !r.has(phoff, phnum * kPhdrSize)) {
    return notAnImage("program headers missing or past the end of the file");
  }
  if (shnum == 0 || shstrndx >= shnum || !r.has(shoff, shnum * kShdrSize)) {
    return notAnImage("section headers missing or past the end of the file");
  }

  std::vector<Section> sections;
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t h = shoff + i * kShdrSize;
    Section s{h,
              static_cast<uint32_t>(r.le(h, 4)),
              static_cast<uint32_t>(r.le(h + 4, 4)),
              r.le(h + 8, 8),
              r.le(h + 16, 8),
              r.le(h + 24, 8),
              r.le(h + 32, 8),
              r.le(h + 48, 8)};
    if (s.type != kShtNobits && i != 0 && !r.has(s.offset, s.size)) {
      return notAnImage("a section runs past the end of the file");
    }
    sections.push_back(s);
  }
  const Section& nameTable = sections[shstrndx];
  const auto names = bytes.subspan(nameTable.offset, nameTable.size);
  const Section* record = nullptr;
  const Section* payload = nullptr;
  const Section* note = nullptr;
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

  if (record->type == kShtNobits || !(record->flags & kShfAlloc) || record->size < 16) {
    return notAnImage(MORVEX_RECORD_SECTION " is not loaded data");
  }
  if (std::memcmp(bytes.data() + record->offset, MORVEX_RECORD_MAGIC, 8) != 0) {
    return notAnImage(MORVEX_RECORD_SECTION " does not start with the record magic");
  }
  const uint64_t version = r.le(record->offset + MORVEX_RECORD_OFFSET_VERSION, 4);
  if (version != kLayoutVersion) {
    return makeError("", "launcher image of layout version " + std::to_string(version) +
                             "; this packer writes version " + std::to_string(kLayoutVersion));
  }
  if (record->size != sizeof(LayoutRecord) ||
      r.le(record->offset + MORVEX_RECORD_OFFSET_RECORD_SIZE, 4) != sizeof(LayoutRecord)) {
    return notAnImage("record of the wrong size");
  }
  if (r.le(record->offset + MORVEX_RECORD_OFFSET_PACKED, 4) != 0) {
    return notAnImage("already packed (a one file, not the image it was made from)");
  }

  if (payload->type == kShtNobits || !(payload->flags & kShfAlloc)) {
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
  image.tailOffset = payload->offset + payload->size;

  // The payload's segment must be the last one loaded, hold the section
  // alone, and nothing else loaded may lie at or after it.
  bool found = false;
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t h = phoff + i * kPhdrSize;
    const uint64_t offset = r.le(h + 8, 8);
    const uint64_t address = r.le(h + 16, 8);
    const uint64_t fileSize = r.le(h + 32, 8);
    const uint64_t memorySize = r.le(h + 40, 8);
    const bool load = r.le(h, 4) == kPtLoad;
    if (load && offset == payload->offset && address == payload->address) {
      if (fileSize != payload->size || memorySize != payload->size) {
        return notAnImage("the payload segment holds more than the payload section");
      }
      image.payloadHeaderOffset = h;
      found = true;
      continue;
    }
    if (fileSize != 0 && offset + fileSize > payload->offset) {
      return notAnImage("a segment overlaps or follows the payload");
    }
    if (load && address + memorySize > payload->address) {
      return notAnImage("a loaded segment lies after the payload");
    }
  }
  if (!found) return notAnImage(MORVEX_PAYLOAD_SECTION " is not a segment of its own");
  if (shoff < image.tailOffset || phoff + phnum * kPhdrSize > payload->offset) {
    return notAnImage("headers lie inside the payload's place");
  }
  for (const Section& s : sections) {
    if (&s == payload || s.type == kShtNobits || s.size == 0) continue;
    if (s.offset + s.size <= payload->offset) continue;
    if (s.offset < image.tailOffset || (s.flags & kShfAlloc)) {
      return notAnImage("a section other than the payload follows it");
    }
    image.tailSectionHeaders.push_back(s.headerOffset);
    if (s.alignment > image.tailAlignment) image.tailAlignment = s.alignment;
  }
  if (image.tailAlignment < 8) image.tailAlignment = 8;
  if (image.tailAlignment > 4096 || (image.tailAlignment & (image.tailAlignment - 1)) != 0) {
    return notAnImage("unexpected section alignment");
  }

  if (note->offset + note->size > payload->offset) return notAnImage("misplaced build id note");
  const auto descriptor =
      gnuBuildIdDescriptor(bytes.subspan(note->offset, note->size), kBuildIdSize);
  if (!descriptor) return notAnImage("no 16-byte GNU build id note");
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
    if (machineOfElfHeader(image) == machine) return image;
  }
  return {};
}

}  // namespace morvex::pack
