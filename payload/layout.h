// Where a one file keeps what the packer adds to the launcher image, and how
// the launcher finds it. The image is a finished executable with two
// sections reserved for the packer:
//
//   .morvex_record   read-only data, a fixed-size record (below), placed by
//                    the linker among the image's other read-only data;
//   .morvex_payload  a read-only section that is the last allocated one and
//                    alone in the last loadable segment, page aligned, with
//                    a placeholder of kPayloadPlaceholderSize bytes.
//
// The packer writes the payload at that segment's file offset, sets the
// segment's and the section's sizes, fills the record, and moves what
// follows in the file (sections that are not loaded, the section header
// table) past the payload. No field here is 32 bits wide where it holds a
// size or an offset of the payload.
//
// This header serves the launcher (C++ without libstdc++), the packer and
// the image's assembly, which sees only the macros.
#pragma once

// The record's byte layout. Offsets are from the record's first byte; all
// numbers are little-endian.
#define MORVEX_RECORD_MAGIC "MORVEXRC"  // 8 bytes, no terminator
#define MORVEX_LAYOUT_VERSION 2
#define MORVEX_RECORD_OFFSET_MAGIC 0           // char[8]
#define MORVEX_RECORD_OFFSET_VERSION 8         // uint32: MORVEX_LAYOUT_VERSION
#define MORVEX_RECORD_OFFSET_RECORD_SIZE 12    // uint32: MORVEX_RECORD_SIZE
#define MORVEX_RECORD_OFFSET_PACKED 16         // uint32: 0 in the image, 1 once packed
#define MORVEX_RECORD_OFFSET_OPTIONS 20        // uint32: option bits, MORVEX_OPTION_*
#define MORVEX_RECORD_OFFSET_PAYLOAD_SIZE 24   // uint64
#define MORVEX_RECORD_OFFSET_PAYLOAD_DELTA 32  // int64: payload address - record address
#define MORVEX_RECORD_OFFSET_BUILD_ID 40       // uint8[16]: the build id note's bytes
#define MORVEX_RECORD_OFFSET_CACHE_KEEP 56     // uint32: cached trees of the product kept
#define MORVEX_RECORD_OFFSET_GRACE_PERIOD 60   // uint32: seconds, with MORVEX_OPTION_GRACE_PERIOD
#define MORVEX_RECORD_OFFSET_TEXTS 64          // four text fields of MORVEX_TEXT_FIELD_SIZE
#define MORVEX_TEXT_FIELD_SIZE 4096            // the NUL included
// The application's variables, one field: "NAME=VALUE" strings, each ended
// by its NUL, the list ended by an empty string. Then, in the same field,
// the arguments put before the user's own, listed the same way; the zeros
// of a one file without them (an older one's too) are an empty list.
#define MORVEX_RECORD_OFFSET_ENVIRONMENT (64 + 4 * MORVEX_TEXT_FIELD_SIZE)
#define MORVEX_RECORD_SIZE (64 + 5 * MORVEX_TEXT_FIELD_SIZE)
// Layout version 1 ended after the four texts and had no variables. The
// packer still reads one files of it; no launcher of this build is one.
#define MORVEX_LAYOUT_VERSION_WITHOUT_ENVIRONMENT 1
#define MORVEX_RECORD_SIZE_WITHOUT_ENVIRONMENT (64 + 4 * MORVEX_TEXT_FIELD_SIZE)
#define MORVEX_PAYLOAD_PLACEHOLDER_SIZE 16

// Option bits. Pass the signals the launcher receives on to the application
// and wait for it to end by itself, with no grace period.
#define MORVEX_OPTION_FORWARD_SIGNALS 0x1u
// Exec the main executable in place of the launcher once the payload is
// unpacked; a watcher process removes the run directory when it ends.
#define MORVEX_OPTION_EXEC 0x2u
// The grace period field holds the number of seconds the launcher gives the
// application between passing a termination signal on and killing it. A
// record without this bit (one packed before the field existed, or without
// the option) means the default.
#define MORVEX_OPTION_GRACE_PERIOD 0x4u
// The payload carries the C library, and its table of interpreter fields
// (payload/format.h), which the launcher fills once the tree is written; a
// run directory too long for them is refused before anything is written.
#define MORVEX_OPTION_PORTABLE 0x8u
// Every bit a packer of this layout may set.
#define MORVEX_KNOWN_OPTIONS                                                      \
  (MORVEX_OPTION_FORWARD_SIGNALS | MORVEX_OPTION_EXEC | MORVEX_OPTION_GRACE_PERIOD | \
   MORVEX_OPTION_PORTABLE)

#define MORVEX_RECORD_SECTION ".morvex_record"
#define MORVEX_PAYLOAD_SECTION ".morvex_payload"
#define MORVEX_BUILD_ID_SECTION ".note.gnu.build-id"

