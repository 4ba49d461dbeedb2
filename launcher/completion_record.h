// The completion record of a cached run directory: written as each entry of
// a first run lands, read by every later run in place of the payload, so a
// compressed payload is never decoded to be checked.
//
// The record, `.morvex-complete` at the top of the tree:
//
//   morvex-onefile cached run directory\n
//   used <when a run last used the tree: nanoseconds since the epoch, in
//        exactly 20 decimal digits>\n
//   product <the product text's length> <the product text>\n
//   build <the build id in hex>\n
//   payload <the payload's length>\n
//   then per entry, in payload order: 'f' (a file), 'x' (an executable
//   file) or 'l' (a link), a space, the size in decimal (a link's: its
//   target's length), a space, the name as stored, a NUL
//   end <the number of entries>\n
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "launcher/unpack.h"
#include "payload/format.h"
#include "payload/layout.h"

// What names the payload in the completion record: the build id and the
// payload's length, so an older build of the same name never passes.
struct CacheIdentity {
  const char* buildId;
  unsigned long long payloadLength;
  // The one file's product text; null reads as "".
  const char* product;
};

// The file at the top of a published tree that says it is complete.
using morvex::kCacheRecordName;
// The heading lines of the record fit this: a product text of any length
// the one file can carry, and the rest.
inline constexpr size_t kCacheRecordCapacity = 512 + morvex::kTextFieldSize;

// Where the last-use field's 20 digits start, and how long a run leaves it
// as it is.
inline constexpr size_t kLastUseOffset = sizeof "morvex-onefile cached run directory\nused " - 1;
inline constexpr size_t kLastUseDigits = 20;
inline constexpr uint64_t kLastUseInterval = 60ull * 1000 * 1000 * 1000;

// The longest item: kind, space, 20 digits, space, a name of at most 1023
// bytes and its NUL. Both the writer and the reader hold at least one.
inline constexpr size_t kMaxRecordItem = 2 + 20 + 1 + morvex::kNameBufferSize;
inline constexpr size_t kRecordBufferSize = 16 * 1024;
static_assert(kRecordBufferSize >= kMaxRecordItem + kCacheRecordCapacity);

// The record of a tree being unpacked. It is opened in the tree once the
// tree exists, with its first entry, and written a buffer at a time.
struct CompletionRecordWriter {
  const CacheIdentity* identity;
  // The tree it goes in, opened through the tree's descriptor once the tree
  // exists; its path names it in messages.
  const RunTree* tree;
  int descriptor;
  unsigned long long entries;
  // The first entry's name: the tree's main executable.
  char mainEntry[morvex::kNameBufferSize];
  size_t used;
  char buffer[kRecordBufferSize];
};

// Readies `writer` for `tree` (which need not exist yet).
void startCompletionRecord(CompletionRecordWriter* writer, const CacheIdentity& identity,
                           const RunTree* tree);

// What the unpacking calls with each entry it has put on disk; its context is
// the writer. An entry named like the record ends the run.
EntryObserver completionRecordObserver(CompletionRecordWriter* writer);

// Ends the record with the count that a reader checks, so a record cut
// short never passes, and closes it. The tree must exist.
void finishCompletionRecord(CompletionRecordWriter* writer);

// True when the tree open at `directory` holds a record that names this
// build, every entry it lists is in the tree as listed (one lstat each,
// relative to that descriptor), and the list ends with its own count. Then
// `mainEntry` (kNameBufferSize bytes) holds the first entry's name;
// otherwise it is empty.
// `lastUse` receives the record's last-use field.
bool treeMatchesCompletionRecord(int directory, const CacheIdentity& identity, char* mainEntry,
                                 uint64_t* lastUse);

// The wall clock in nanoseconds since the epoch, as the last-use field holds
// it; 0 when there is none.
uint64_t wallClockNanoseconds();

// True when a last-use field that reads `recorded` is to be rewritten at
// `now`: it is more than kLastUseInterval off, either way (a clock that was
// set back leaves values in the future).
bool lastUseIsStale(uint64_t recorded, uint64_t now);

// A re-launch's one write: when the last use `recorded` in the record of the
// tree open at `directory` is stale, the field becomes `now`, in place.
// Nothing is said when that fails (a read-only cache still serves).
void noteTreeUse(int directory, uint64_t recorded, uint64_t now);

// What the heading of another tree's record says, for the eviction.
struct RecordHeading {
  uint64_t lastUse;
  char product[morvex::kTextFieldSize];
  char buildId[2 * morvex::kBuildIdSize + 1];
  // The payload's length, which every record of this format names after
  // the build id.
  unsigned long long payloadLength;
  bool hasPayloadLength;
};

// Reads the heading of the record in the tree open at `directory`, which
// must be a regular file; false when there is none, or it is of the older
// format (no last use, no product), or it is malformed.
bool readCompletionRecordHeading(int directory, RecordHeading* heading);
