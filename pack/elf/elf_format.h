// The parts of 64-bit little-endian ELF that the packer reads and writes,
// each with one name: the sizes of the headers and table entries, the
// values it tests, and the file, program and section headers as structs.
// Reading a header takes a span of at least its size; checking that the
// bytes are there is the caller's, who knows what to say when they are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "payload/little_endian.h"

namespace morvex::pack::elf {

inline constexpr uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
inline constexpr size_t kMagicBytes = sizeof kMagic;

inline constexpr size_t kHeaderBytes = 64;         // Elf64_Ehdr
inline constexpr size_t kMachineEnd = 20;          // e_ident, e_type and e_machine
inline constexpr size_t kProgramHeaderBytes = 56;  // Elf64_Phdr
inline constexpr size_t kSectionHeaderBytes = 64;  // Elf64_Shdr
inline constexpr size_t kDynamicEntryBytes = 16;   // Elf64_Dyn
inline constexpr size_t kVersionRecordBytes = 16;  // Elf64_Verneed and Elf64_Vernaux alike
inline constexpr size_t kNoteHeaderBytes = 12;     // Elf64_Nhdr

// e_ident[EI_CLASS] and e_ident[EI_DATA].
inline constexpr uint8_t kClass32 = 1;
inline constexpr uint8_t kClass64 = 2;
inline constexpr uint8_t kLittleEndian = 1;
inline constexpr uint8_t kBigEndian = 2;

// e_type.
inline constexpr uint16_t kTypeRelocatable = 1;  // ET_REL
inline constexpr uint16_t kTypeExecutable = 2;   // ET_EXEC
inline constexpr uint16_t kTypeShared = 3;  // ET_DYN: libraries and position-independent programs
inline constexpr uint16_t kTypeCore = 4;    // ET_CORE

// p_type and p_flags.
inline constexpr uint32_t kSegmentLoad = 1;            // PT_LOAD
inline constexpr uint32_t kSegmentDynamic = 2;         // PT_DYNAMIC
inline constexpr uint32_t kSegmentInterpreter = 3;     // PT_INTERP
inline constexpr uint32_t kSegmentProgramHeaders = 6;  // PT_PHDR
inline constexpr uint32_t kSegmentReadWrite = 6;       // PF_R | PF_W

// sh_type, sh_flags and the special section indexes.
inline constexpr uint32_t kSectionProgramBits = 1;        // SHT_PROGBITS
inline constexpr uint32_t kSectionStrings = 3;            // SHT_STRTAB
inline constexpr uint32_t kSectionDynamic = 6;            // SHT_DYNAMIC
inline constexpr uint32_t kSectionNoBits = 8;             // SHT_NOBITS: occupies no file space
inline constexpr uint64_t kSectionAlloc = 2;              // SHF_ALLOC
inline constexpr uint16_t kSectionIndexEscape = 0xffff;   // SHN_XINDEX
inline constexpr uint16_t kSectionReserveStart = 0xff00;  // SHN_LORESERVE

// d_tag, and the flag of DT_FLAGS_1 the packer reads.
inline constexpr uint64_t kTagNull = 0;
inline constexpr uint64_t kTagNeeded = 1;
inline constexpr uint64_t kTagStringTable = 5;
inline constexpr uint64_t kTagStringTableSize = 10;
inline constexpr uint64_t kTagSoname = 14;
inline constexpr uint64_t kTagRpath = 15;
inline constexpr uint64_t kTagRunpath = 29;
inline constexpr uint64_t kTagFlags1 = 0x6ffffffb;
inline constexpr uint64_t kTagVersionNeeds = 0x6ffffffe;
inline constexpr uint64_t kTagVersionNeedCount = 0x6fffffff;
inline constexpr uint64_t kFlag1NoDefaultLibraries = 0x800;  // DF_1_NODEFLIB
inline constexpr uint16_t kVersionNeedCurrent = 1;

// Notes.
inline constexpr uint32_t kNoteGnuBuildId = 3;    // NT_GNU_BUILD_ID
inline constexpr uint32_t kGnuName = 0x00554e47;  // "GNU\0"

// Where the fields a one file's packer rewrites sit in the file header.
inline constexpr size_t kProgramHeaderOffsetAt = 32;  // e_phoff
inline constexpr size_t kProgramHeaderCountAt = 56;   // e_phnum

inline bool hasMagic(std::span<const uint8_t> bytes) {
  return bytes.size() >= kMagicBytes && std::memcmp(bytes.data(), kMagic, kMagicBytes) == 0;
}

// Elf64_Ehdr, from its first kHeaderBytes bytes.
struct FileHeader {
  uint8_t elfClass = 0;  // e_ident[EI_CLASS]
  uint8_t encoding = 0;  // e_ident[EI_DATA]
  uint16_t type = 0;
  uint16_t machine = 0;
  uint64_t programHeaderOffset = 0;
  uint64_t sectionHeaderOffset = 0;
  uint16_t programHeaderSize = 0;
  uint16_t programHeaderCount = 0;
  uint16_t sectionHeaderSize = 0;
  uint16_t sectionHeaderCount = 0;
  uint16_t sectionNamesIndex = 0;
};

inline FileHeader readFileHeader(std::span<const uint8_t> bytes) {
  const uint8_t* b = bytes.data();
  return FileHeader{b[4],
                    b[5],
                    readLittleEndian16(b + 16),
                    readLittleEndian16(b + 18),
                    readLittleEndian64(b + 32),
                    readLittleEndian64(b + 40),
                    readLittleEndian16(b + 54),
                    readLittleEndian16(b + 56),
                    readLittleEndian16(b + 58),
                    readLittleEndian16(b + 60),
                    readLittleEndian16(b + 62)};
}

// Elf64_Phdr, from its kProgramHeaderBytes bytes.
struct ProgramHeader {
  uint32_t type = 0;
  uint32_t flags = 0;
  uint64_t offset = 0;
  uint64_t address = 0;  // p_vaddr
  uint64_t physicalAddress = 0;
  uint64_t fileSize = 0;
  uint64_t memorySize = 0;
  uint64_t alignment = 0;
};

inline ProgramHeader readProgramHeader(std::span<const uint8_t> entry) {
  const uint8_t* b = entry.data();
  return ProgramHeader{readLittleEndian32(b),      readLittleEndian32(b + 4),
                       readLittleEndian64(b + 8),  readLittleEndian64(b + 16),
                       readLittleEndian64(b + 24), readLittleEndian64(b + 32),
                       readLittleEndian64(b + 40), readLittleEndian64(b + 48)};
}

inline void writeProgramHeader(uint8_t* entry, const ProgramHeader& h) {
  writeLittleEndian(entry, h.type, 4);
  writeLittleEndian(entry + 4, h.flags, 4);
  writeLittleEndian(entry + 8, h.offset, 8);
  writeLittleEndian(entry + 16, h.address, 8);
  writeLittleEndian(entry + 24, h.physicalAddress, 8);
  writeLittleEndian(entry + 32, h.fileSize, 8);
  writeLittleEndian(entry + 40, h.memorySize, 8);
  writeLittleEndian(entry + 48, h.alignment, 8);
}

// Elf64_Shdr, from its kSectionHeaderBytes bytes.
struct SectionHeader {
  uint32_t name = 0;  // offset into the section-name table
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t address = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t alignment = 0;
  uint64_t entrySize = 0;
};

inline SectionHeader readSectionHeader(std::span<const uint8_t> entry) {
  const uint8_t* b = entry.data();
  return SectionHeader{readLittleEndian32(b),      readLittleEndian32(b + 4),
                       readLittleEndian64(b + 8),  readLittleEndian64(b + 16),
                       readLittleEndian64(b + 24), readLittleEndian64(b + 32),
                       readLittleEndian32(b + 40), readLittleEndian32(b + 44),
                       readLittleEndian64(b + 48), readLittleEndian64(b + 56)};
}

inline void writeSectionHeader(uint8_t* entry, const SectionHeader& h) {
  writeLittleEndian(entry, h.name, 4);
  writeLittleEndian(entry + 4, h.type, 4);
  writeLittleEndian(entry + 8, h.flags, 8);
  writeLittleEndian(entry + 16, h.address, 8);
  writeLittleEndian(entry + 24, h.offset, 8);
  writeLittleEndian(entry + 32, h.size, 8);
  writeLittleEndian(entry + 40, h.link, 4);
  writeLittleEndian(entry + 44, h.info, 4);
  writeLittleEndian(entry + 48, h.alignment, 8);
  writeLittleEndian(entry + 56, h.entrySize, 8);
}

// Elf64_Dyn, from its kDynamicEntryBytes bytes.
struct DynamicEntry {
  uint64_t tag = 0;
  uint64_t value = 0;
};

inline DynamicEntry readDynamicEntry(std::span<const uint8_t> entry) {
  return DynamicEntry{readLittleEndian64(entry.data()), readLittleEndian64(entry.data() + 8)};
}

inline void writeDynamicEntry(uint8_t* entry, const DynamicEntry& e) {
  writeLittleEndian(entry, e.tag, 8);
  writeLittleEndian(entry + 8, e.value, 8);
}

}  // namespace morvex::pack::elf