#ifndef __ASSEMBLER__

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace morvex {

inline constexpr uint32_t kLayoutVersion = MORVEX_LAYOUT_VERSION;
inline constexpr size_t kBuildIdSize = 16;
inline constexpr size_t kTextFieldSize = MORVEX_TEXT_FIELD_SIZE;
inline constexpr size_t kPayloadPlaceholderSize = MORVEX_PAYLOAD_PLACEHOLDER_SIZE;
// What the packer writes unless told otherwise: the build that runs and the
// one before it, for a quick way back. The launcher keeps track of at most
// kMaxCacheKeep trees at once, in fixed buffers.
inline constexpr uint32_t kDefaultCacheKeep = 2;
inline constexpr uint32_t kMaxCacheKeep = 100;
// The grace period in seconds unless the packer was told otherwise; 0 means
// the launcher never kills the application. The largest is a day: a longer
// wait is better asked for as 0.
inline constexpr uint32_t kDefaultGracePeriod = 5;
inline constexpr uint32_t kMaxGracePeriod = 86400;
inline constexpr uint32_t kKnownOptions = MORVEX_KNOWN_OPTIONS;

// What a cached run directory keeps its completion record under, at its
// top: a payload entry of that name can't be unpacked into one.
inline constexpr const char kCacheRecordName[] = ".morvex-complete";

// The mark a launcher puts on each directory it makes to run from, an
// extended attribute whose value is the heading, the directory's inode and
// the second it was made ("<heading><inode> <seconds>"): what a directory
// must carry before anything removes it as a launcher's.
inline constexpr const char kRunMarkAttribute[] = "user.morvex-onefile.run";
inline constexpr const char kRunMarkHeading[] = "morvex-onefile run directory ";

// The run template the packer writes unless told otherwise, and what a
// launcher whose record is unusable names its run directory with.
inline constexpr const char kDefaultRunDirectoryTemplate[] =
    "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";

struct LayoutRecord {
  char magic[8];
  uint32_t layoutVersion;
  uint32_t recordSize;
  uint32_t packed;
  uint32_t options;
  uint64_t payloadSize;
  int64_t payloadDelta;
  uint8_t buildId[kBuildIdSize];
  // For a cached run directory: how many trees of this product (this build's
  // included) a run that publishes one keeps beside it, the newest by last
  // use; 0 keeps every build. These bytes were reserved, and zero, before
  // the field was: an older one file keeps every build, as it always did.
  // Fresh run directories don't read it.
  uint32_t cacheKeep;
  // In the default mode: the seconds between a termination signal passed on
  // to the application and its kill, read only with
  // MORVEX_OPTION_GRACE_PERIOD. These bytes were reserved, and zero, before
  // the field was, and stay zero without the option: a one file packed
  // without it is the same byte for byte.
  uint32_t gracePeriod;
  char company[kTextFieldSize];
  char product[kTextFieldSize];
  char version[kTextFieldSize];
  char runDirectoryTemplate[kTextFieldSize];
  char environment[kTextFieldSize];
};

static_assert(sizeof(LayoutRecord) == MORVEX_RECORD_SIZE);
static_assert(offsetof(LayoutRecord, layoutVersion) == MORVEX_RECORD_OFFSET_VERSION);
static_assert(offsetof(LayoutRecord, recordSize) == MORVEX_RECORD_OFFSET_RECORD_SIZE);
static_assert(offsetof(LayoutRecord, packed) == MORVEX_RECORD_OFFSET_PACKED);
static_assert(offsetof(LayoutRecord, options) == MORVEX_RECORD_OFFSET_OPTIONS);
static_assert(offsetof(LayoutRecord, payloadSize) == MORVEX_RECORD_OFFSET_PAYLOAD_SIZE);
static_assert(offsetof(LayoutRecord, payloadDelta) == MORVEX_RECORD_OFFSET_PAYLOAD_DELTA);
static_assert(offsetof(LayoutRecord, buildId) == MORVEX_RECORD_OFFSET_BUILD_ID);
static_assert(offsetof(LayoutRecord, cacheKeep) == MORVEX_RECORD_OFFSET_CACHE_KEEP);
static_assert(offsetof(LayoutRecord, gracePeriod) == MORVEX_RECORD_OFFSET_GRACE_PERIOD);
static_assert(offsetof(LayoutRecord, company) == MORVEX_RECORD_OFFSET_TEXTS);
static_assert(offsetof(LayoutRecord, environment) == MORVEX_RECORD_OFFSET_ENVIRONMENT);
static_assert(offsetof(LayoutRecord, environment) == MORVEX_RECORD_SIZE_WITHOUT_ENVIRONMENT);

// A record the packer filled for this layout.
inline bool recordIsPacked(const LayoutRecord& record) {
  return memcmp(record.magic, MORVEX_RECORD_MAGIC, sizeof record.magic) == 0 &&
         record.layoutVersion == kLayoutVersion && record.recordSize == sizeof(LayoutRecord) &&
         record.packed == 1;
}

// A text field, or "" when it is not terminated inside its bounds.
inline const char* recordText(const char (&field)[kTextFieldSize]) {
  return memchr(field, 0, kTextFieldSize) != nullptr ? field : "";
}

// The list of a field of NUL-terminated strings, or an empty list when its
// end (the empty string) is not inside its bounds: what is read from it
// then never runs past the field.
inline const char* recordStringList(const char (&field)[kTextFieldSize]) {
  for (size_t at = 0; at < kTextFieldSize; ++at) {
    if (field[at] == '\0') return field;
    const void* end = memchr(field + at, 0, kTextFieldSize - at);
    if (end == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(end) - field);
  }
  return "";
}

// The list that follows a field's first list (its second), or an empty
// list when that is missing or doesn't end inside the field's bounds.
inline const char* recordSecondList(const char (&field)[kTextFieldSize]) {
  if (recordStringList(field) != field) return "";
  size_t at = 0;
  while (field[at] != '\0') at += strlen(field + at) + 1;
  ++at;  // past the empty string that ends the first list
  for (size_t scan = at; scan < kTextFieldSize; ++scan) {
    if (field[scan] == '\0') return field + at;
    const void* end = memchr(field + scan, 0, kTextFieldSize - scan);
    if (end == nullptr) break;
    scan = static_cast<size_t>(static_cast<const char*>(end) - field);
  }
  return "";
}

}  // namespace morvex

