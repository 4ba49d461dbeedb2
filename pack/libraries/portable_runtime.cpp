/*
 * Decides which C library a tree's programs start through, and builds and parses the table of
 * interpreter fields. checkTreeCLibrary maps each item that looks like ELF and reads its program
 * interpreter. It sorts each interpreter as glibc's, musl's or refused, then settles the tree's C
 * library from the first file of each kind and from whether any item is named libc.so.6.
 * interpreterTable writes the table little-endian, and readInterpreterTable reads the same layout
 * back, rejecting any bytes that are not exactly one table.
 */
#include "pack/libraries/portable_runtime.h"

#include <cstring>

#include "pack/elf/elf_needs.h"
#include "pack/elf/elf_section.h"
#include "pack/io/file_util.h"
#include "payload/format.h"
#include "payload/little_endian.h"

namespace morvex::pack {

namespace {

constexpr size_t kElfMagicBytes = 4;

std::string_view lastPart(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Only the last part is compared, so /lib64/ld-linux-x86-64.so.2, or that name in any other
// directory, counts as glibc's.
bool isGlibcLoader(std::string_view interpreter) { return lastPart(interpreter) == kCarriedLoaderName; }

bool isMuslLoader(std::string_view interpreter) {
  return lastPart(interpreter).starts_with("ld-musl-");
}

// Writes the low width bytes, least significant first: 0x0102 at width 2 gives 02 01, and higher
// bits are dropped.
void append(std::vector<uint8_t>& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

Expected<TreeCLibraryCheck> checkTreeCLibrary(const std::vector<PackItem>& items) {
  TreeCLibraryCheck check;
  std::optional<size_t> firstGlibc;
  std::optional<size_t> firstMusl;
  bool holdsLibc = false;
  for (size_t i = 0; i < items.size(); ++i) {
    const PackItem& item = items[i];
    // This is checked before the link and size tests, so a link named libc.so.6 also marks the
    // tree as holding its own C library.
    if (lastPart(item.name) == "libc.so.6") holdsLibc = true;
    if (item.isLink() || item.size < kElfMagicBytes) continue;
    auto mapped = MappedFile::open(item.sourcePath);
    // What can't be read the packing reports.
    if (!mapped || !looksLikeElf(mapped->bytes())) continue;
    MemoryElfSource source(mapped->bytes());
    auto needs = readElfNeeds(source);
    // Damaged ELF files, files for other machines and files with no interpreter are left out of
    // files.
    if (!needs || needs->foreignMachine || !needs->interpreter) continue;
    const std::string& interpreter = *needs->interpreter;
    if (isGlibcLoader(interpreter)) {
      if (!firstGlibc) firstGlibc = i;
    } else if (isMuslLoader(interpreter)) {
      if (!firstMusl) firstMusl = i;
    } else {
      // The first unknown interpreter refuses the tree at once, before later files are read.
      return makeError(item.sourcePath, "its program interpreter " + interpreter +
                                            " is neither glibc's nor musl's; --portable can't "
                                            "carry it");
    }
    check.files.push_back({i, interpreter});
  }
  // The mixed case is tested first, so a tree with both gets that message rather than the musl
  // one.
  if (firstMusl && firstGlibc) {
    return makeError(items[*firstMusl].sourcePath,
                     "needs musl's C library, and " + items[*firstGlibc].name +
                         " glibc's; a portable one file carries one C library");
  }
  if (firstMusl) {
    return makeError(items[*firstMusl].sourcePath,
                     "is linked against musl's C library; --portable carries glibc's, for "
                     "programs linked against it");
  }
  // musl is refused even when the tree holds libc.so.6, because those checks come first; holding
  // libc.so.6 gives kOwn and an empty files list, even with glibc programs. With neither kind,
  // library stays kNone.
  if (holdsLibc) {
    check.library = TreeCLibrary::kOwn;
    check.files.clear();
  } else if (firstGlibc) {
    check.library = TreeCLibrary::kGlibc;
  }
  return check;
}

std::vector<uint8_t> interpreterTable(const std::string& loaderPath,
                                      const std::vector<InterpreterField>& fields) {
  std::vector<uint8_t> out;
  // Reserves room on the assumption that each name is at most kMaxNameLength long.
  out.reserve(kInterpreterTableHeaderSize + loaderPath.size() +
              fields.size() * (kInterpreterRecordHeaderSize + kMaxNameLength));
  for (const unsigned char byte : kInterpreterTableMagic) out.push_back(byte);
  // Header fields, then each record's offset, capacity, name length and name, in the order and
  // widths readInterpreterTable reads them.
  append(out, kInterpreterTableVersion, 4);
  append(out, fields.size(), 4);
  append(out, loaderPath.size(), 2);
  out.insert(out.end(), loaderPath.begin(), loaderPath.end());
  for (const InterpreterField& field : fields) {
    append(out, field.offset, 8);
    append(out, field.capacity, 4);
    append(out, field.name.size(), 2);
    out.insert(out.end(), field.name.begin(), field.name.end());
  }
  return out;
}

std::optional<InterpreterTable> readInterpreterTable(std::span<const uint8_t> bytes) {
  // A buffer shorter than a header, another magic or another version gives nothing.
  if (bytes.size() < kInterpreterTableHeaderSize ||
      std::memcmp(bytes.data(), kInterpreterTableMagic, sizeof kInterpreterTableMagic) != 0 ||
      readLittleEndian32(bytes.data() + 8) != kInterpreterTableVersion) {
    return std::nullopt;
  }
  const uint32_t count = readLittleEndian32(bytes.data() + 12);
  const size_t loaderLength = readLittleEndian16(bytes.data() + 16);
  // The subtraction cannot wrap, because bytes holds at least a header; the path must be non-empty
  // and at most kMaxLoaderPathLength.
  if (loaderLength == 0 || loaderLength > kMaxLoaderPathLength ||
      loaderLength > bytes.size() - kInterpreterTableHeaderSize) {
    return std::nullopt;
  }
  InterpreterTable table;
  table.loaderPath.assign(reinterpret_cast<const char*>(bytes.data()) + kInterpreterTableHeaderSize,
                          loaderLength);
  size_t at = kInterpreterTableHeaderSize + loaderLength;
  for (uint32_t i = 0; i < count; ++i) {
    // at never passes bytes.size(), so the remaining count cannot wrap; a record header cut short
    // rejects the table.
    if (bytes.size() - at < kInterpreterRecordHeaderSize) return std::nullopt;
    InterpreterField field;
    field.offset = readLittleEndian64(bytes.data() + at);
    field.capacity = readLittleEndian32(bytes.data() + at + 8);
    const size_t nameLength = readLittleEndian16(bytes.data() + at + 12);
    at += kInterpreterRecordHeaderSize;
    if (nameLength == 0 || nameLength > kMaxNameLength || nameLength > bytes.size() - at) {
      return std::nullopt;
    }
    field.name.assign(reinterpret_cast<const char*>(bytes.data()) + at, nameLength);
    at += nameLength;
    table.fields.push_back(std::move(field));
  }
  // Bytes left after the last record reject the table, so only an exact table reads back.
  if (at != bytes.size()) return std::nullopt;
  return table;
}

}  // namespace morvex::pack
