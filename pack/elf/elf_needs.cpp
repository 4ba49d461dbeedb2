/*
 * Reads from a 64-bit little-endian ELF file, through an ElfSource, what it needs to run: its
 * program interpreter, the DT_NEEDED library names, soname, rpath and runpath, whether
 * DF_1_NODEFLIB is set, and the GLIBC_ version that compares greatest. NeedsReader::read checks
 * the file header, then readProgramHeaders collects the PT_LOAD segments into loads_ and keeps the
 * first PT_DYNAMIC and PT_INTERP. readDynamic then gathers the tags, and locateStrings turns
 * DT_STRTAB's address into a file offset through loads_; stringAt and readVersionNeeds depend on
 * both, so that order is required. A file of another class, byte order or machine yields needs
 * with only foreignMachine set, not an error. FileElfSource answers reads from cached windows,
 * refilling the least recently used one with pread.
 */
#include "pack/elf/elf_needs.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pack/elf/elf_format.h"
#include "payload/little_endian.h"

namespace morvex::pack {

namespace {

// Most names are short: a first small read finds their end inside the
// window a neighbouring name already brought in.
constexpr size_t kFirstStringRead = 256;

// Reads `width` bytes at `at` as little-endian, with no bounds check; callers must already have
// the bytes in the span.
uint64_t little(std::span<const uint8_t> bytes, size_t at, size_t width) {
  return readLittleEndian(bytes.data() + at, width);
}

// Big-endian counterpart of little, used only for the machine field of big-endian files. For
// example, bytes 0x00 0xb7 give 0xb7.
uint64_t big(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

// Builds the digits from the lowest nibble up, each one inserted at the front. The do-while makes
// 0 give "0x0", and 0x401000 gives "0x401000".
std::string hex(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return "0x" + out;
}

// An error with an empty subject, carrying only the reason.
Error damaged(std::string reason) { return makeError("", std::move(reason)); }

// A file for the one file's own machine is foreign only by its class or
// byte order.
std::string foreignMachineName(uint8_t elfClass, unsigned machine, Machine expected) {
  // The caller comes here when class, byte order or machine differ. If the machine matches, the
  // difference must be class or byte order. A 32-bit file with the expected e_machine is named as
  // x32 or ILP32.
  if (machine != elfMachineOf(expected)) return elfMachineName(machine);
  if (expected == Machine::kX86_64) {
    return elfClass == elf::kClass32 ? "x32 (32-bit x86-64)" : "big-endian x86-64";
  }
  return elfClass == elf::kClass32 ? "ILP32 (32-bit aarch64)" : "big-endian aarch64";
}

// The three program header fields the reader uses: where the bytes lie in the file, where they are
// mapped, and how many come from the file.
struct Segment {
  uint64_t offset;
  uint64_t address;
  uint64_t fileSize;
};

// Raw tag values from the dynamic section. DT_STRTAB and DT_VERNEED are addresses; soname, rpath,
// runpath and needed hold string table offsets. A repeated tag overwrites the earlier value,
// except DT_NEEDED, which accumulates in order.
struct DynamicTags {
  std::vector<uint64_t> needed;  // string table offsets of the DT_NEEDED names
  std::optional<uint64_t> stringTable;
  std::optional<uint64_t> stringTableSize;
  std::optional<uint64_t> versionNeeds;
  std::optional<uint64_t> versionNeedCount;
  std::optional<uint64_t> soname;
  std::optional<uint64_t> rpath;
  std::optional<uint64_t> runpath;
  uint64_t flags1 = 0;
};

class NeedsReader {
 public:
  NeedsReader(ElfSource& source, Machine machine) : source_(source), machine_(machine) {}

  Expected<ElfNeeds> read() {
    ElfNeeds needs;
    const uint64_t size = source_.size();
    // Asks for at most the header's size, so a shorter file gives a short span rather than a
    // failed read, and cutShort can report how many bytes there were.
    auto head = source_.read(0, static_cast<size_t>(std::min<uint64_t>(size, elf::kHeaderBytes)));
    if (!head) return head.error();
    const std::span<const uint8_t> h = *head;
    // The first 20 bytes (e_ident, e_type, e_machine) are enough to decide whether the file is
    // foreign, before the full 64-byte header is demanded.
    if (h.size() < elf::kMachineEnd) return cutShort(h.size());
    const uint8_t elfClass = h[4];
    const uint8_t encoding = h[5];
    if (elfClass != elf::kClass32 && elfClass != elf::kClass64) {
      return damaged("unknown ELF class " + std::to_string(elfClass));
    }
    if (encoding != elf::kLittleEndian && encoding != elf::kBigEndian) {
      return damaged("unknown ELF data encoding " + std::to_string(encoding));
    }
    // The machine is read in the file's own byte order, so a big-endian file's machine is still
    // named correctly.
    const auto machine =
        static_cast<unsigned>(encoding == elf::kLittleEndian ? little(h, 18, 2) : big(h, 18, 2));
    // A foreign file is a result, not an error: its needs carry only foreignMachine.
    if (elfClass != elf::kClass64 || encoding != elf::kLittleEndian ||
        machine != elfMachineOf(machine_)) {
      needs.foreignMachine = foreignMachineName(elfClass, machine, machine_);
      return needs;
    }
    if (h.size() < elf::kHeaderBytes) return cutShort(h.size());
    // Only what the loader maps has needs; an object file or a core dump
    // is never loaded as it is.
    const elf::FileHeader file = elf::readFileHeader(h);
    // Other file types return empty needs.
    if (file.type != elf::kTypeExecutable && file.type != elf::kTypeShared) return needs;
    const uint64_t tableOffset = file.programHeaderOffset;
    const uint64_t entrySize = file.programHeaderSize;
    const uint64_t count = file.programHeaderCount;

    std::optional<Segment> dynamic;
    std::optional<Segment> interpreter;
    // Besides finding the two segments, this fills loads_, which every later address lookup
    // through fileOffsetOf needs.
    if (auto s = readProgramHeaders(tableOffset, entrySize, count, dynamic, interpreter); !s) {
      return s.error();
    }
    if (interpreter) {
      auto path = readInterpreter(*interpreter);
      if (!path) return path.error();
      needs.interpreter = std::move(*path);
    }
    if (!dynamic) return needs;  // linked statically
    auto tags = readDynamic(*dynamic);
    if (!tags) return tags.error();
    needs.noDefaultLibraries = (tags->flags1 & elf::kFlag1NoDefaultLibraries) != 0;
    // With no tag that names a string, the string table is never located, so a file lacking
    // DT_STRTAB is not an error here.
    if (tags->needed.empty() && !tags->versionNeeds && !tags->soname && !tags->rpath &&
        !tags->runpath) {
      return needs;
    }
    if (auto s = locateStrings(*tags); !s) return s.error();
    // Pairs each optional tag with its output field, so the soname, rpath and runpath are read the
    // same way. Unlike library names, an empty string is accepted for them.
    const std::pair<const std::optional<uint64_t>*, std::optional<std::string>*> named[] = {
        {&tags->soname, &needs.soname}, {&tags->rpath, &needs.rpath}, {&tags->runpath, &needs.runpath}};
    for (const auto& [offset, text] : named) {
      if (!*offset) continue;
      auto value = stringAt(**offset, "run path or library name");
      if (!value) return value.error();
      *text = std::move(*value);
    }
    for (const uint64_t name : tags->needed) {
      auto library = stringAt(name, "library name");
      if (!library) return library.error();
      if (library->empty()) {
        return damaged("library name at offset " + std::to_string(name) +
                       " of the dynamic string table is empty");
      }
      needs.libraries.push_back(std::move(*library));
    }
    if (tags->versionNeeds) {
      if (auto s = readVersionNeeds(*tags, needs); !s) return s.error();
    }
    return needs;
  }

 private:
  static Error cutShort(size_t have) {
    return damaged("ELF header is cut short (" + std::to_string(have) + " of " +
                   std::to_string(elf::kHeaderBytes) + " bytes)");
  }

  // [offset, offset + length) within the file.
  bool inFile(uint64_t offset, uint64_t length) const {
    // Written as a subtraction so that offset + length cannot overflow. With size 100, offset 90
    // and length 20, 20 > 10 fails. A zero length at offset == size passes.
    return offset <= source_.size() && length <= source_.size() - offset;
  }

  Status readProgramHeaders(uint64_t tableOffset, uint64_t entrySize, uint64_t count,
                            std::optional<Segment>& dynamic, std::optional<Segment>& interpreter) {
    // Without program headers there is no interpreter and no dynamic section, so the needs stay
    // empty.
    if (count == 0) return success();
    if (entrySize != elf::kProgramHeaderBytes) {
      return damaged("program header entries are " + std::to_string(entrySize) + " bytes, not " +
                     std::to_string(elf::kProgramHeaderBytes));
    }
    // count < 2^16, so the product cannot overflow.
    if (!inFile(tableOffset, count * elf::kProgramHeaderBytes)) {
      return damaged("program header table (" + std::to_string(count) + " entries at offset " +
                     std::to_string(tableOffset) + ") runs past the end of the file");
    }
    for (uint64_t i = 0; i < count; ++i) {
      auto entry =
          source_.read(tableOffset + i * elf::kProgramHeaderBytes, elf::kProgramHeaderBytes);
      if (!entry) return entry.error();
      const elf::ProgramHeader header = elf::readProgramHeader(*entry);
      const uint32_t type = header.type;
      const Segment segment{header.offset, header.address, header.fileSize};
      // Every PT_LOAD is kept, in table order; for PT_DYNAMIC and PT_INTERP only the first counts.
      if (type == elf::kSegmentLoad) loads_.push_back(segment);
      if (type == elf::kSegmentDynamic && !dynamic) dynamic = segment;
      if (type == elf::kSegmentInterpreter && !interpreter) interpreter = segment;
    }
    return success();
  }

  // The path in PT_INTERP, NUL-terminated within the segment.
  Expected<std::string> readInterpreter(const Segment& segment) {
    // An interpreter that is empty, longer than kMaxElfStringBytes or outside the file is refused
    // before any read.
    if (segment.fileSize == 0 || segment.fileSize > kMaxElfStringBytes ||
        !inFile(segment.offset, segment.fileSize)) {
      return damaged("program interpreter (" + std::to_string(segment.fileSize) +
                     " bytes at offset " + std::to_string(segment.offset) +
                     ") is empty, too long or runs past the end of the file");
    }
    auto bytes = source_.read(segment.offset, static_cast<size_t>(segment.fileSize));
    if (!bytes) return bytes.error();
    // The path ends at the first NUL and any later bytes are ignored; "/lib/ld.so\0\0\0" gives
    // "/lib/ld.so".
    const void* nul = std::memchr(bytes->data(), 0, bytes->size());
    if (nul == nullptr) return damaged("program interpreter is not NUL-terminated");
    return std::string(reinterpret_cast<const char*>(bytes->data()),
                       static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes->data()));
  }

  Expected<DynamicTags> readDynamic(const Segment& dynamic) {
    // The dynamic section is read at PT_DYNAMIC's file offset, not through its address.
    if (!inFile(dynamic.offset, dynamic.fileSize)) {
      return damaged("dynamic section (" + std::to_string(dynamic.fileSize) + " bytes at offset " +
                     std::to_string(dynamic.offset) + ") runs past the end of the file");
    }
    // Rounds down, so a trailing partial entry is never read. Reaching the last whole entry
    // without DT_NULL is an error, and so is reaching kMaxDynamicEntries.
    const uint64_t entries = dynamic.fileSize / elf::kDynamicEntryBytes;
    DynamicTags tags;
    for (uint64_t i = 0;; ++i) {
      if (i == entries) return damaged("dynamic section has no end marker (DT_NULL)");
      if (i == kMaxDynamicEntries) {
        return damaged("dynamic section holds more than " + std::to_string(kMaxDynamicEntries) +
                       " entries");
      }
      auto entry =
          source_.read(dynamic.offset + i * elf::kDynamicEntryBytes, elf::kDynamicEntryBytes);
      if (!entry) return entry.error();
      const auto [tag, value] = elf::readDynamicEntry(*entry);
      if (tag == elf::kTagNull) return tags;
      if (tag == elf::kTagNeeded) tags.needed.push_back(value);
      if (tag == elf::kTagStringTable) tags.stringTable = value;
      if (tag == elf::kTagStringTableSize) tags.stringTableSize = value;
      if (tag == elf::kTagVersionNeeds) tags.versionNeeds = value;
      if (tag == elf::kTagVersionNeedCount) tags.versionNeedCount = value;
      if (tag == elf::kTagSoname) tags.soname = value;
      if (tag == elf::kTagRpath) tags.rpath = value;
      if (tag == elf::kTagRunpath) tags.runpath = value;
      if (tag == elf::kTagFlags1) tags.flags1 = value;
    }
  }

  // The file offset of `length` bytes at `address`, which must lie in the
  // file part of one loaded segment, as the loader maps them.
  Expected<uint64_t> fileOffsetOf(uint64_t address, uint64_t length, const std::string& what) {
    // The first loaded segment whose file part holds the whole range wins; bytes only in memory
    // past p_filesz are not accepted. For example, a segment at offset 0x1000, address 0x401000
    // and size 0x2000 maps address 0x402000 (length 0x100) to offset 0x2000.
    for (const Segment& segment : loads_) {
      if (address < segment.address) continue;
      const uint64_t into = address - segment.address;
      if (into > segment.fileSize || length > segment.fileSize - into) continue;
      uint64_t offset = 0;
      // The segment's own offset may be bogus, so the sum is checked for overflow and then against
      // the file.
      if (__builtin_add_overflow(segment.offset, into, &offset) || !inFile(offset, length)) {
        return damaged(what + " runs past the end of the file");
      }
      return offset;
    }
    return damaged(what + " (address " + hex(address) + ") lies in no loaded segment");
  }

  // Sets stringsOffset_ and stringsSize_, which stringAt reads; both tags must be present.
  Status locateStrings(const DynamicTags& tags) {
    if (!tags.stringTable) return damaged("dynamic section has no string table (DT_STRTAB)");
    if (!tags.stringTableSize) {
      return damaged("dynamic section gives no string table size (DT_STRSZ)");
    }
    auto offset =
        fileOffsetOf(*tags.stringTable, *tags.stringTableSize,
                     "dynamic string table of " + std::to_string(*tags.stringTableSize) + " bytes");
    if (!offset) return offset.error();
    stringsOffset_ = *offset;
    stringsSize_ = *tags.stringTableSize;
    return success();
  }

  // The NUL-terminated string at `index` of the dynamic string table.
  Expected<std::string> stringAt(uint64_t index, const std::string& what) {
    // Reads in at most two tries: first up to 256 bytes, then up to kMaxElfStringBytes + 1, each
    // clipped to what remains of the table. For example, index 10 of a 1000-byte table reads 256
    // bytes and, if none is NUL, then 990. No NUL when the read already reached the table's end
    // means the string runs past it; no NUL after the larger read means it is too long.
    if (index >= stringsSize_) {
      return damaged(what + " at offset " + std::to_string(index) +
                     " is outside the dynamic string table (" + std::to_string(stringsSize_) +
                     " bytes)");
    }
    const uint64_t left = stringsSize_ - index;
    for (const uint64_t limit : {uint64_t{kFirstStringRead}, kMaxElfStringBytes + 1}) {
      const auto length = static_cast<size_t>(std::min(left, limit));
      auto bytes = source_.read(stringsOffset_ + index, length);
      if (!bytes) return bytes.error();
      if (const void* nul = std::memchr(bytes->data(), 0, bytes->size())) {
        return std::string(reinterpret_cast<const char*>(bytes->data()),
                           static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes->data()));
      }
      if (length == left) {
        return damaged(what + " at offset " + std::to_string(index) +
                       " runs past the end of the dynamic string table");
      }
    }
    return damaged(what + " at offset " + std::to_string(index) + " is longer than " +
                   std::to_string(kMaxElfStringBytes) + " bytes");
  }