// The launcher's own record, in MORVEX_RECORD_SECTION. Defined in assembly
// (the image's, or a test's stand-in) so that the compiler sees no
// initializer to fold: the packer changes the bytes after the link.
extern "C" const morvex::LayoutRecord morvexRecord;

namespace morvex {

// What the launcher reads. An image that was never packed has no payload,
// which the launcher reports like a payload with a bad magic.
inline const unsigned char* payloadBegin() {
  if (!recordIsPacked(morvexRecord)) return reinterpret_cast<const unsigned char*>(&morvexRecord);
  return reinterpret_cast<const unsigned char*>(&morvexRecord) + morvexRecord.payloadDelta;
}
inline const unsigned char* payloadEnd() {
  return payloadBegin() + (recordIsPacked(morvexRecord) ? morvexRecord.payloadSize : 0);
}
inline const char* companyText() {
  return recordIsPacked(morvexRecord) ? recordText(morvexRecord.company) : "";
}
inline const char* productText() {
  return recordIsPacked(morvexRecord) ? recordText(morvexRecord.product) : "";
}
inline const char* versionText() {
  return recordIsPacked(morvexRecord) ? recordText(morvexRecord.version) : "";
}
inline bool forwardsSignals() {
  return recordIsPacked(morvexRecord) && (morvexRecord.options & MORVEX_OPTION_FORWARD_SIGNALS);
}

// 0 for a record that names no number, as an older one file's.
inline uint32_t cachedTreesKept() {
  return recordIsPacked(morvexRecord) ? morvexRecord.cacheKeep : 0;
}

// The grace period in seconds: what the packer wrote, or the default for a
// record without it. A value past the largest is taken as the largest.
inline uint32_t gracePeriodSeconds() {
  if (!recordIsPacked(morvexRecord) || !(morvexRecord.options & MORVEX_OPTION_GRACE_PERIOD)) {
    return kDefaultGracePeriod;
  }
  uint32_t seconds = morvexRecord.gracePeriod;
  return seconds > kMaxGracePeriod ? kMaxGracePeriod : seconds;
}

inline bool carriesCLibrary() {
  return recordIsPacked(morvexRecord) && (morvexRecord.options & MORVEX_OPTION_PORTABLE);
}

inline bool execsInPlace() {
  return recordIsPacked(morvexRecord) && (morvexRecord.options & MORVEX_OPTION_EXEC);
}

// The application's variables as "NAME=VALUE\0...\0\0"; "" for none.
inline const char* environmentSettings() {
  return recordIsPacked(morvexRecord) ? recordStringList(morvexRecord.environment) : "";
}

// The arguments put before the user's own as "ARG\0...\0\0"; "" for none.
inline const char* appArgumentsList() {
  return recordIsPacked(morvexRecord) ? recordSecondList(morvexRecord.environment) : "";
}

inline const char* runDirectoryTemplate() {
  if (!recordIsPacked(morvexRecord) || morvexRecord.runDirectoryTemplate[0] == '\0') {
    return kDefaultRunDirectoryTemplate;
  }
  const char* text = recordText(morvexRecord.runDirectoryTemplate);
  return text[0] != '\0' ? text : kDefaultRunDirectoryTemplate;
}

}  // namespace morvex

#endif
