/*
 * Turns raw bytes (a one file that carries its payload in an ELF section, a bare payload, or a
 * compressed payload) into an InspectedPayload holding the entry index and the bytes it refers to,
 * and formats that index for `list` as text or JSON. inspectPayload decides the kind of input and
 * delegates to indexPayload, which decodes compressed input into a mapped scratch file before
 * parsing. The listing functions share impliedDirectories and totalsOf, so the text and JSON forms
 * count the same directories, files, links and bytes.
 */
#include "pack/payload/inspect.h"

#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <set>

#include "pack/elf/elf_section.h"
#include "pack/text/text_format.h"
#include "payload/format.h"
#include "payload/layout.h"

namespace morvex::pack {

namespace {

Expected<InspectedPayload> indexPayload(std::span<const uint8_t> bytes, bool inLauncher) {
  InspectedPayload inspected;
  inspected.inLauncher = inLauncher;
  inspected.bytes = bytes;
  // When compressed, `bytes` is swapped for the decoded mapping, so parsePayload and every later
  // user see only uncompressed bytes.
  if (looksCompressed(bytes)) {
    auto info = readCompressionHeader(bytes);
    if (!info) return info.error();
    // Decoded into a scratch file rather than memory: a tree of any size
    // then costs page cache, not the packer's heap.
    auto fd = createAnonymousFile();
    if (!fd) return fd.error();
    Status decoded = decompressPayload(bytes, *fd);
    Expected<MappedFile> mapped = decoded ? MappedFile::map(*fd, "the decoded payload")
                                          : Expected<MappedFile>(decoded.error());
    ::close(*fd);
    if (!mapped) return makeError("", mapped.error().reason);
    inspected.compression = *info;
    inspected.decoded = std::make_shared<const MappedFile>(std::move(*mapped));
    inspected.bytes = inspected.decoded->bytes();
  }
  auto index = parsePayload(inspected.bytes);
  if (!index) {
    // The "decoded payload: " prefix appears only for compressed input, so a reader can tell that
    // the parse error lies inside the decoded bytes.
    return makeError(
        "", std::string(inspected.compression ? "decoded payload: " : "") + index.error().reason);
  }
  inspected.index = std::move(*index);
  return inspected;
}

}  // namespace

Expected<InspectedPayload> inspectPayload(std::span<const uint8_t> bytes) {
  if (!looksLikeElf(bytes)) {
    // Non-ELF input must start with the payload magic or look compressed; anything else is
    // rejected before parsing.
    const bool payloadMagic = bytes.size() >= kPayloadMagicSize &&
                              std::memcmp(bytes.data(), kPayloadMagic, kPayloadMagicSize) == 0;
    // Neither kind of file this packer writes, so there is nothing more
    // precise to say of it than that.
    if (!payloadMagic && !looksCompressed(bytes)) {
      return makeError("", "not a one file or a payload file");
    }
    return indexPayload(bytes, false);
  }
  // The section result has three outcomes: an error, an empty optional (an ELF file without the
  // section), or the section's bytes.
  auto section = lookUpElfSection(bytes, MORVEX_PAYLOAD_SECTION, "payload");
  if (!section) {
    // A payload that is there but cut short is a one file's damage. An ELF
    // file whose section table can't be read may be either: a one file
    // cut short loses its table first, as the table comes last.
    if (section.error().reason.starts_with("damaged")) return section.error();
    return makeError("", "not a one file, or a damaged one (" + section.error().reason + ")");
  }
  // Any other program: nothing built by this packer.
  if (!*section) return makeError("", "not a one file (no payload)");
  auto inspected = indexPayload(**section, true);
  if (!inspected) return makeError("", "payload of the one file: " + inspected.error().reason);
  return inspected;
}

Expected<PayloadIndex> inspectBytes(std::span<const uint8_t> bytes) {
  auto inspected = inspectPayload(bytes);
  if (!inspected) return inspected.error();
  return std::move(inspected->index);
}

// Collects every proper prefix that ends before a '/', so "a/b/c" gives "a" and "a/b"; the set
// removes duplicates and returns them sorted.
std::vector<std::string> impliedDirectories(const std::vector<PayloadEntry>& entries) {
  std::set<std::string> dirs;
  for (const PayloadEntry& entry : entries) {
    for (size_t slash = entry.name.find('/'); slash != std::string::npos;
         slash = entry.name.find('/', slash + 1)) {
      // A slash at position 0 adds no empty directory name.
      if (slash > 0) dirs.insert(entry.name.substr(0, slash));
    }
  }
  return {dirs.begin(), dirs.end()};
}

namespace {

const char* kindOf(const PayloadEntry& entry) {
  if (entry.isLink()) return "link";
  return entry.isExecutable() ? "exec" : "file";
}

std::string plural(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

struct Totals {
  size_t files = 0;
  size_t links = 0;
  uint64_t bytes = 0;
};

// Link entries add to the link count only; their size does not go into the byte total.
Totals totalsOf(const std::vector<PayloadEntry>& entries) {
  Totals t;
  for (const PayloadEntry& entry : entries) {
    if (entry.isLink()) {
      ++t.links;
    } else {
      ++t.files;
      t.bytes += entry.size;  // the parser bounds each size by the data, so no overflow
    }
  }
  return t;
}

}  // namespace

// Rounds to the nearest hundredth in 128-bit arithmetic so large sizes cannot overflow: 1000 over
// 300 gives (100000 + 150) / 300 = 333, shown as "3.33"; 305 hundredths become "3.05" through the
// zero padding below.
std::string compressionRatio(uint64_t uncompressed, uint64_t compressed) {
  if (compressed == 0) return "0.00";
  const auto hundredths = static_cast<uint64_t>(
      (static_cast<unsigned __int128>(uncompressed) * 100 + compressed / 2) / compressed);
  const std::string cents = std::to_string(hundredths % 100);
  return std::to_string(hundredths / 100) + "." + (cents.size() < 2 ? "0" : "") + cents;
}

std::string formatListing(const PayloadIndex& index,
                          const std::optional<CompressionInfo>& compression) {
  const std::vector<std::string> dirs = impliedDirectories(index.entries);
  const Totals totals = totalsOf(index.entries);
  // Sizes are formatted first so that `width`, the longest size, can right-pad every size column
  // to line up.
  std::vector<std::string> sizes;
  size_t width = 0;
  for (const PayloadEntry& entry : index.entries) {
    sizes.push_back(entry.isLink() ? "" : humanSize(entry.size));
    width = std::max(width, sizes.back().size());
  }
  const auto row = [&](std::string& out, const char* kind, const std::string& size,
                       const std::string& rest) {
    out += kind;
    out += "  ";
    out += size;
    out.append(width - size.size(), ' ');
    out += "  ";
    out += rest;
    out += '\n';
  };
  std::string out;
  // Implied directories are listed first, in sorted order, and then entries in payload order.
  for (const std::string& dir : dirs) row(out, "dir ", "", escapeText(dir) + "/");
  for (size_t i = 0; i < index.entries.size(); ++i) {
    const PayloadEntry& entry = index.entries[i];
    std::string rest = escapeText(entry.name);
    if (entry.isLink()) rest += " -> " + escapeText(entry.linkTarget);
    row(out, kindOf(entry), sizes[i], rest);
  }
  out += "total " + humanSize(totals.bytes) + " (" + plural(totals.bytes, "byte", "bytes") +
         ") in " + plural(totals.files, "file", "files") + ", " +
         plural(totals.links, "link", "links") + ", " +
         plural(dirs.size(), "directory", "directories") + "\n";
  if (compression) {
    // The ratio compares against the whole uncompressed payload, index plus length field, not just
    // the file bytes in the totals.
    const uint64_t payloadBytes = index.length + kLengthFieldBytes;
    out += "compressed: zstd " +
           (compression->level != 0 ? "level " + std::to_string(compression->level)
                                    : std::string("level unknown")) +
           ", " + humanSize(compression->compressedSize) + " (" +
           plural(compression->compressedSize, "byte", "bytes") + ") for " +
           humanSize(payloadBytes) + " (" + plural(payloadBytes, "byte", "bytes") + "), ratio " +
           compressionRatio(payloadBytes, compression->compressedSize) +
           (compression->frameLog != 0
                ? ", in frames of " + humanSize(uint64_t{1} << compression->frameLog)
                : std::string(", in one frame")) +
           "\n";
  }
  return out;
}

std::string formatListingJson(const PayloadIndex& index,
                              const std::optional<CompressionInfo>& compression) {
  const std::vector<std::string> dirs = impliedDirectories(index.entries);
  const Totals totals = totalsOf(index.entries);
  std::string out = "{\n  \"entries\": [";
  for (size_t i = 0; i < index.entries.size(); ++i) {
    const PayloadEntry& entry = index.entries[i];
    out += i == 0 ? "\n" : ",\n";
    out += "    {\"kind\": ";
    // Executables are still "file" here; the executable flag shows only in "flags".
    out += entry.isLink() ? "\"link\"" : "\"file\"";
    out += ", \"flags\": " + std::to_string(entry.flags);
    out += ", \"size\": " + (entry.isLink() ? std::string("null") : std::to_string(entry.size));
    out += ", \"target\": " + (entry.isLink() ? jsonString(entry.linkTarget) : std::string("null"));
    out += ", \"name\": " + jsonString(entry.name) + "}";
  }
  // An empty list closes on the same line, giving "[]" rather than a bracket on its own line.
  out += index.entries.empty() ? "],\n" : "\n  ],\n";
  out += "  \"directories\": [";
  for (size_t i = 0; i < dirs.size(); ++i) out += (i == 0 ? "" : ", ") + jsonString(dirs[i]);
  out += "],\n";
  out += "  \"totals\": {\"entries\": " + std::to_string(index.entries.size()) +
         ", \"files\": " + std::to_string(totals.files) +
         ", \"links\": " + std::to_string(totals.links) +
         ", \"directories\": " + std::to_string(dirs.size()) +
         ", \"bytes\": " + std::to_string(totals.bytes) + "},\n";
  const uint64_t payloadBytes = index.length + kLengthFieldBytes;
  out += "  \"payload_bytes\": " + std::to_string(payloadBytes) + ",\n";
  out += "  \"compression\": ";
  if (!compression) {
    out += "null";
  } else {
    out += "{\"method\": \"zstd\", \"level\": " +
           (compression->level != 0 ? std::to_string(compression->level) : std::string("null")) +
           ", \"window_log\": " + std::to_string(compression->windowLog) +
           ", \"compressed_bytes\": " + std::to_string(compression->compressedSize) +
           ", \"ratio\": " + compressionRatio(payloadBytes, compression->compressedSize) +
           ", \"frame_bytes\": " +
           (compression->frameLog != 0 ? std::to_string(uint64_t{1} << compression->frameLog)
                                       : std::string("null")) +
           "}";
  }
  out += "\n}\n";
  return out;
}

}  // namespace morvex::pack