  // One 16-byte version record at a file offset, checked against the file first.
  Expected<std::span<const uint8_t>> record(uint64_t offset, const char* what) {
    if (!inFile(offset, elf::kVersionRecordBytes)) {
      return damaged(std::string(what) + " at offset " + std::to_string(offset) +
                     " runs past the end of the file");
    }
    return source_.read(offset, elf::kVersionRecordBytes);
  }

  // Walks the version-need records (Elf64_Verneed, one per library) and
  // the versions each needs (Elf64_Vernaux), as the loader does: each
  // record gives the distance to the next, 0 ending the chain.
  Status readVersionNeeds(const DynamicTags& tags, ElfNeeds& needs) {
    // A declared count above kMaxVersionFiles is refused outright, not truncated.
    if (tags.versionNeedCount && *tags.versionNeedCount > kMaxVersionFiles) {
      return damaged("dynamic section claims " + std::to_string(*tags.versionNeedCount) +
                     " version-need records; at most " + std::to_string(kMaxVersionFiles) +
                     " are read");
    }
    // Without DT_VERNEEDNUM, the walk goes up to kMaxVersionFiles records and must find a next of
    // 0 within them.
    const uint64_t files = tags.versionNeedCount.value_or(kMaxVersionFiles);
    auto at = fileOffsetOf(*tags.versionNeeds, elf::kVersionRecordBytes, "version needs");
    if (!at) return at.error();
    uint64_t offset = *at;
    uint64_t versionsSeen = 0;
    for (uint64_t file = 0; file < files; ++file) {
      auto entry = record(offset, "version-need record");
      if (!entry) return entry.error();
      // Elf64_Verneed: version@0 cnt@2 file@4 aux@8 next@12.
      const auto version = static_cast<uint16_t>(little(*entry, 0, 2));
      const uint64_t count = little(*entry, 2, 2);
      const uint64_t aux = little(*entry, 8, 4);
      const uint64_t next = little(*entry, 12, 4);
      // Only record version 1 is understood; any other layout is refused.
      if (version != elf::kVersionNeedCurrent) {
        return damaged("version-need record at offset " + std::to_string(offset) + " has version " +
                       std::to_string(version) + ", not 1");
      }
      uint64_t auxAt = offset + aux;  // both below 2^64 - 2^32: no overflow
      for (uint64_t i = 0; i < count; ++i) {
        // Counts version entries across all records, so that many small records cannot exceed the
        // cap together.
        if (++versionsSeen > kMaxVersionNeeds) {
          return damaged("more than " + std::to_string(kMaxVersionNeeds) + " version needs");
        }
        auto needed = record(auxAt, "version-need entry");
        if (!needed) return needed.error();
        // Elf64_Vernaux: hash@0 flags@4 other@6 name@8 next@12.
        const uint64_t name = little(*needed, 8, 4);
        const uint64_t auxNext = little(*needed, 12, 4);
        auto text = stringAt(name, "version name");
        if (!text) return text.error();
        // Names that are not GLIBC_ are skipped; of the rest, the one that compares greatest is
        // kept.
        if (auto glibc = glibcVersionOf(*text); glibc && (!needs.glibc || *needs.glibc < *glibc)) {
          needs.glibc = std::move(*glibc);
        }
        // A next of 0 ends the entries even if vn_cnt claims more.
        if (auxNext == 0) break;
        auxAt += auxNext;
      }
      // A next of 0 ends the walk even if fewer records than DT_VERNEEDNUM have been read.
      if (next == 0) return success();
      offset += next;
    }
    // Reading all DT_VERNEEDNUM records without a 0 next is accepted; only the uncounted walk must
    // end by itself.
    if (!tags.versionNeedCount) {
      return damaged("version-need records have no end within " + std::to_string(kMaxVersionFiles));
    }
    return success();
  }

