#include "pack/onefile/build_id.h"

#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <xxhash.h>
#if defined(__x86_64__)
// The library picks the widest vector code the processor has (SSE2, AVX2,
// AVX-512) at run time for these calls; elsewhere its one build (NEON on
// aarch64) is what there is.
#include <xxh_x86dispatch.h>
#endif

#include "pack/elf/elf_section.h"

namespace morvex::pack {

namespace {

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Feeds [from, to) of the mapping at `base` to the hasher a window at a
// time, with the parts inside `holes` (sorted by offset) read as zeros.
void hashMapped(BuildIdHasher& hasher, const uint8_t* base, uint64_t from, uint64_t to,
                const std::vector<ByteRange>& holes, size_t window) {
  auto* pages = const_cast<uint8_t*>(base);
  for (uint64_t start = from; start < to;) {
    // Windows end on page boundaries of the mapping, which starts on one,
    // so each madvise below covers whole pages.
    const uint64_t end = std::min<uint64_t>(to, (start / window + 1) * window);
#ifdef MADV_POPULATE_READ
    // One call to fault the window in, rather than a fault every few pages;
    // kernels without it leave that to the faults.
    ::madvise(pages + start / pageSize() * pageSize(), end - start / pageSize() * pageSize(),
              MADV_POPULATE_READ);
#endif
    for (uint64_t at = start; at < end;) {
      uint64_t stop = end;
      bool zero = false;
      for (const ByteRange& hole : holes) {
        if (hole.offset + hole.size <= at) continue;
        if (hole.offset <= at) {
          zero = true;
          stop = std::min(stop, hole.offset + hole.size);
        } else {
          stop = std::min(stop, hole.offset);
        }
        break;
      }
      if (zero) {
        hasher.addZeros(stop - at);
      } else {
        hasher.add(std::span<const uint8_t>(base + at, stop - at));
      }
      at = stop;
    }
    // The pages are clean copies of the file: dropping them costs nothing
    // and keeps the resident size at one window whatever the file's size.
    const uint64_t dropFrom = start / pageSize() * pageSize();
    ::madvise(pages + dropFrom, end - dropFrom, MADV_DONTNEED);
    start = end;
  }
}

}  // namespace

std::string hexOf(const BuildId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : id) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

BuildIdHasher::BuildIdHasher() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(state_);
}

BuildIdHasher::~BuildIdHasher() { XXH3_freeState(state_); }

void BuildIdHasher::add(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  XXH3_128bits_update(state_, bytes.data(), bytes.size());
}

void BuildIdHasher::addZeros(uint64_t count) {
  static constexpr uint8_t kZeros[4096] = {};
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof kZeros));
    add(std::span<const uint8_t>(kZeros, n));
    count -= n;
  }
}

BuildId BuildIdHasher::digest() const {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_));
  BuildId id;
  static_assert(sizeof canonical.digest == std::tuple_size_v<BuildId>);
  std::memcpy(id.data(), canonical.digest, id.size());
  return id;
}

namespace {

BuildId buildIdOfBytes(std::span<const uint8_t> bytes, uint64_t payloadOffset,
                       std::span<const ByteRange> excluded, size_t window) {
  std::vector<ByteRange> holes(excluded.begin(), excluded.end());
  std::sort(holes.begin(), holes.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  window = std::max(pageSize(), window / pageSize() * pageSize());
  payloadOffset = std::min<uint64_t>(payloadOffset, bytes.size());
  BuildIdHasher hasher;
  hashMapped(hasher, bytes.data(), payloadOffset, bytes.size(), holes, window);
  hashMapped(hasher, bytes.data(), 0, payloadOffset, holes, window);
  return hasher.digest();
}

}  // namespace

BuildId buildIdOf(const MappedFile& file, uint64_t payloadOffset,
                  std::span<const ByteRange> excluded, size_t window) {
  return buildIdOfBytes(file.bytes(), payloadOffset, excluded, window);
}

Expected<BuildIdPlaces> buildIdPlacesOf(std::span<const uint8_t> oneFile) {
  // Said as what the one file lacks, not by the names of its sections.
  auto notes = lookUpElfSection(oneFile, MORVEX_BUILD_ID_SECTION);
  if (!notes) return notes.error();
  if (!*notes) return makeError("", "damaged: it has no build id");
  const auto descriptor = gnuBuildIdDescriptor(**notes, kBuildIdSize);
  if (!descriptor) return makeError("", "damaged: no 16-byte GNU build id note");
  auto record = lookUpElfSection(oneFile, MORVEX_RECORD_SECTION);
  if (!record) return record.error();
  if (!*record) return makeError("", "damaged: it has no launcher settings");
  // A one file of layout 1 has the shorter record, with its id in the same
  // place.
  if ((*record)->size() != sizeof(LayoutRecord) &&
      (*record)->size() != MORVEX_RECORD_SIZE_WITHOUT_ENVIRONMENT) {
    return makeError("", "damaged: its launcher settings are not of this packer's layout");
  }
  auto payload = findElfSection(oneFile, MORVEX_PAYLOAD_SECTION);
  if (!payload) return payload.error();
  const auto offsetOf = [&](std::span<const uint8_t> part) {
    return static_cast<uint64_t>(part.data() - oneFile.data());
  };
  BuildIdPlaces places;
  places.note = {offsetOf(**notes) + *descriptor, kBuildIdSize};
  places.record = {offsetOf(**record) + MORVEX_RECORD_OFFSET_BUILD_ID, kBuildIdSize};
  places.payloadOffset = offsetOf(*payload);
  return places;
}

Status checkBuildId(const MappedFile& file, std::optional<uint64_t> size) {
  std::span<const uint8_t> bytes = file.bytes();
  if (size) bytes = bytes.first(static_cast<size_t>(std::min<uint64_t>(*size, bytes.size())));
  // Not a one file: a payload file, or an ELF file without a payload.
  if (!looksLikeElf(bytes) || !findElfSection(bytes, MORVEX_PAYLOAD_SECTION)) return success();
  auto places = buildIdPlacesOf(bytes);
  if (!places) return places.error();
  const auto zero = [&](const ByteRange& place) {
    return std::all_of(bytes.begin() + static_cast<ptrdiff_t>(place.offset),
                       bytes.begin() + static_cast<ptrdiff_t>(place.offset + place.size),
                       [](uint8_t b) { return b == 0; });
  };
  // A launcher image as built, never packed: no id yet, and no payload for
  // the checks after this one to accept. A single changed byte of a one
  // file can't make it look like this: it would take both an id of zeros
  // and a record marked unpacked.
  const uint64_t packedAt =
      places->record.offset - MORVEX_RECORD_OFFSET_BUILD_ID + MORVEX_RECORD_OFFSET_PACKED;
  if (zero(places->note) && zero({packedAt, 4})) return success();

  const ByteRange excluded[] = {places->note, places->record};
  const BuildId id = buildIdOfBytes(bytes, places->payloadOffset, excluded, kBuildIdWindow);
  for (const ByteRange& place : excluded) {
    if (std::memcmp(bytes.data() + place.offset, id.data(), id.size()) != 0) {
      return makeError("", "damaged: the build id doesn't match the contents");
    }
  }
  return success();
}

}  // namespace morvex::pack