  // The source must outlive the reader; loads_ and the strings fields are valid only after
  // readProgramHeaders and locateStrings have run.
  ElfSource& source_;
  Machine machine_;
  std::vector<Segment> loads_;
  uint64_t stringsOffset_ = 0;
  uint64_t stringsSize_ = 0;
};

}  // namespace

Expected<std::span<const uint8_t>> MemoryElfSource::read(uint64_t offset, size_t length) {
  // Bounds are checked by subtraction; the returned span points into bytes_.
  if (offset > bytes_.size() || length > bytes_.size() - offset) {
    return damaged("read past the end of the file");
  }
  return bytes_.subspan(static_cast<size_t>(offset), length);
}

// A read inside a cached window is served from it. Otherwise the window with the smaller lastUse
// (windows_[0] on a tie) is refilled. The returned span points into that window's vector and stays
// valid only until the window is refilled.
Expected<std::span<const uint8_t>> FileElfSource::read(uint64_t offset, size_t length) {
  if (offset > size_ || length > size_ - offset) return damaged("read past the end of the file");
  for (Window& window : windows_) {
    if (offset >= window.start && offset - window.start <= window.bytes.size() &&
        length <= window.bytes.size() - (offset - window.start)) {
      window.lastUse = ++uses_;
      return std::span<const uint8_t>(window.bytes)
          .subspan(static_cast<size_t>(offset - window.start), length);
    }
  }
  Window& window = windows_[0].lastUse <= windows_[1].lastUse ? windows_[0] : windows_[1];
  // Fetches at least `length` bytes, otherwise kWindowBytes clipped to the end of the file, so
  // later nearby reads hit the cache.
  const auto fetch = static_cast<size_t>(
      std::max<uint64_t>(length, std::min<uint64_t>(kWindowBytes, size_ - offset)));
  window.bytes.resize(fetch);
  window.start = offset;
  window.lastUse = ++uses_;
  size_t got = 0;
  // Loops because pread may return fewer bytes than asked, and retries on EINTR. A return of 0
  // means the file shrank since it was opened. The window is cleared so its half-filled bytes are
  // never served.
  while (got < fetch) {
    const ssize_t n =
        ::pread(fd_, window.bytes.data() + got, fetch - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      window.bytes.clear();
      if (n < 0) return systemError("", "cannot read", errno);
      return damaged("the file ends at " + std::to_string(offset + got) + " bytes, before the " +
                     std::to_string(size_) + " it had when it was opened");
    }
    got += static_cast<size_t>(n);
  }
  // Counts the reads actually made and the bytes fetched, leaving cache hits out.
  ++preads_;
  bytesFetched_ += fetch;
  return std::span<const uint8_t>(window.bytes).first(length);
}

Expected<ElfNeeds> readElfNeeds(ElfSource& source, Machine machine) {
  return NeedsReader(source, machine).read();
}

// "GLIBC_2.34" gives text "2.34" and parts {2, 34}, and "GLIBC_2.3.4" gives {2, 3, 4}.
// "GLIBC_PRIVATE", "GLIBC_2" (one part) and "GLIBC_2." (an empty part) give nothing.
std::optional<GlibcVersion> glibcVersionOf(std::string_view versionName) {
  constexpr std::string_view kPrefix = "GLIBC_";
  if (!versionName.starts_with(kPrefix)) return std::nullopt;
  GlibcVersion version;
  version.text = std::string(versionName.substr(kPrefix.size()));
  std::string_view rest = version.text;
  while (true) {
    // find returns npos when there is no dot; clamping it to the size makes the last part the
    // whole rest.
    const size_t dot = std::min(rest.find('.'), rest.size());
    const std::string_view part = rest.substr(0, dot);
    // Nine digits at most, so a part always fits 32 bits.
    if (part.empty() || part.size() > 9 ||
        part.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    uint32_t value = 0;
    for (const char digit : part) value = value * 10 + static_cast<uint32_t>(digit - '0');
    version.parts.push_back(value);
    if (dot == rest.size()) break;
    rest.remove_prefix(dot + 1);
  }
  if (version.parts.size() < 2) return std::nullopt;
  return version;
}

}  // namespace morvex::pack
