// Everything here works in fixed buffers: a record of any length is written
// and read a buffer at a time.

#include "launcher/completion_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "launcher/base.h"
#include "payload/entry_name.h"

namespace {

constexpr char kRecordHeading[] = "morvex-onefile cached run directory\n";
constexpr char kUsedLabel[] = "used ";
static_assert(kLastUseOffset == sizeof kRecordHeading - 1 + sizeof kUsedLabel - 1);

// The record's first lines: when it was last used, then what names the
// build.
bool formatRecordHeading(const CacheIdentity& identity, uint64_t lastUse, char* text,
                         size_t capacity) {
  const char* product = identity.product != nullptr ? identity.product : "";
  size_t productLength = strlen(product);
  if (productLength >= morvex::kTextFieldSize) return false;
  int length = snprintf(text, capacity, "%s%s%020llu\nproduct %zu %s\nbuild %s\npayload %llu\n",
                        kRecordHeading, kUsedLabel, static_cast<unsigned long long>(lastUse),
                        productLength, product, identity.buildId, identity.payloadLength);
  return length >= 0 && static_cast<size_t>(length) < capacity;
}

// The 20 digits of a last-use field.
bool parseLastUse(const char* digits, uint64_t* value) {
  uint64_t number = 0;
  for (size_t i = 0; i < kLastUseDigits; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    unsigned digit = static_cast<unsigned>(digits[i] - '0');
    if (number > (~0ull - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return digits[kLastUseDigits] == '\n';
}

[[noreturn]] void failRecord(const CompletionRecordWriter& writer) {
  failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't write the completion record of '%s'",
          writer.tree->path);
}

void flushRecord(CompletionRecordWriter* writer) {
  size_t done = 0;
  while (done < writer->used) {
    ssize_t written = write(writer->descriptor, writer->buffer + done, writer->used - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      failRecord(*writer);
    }
    done += static_cast<size_t>(written);
  }
  writer->used = 0;
}

// Opens the record in the tree, which exists from the first entry on, and
// starts it with the heading.
void openRecord(CompletionRecordWriter* writer) {
  writer->descriptor =
      openat(writer->tree->descriptor, kCacheRecordName,
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (writer->descriptor < 0) failRecord(*writer);
  if (!formatRecordHeading(*writer->identity, wallClockNanoseconds(), writer->buffer,
                           sizeof writer->buffer)) {
    errno = ENAMETOOLONG;
    failRecord(*writer);
  }
  writer->used = strlen(writer->buffer);
}

void recordEntry(void* context, const UnpackedEntry& entry) {
  CompletionRecordWriter* writer = static_cast<CompletionRecordWriter*>(context);
  if (strcmp(entry.name, kCacheRecordName) == 0) {
    failRun(STDERR_FILENO, Reason::kNone,
            "Error, entry '%s' has the name of the cached run directory's completion record.",
            entry.name);
  }
  if (writer->descriptor < 0) openRecord(writer);
  if (sizeof writer->buffer - writer->used < kMaxRecordItem) flushRecord(writer);
  char kind = entry.isLink ? 'l' : (entry.executable ? 'x' : 'f');
  int length =
      snprintf(writer->buffer + writer->used, sizeof writer->buffer - writer->used, "%c %llu %s",
               kind, static_cast<unsigned long long>(entry.size), entry.name);
  // The name came through a buffer of kNameBufferSize, so the item fits.
  writer->used += static_cast<size_t>(length) + 1;
  writer->entries++;
  if (writer->mainEntry[0] == '\0') {
    copyBounded(writer->mainEntry, entry.name, sizeof writer->mainEntry);
  }
}

// One entry as the record lists it.
struct EntryHeader {
  const char* name;
  bool isLink;
  bool executable;
  uint64_t size;  // of a file's contents, or of a link's target text
};

// The entry as the unpacking left it, judged by its status alone.
bool entryMatches(const struct stat& status, const EntryHeader& header) {
  if (header.isLink) {
    return S_ISLNK(status.st_mode) && static_cast<uint64_t>(status.st_size) == header.size;
  }
  if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) != header.size) {
    return false;
  }
  return ((status.st_mode & S_IXUSR) != 0) == header.executable;
}

// Reads a record a buffer at a time; an item never spans more than one
// refill, since the buffer holds the longest.
struct RecordReader {
  int descriptor;
  size_t start;
  size_t end;
  bool atEnd;
  char buffer[kRecordBufferSize];
};

RecordReader reader;

// Readies the reader for the record at the top of the tree open at
// `directory`; false when it can't be opened.
bool openRecordReader(int directory) {
  reader.descriptor =
      openat(directory, kCacheRecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  reader.start = 0;
  reader.end = 0;
  reader.atEnd = false;
  return reader.descriptor >= 0;
}

// At least `wanted` bytes from `start`, or all that remain; false when a
// read fails.
bool refill(size_t wanted) {
  if (reader.end - reader.start >= wanted) return true;
  memmove(reader.buffer, reader.buffer + reader.start, reader.end - reader.start);
  reader.end -= reader.start;
  reader.start = 0;
  while (reader.end < wanted && !reader.atEnd) {
    ssize_t got =
        read(reader.descriptor, reader.buffer + reader.end, sizeof reader.buffer - reader.end);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) reader.atEnd = true;
    reader.end += static_cast<size_t>(got);
  }
  return true;
}

// A decimal number of at most 20 digits that fits 64 bits, ended by
// `terminator`; advances `at` past the terminator.
bool takeNumber(const char* text, size_t available, size_t* at, char terminator,
                unsigned long long* value) {
  unsigned long long number = 0;
  size_t i = *at;
  size_t digits = 0;
  while (i < available && text[i] >= '0' && text[i] <= '9') {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (number > (~0ull - digit) / 10) return false;
    number = number * 10 + digit;
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= available || text[i] != terminator) return false;
  *value = number;
  *at = i + 1;
  return true;
}

// "label <text>\n" at `*at` of `text`: advances past it and gives where the
// text starts and how long it is.
bool takeLine(const char* text, size_t available, size_t* at, const char* label, const char** value,
              size_t* length) {
  size_t labelLength = strlen(label);
  if (available - *at < labelLength || memcmp(text + *at, label, labelLength) != 0) return false;
  const char* start = text + *at + labelLength;
  const void* end = memchr(start, '\n', static_cast<size_t>(text + available - start));
  if (end == nullptr) return false;
  *value = start;
  *length = static_cast<size_t>(static_cast<const char*>(end) - start);
  *at = static_cast<size_t>(static_cast<const char*>(end) - text) + 1;
  return true;
}

// The heading at the reader's start, field by field, the one reading of it
// for the tree's own check and for the eviction alike; `length` is where the
// entries start. False when it is not a heading of this format: the older
// one (no last use, no product) included.
bool parseRecordHeading(RecordHeading* heading, size_t* length) {
  const char* text = reader.buffer + reader.start;
  size_t available = reader.end - reader.start;
  if (available > kCacheRecordCapacity) available = kCacheRecordCapacity;
  if (available < kLastUseOffset + kLastUseDigits + 1 ||
      memcmp(text, kRecordHeading, sizeof kRecordHeading - 1) != 0 ||
      memcmp(text + sizeof kRecordHeading - 1, kUsedLabel, sizeof kUsedLabel - 1) != 0 ||
      !parseLastUse(text + kLastUseOffset, &heading->lastUse)) {
    return false;
  }
  size_t at = kLastUseOffset + kLastUseDigits + 1;
  // "product <length> <text>\n": the text may hold any byte but NUL, a
  // line end too, so its length says where it ends.
  static const char kProductLabel[] = "product ";
  if (available - at < sizeof kProductLabel - 1 ||
      memcmp(text + at, kProductLabel, sizeof kProductLabel - 1) != 0) {
    return false;
  }
  at += sizeof kProductLabel - 1;
  unsigned long long productLength = 0;
  if (!takeNumber(text, available, &at, ' ', &productLength) ||
      productLength >= sizeof heading->product || available - at < productLength + 1 ||
      text[at + productLength] != '\n' || memchr(text + at, 0, productLength) != nullptr) {
    return false;
  }
  memcpy(heading->product, text + at, productLength);
  heading->product[productLength] = '\0';
  at += productLength + 1;
  const char* buildId = nullptr;
  size_t buildIdLength = 0;
  if (!takeLine(text, available, &at, "build ", &buildId, &buildIdLength) || buildIdLength == 0 ||
      buildIdLength >= sizeof heading->buildId || memchr(buildId, 0, buildIdLength) != nullptr) {
    return false;
  }
  memcpy(heading->buildId, buildId, buildIdLength);
  heading->buildId[buildIdLength] = '\0';
  // An older writer stopped here; this one names the payload's length.
  heading->payloadLength = 0;
  heading->hasPayloadLength = false;
  static const char kPayloadLabel[] = "payload ";
  if (available - at >= sizeof kPayloadLabel - 1 &&
      memcmp(text + at, kPayloadLabel, sizeof kPayloadLabel - 1) == 0) {
    at += sizeof kPayloadLabel - 1;
    if (!takeNumber(text, available, &at, '\n', &heading->payloadLength)) return false;
    heading->hasPayloadLength = true;
  }
  *length = at;
  return true;
}

enum class ItemStep { kEntry, kEnd, kMalformed };

// One item at the reader's start: an entry, or the end with its count.
ItemStep takeItem(EntryHeader* header, unsigned long long* count) {
  if (!refill(kMaxRecordItem)) return ItemStep::kMalformed;
  const char* text = reader.buffer + reader.start;
  size_t available = reader.end - reader.start;
  if (available < 2) return ItemStep::kMalformed;
  size_t at = 0;
  if (available > 4 && memcmp(text, "end ", 4) == 0) {
    at = 4;
    if (!takeNumber(text, available, &at, '\n', count)) return ItemStep::kMalformed;
    reader.start += at;
    return reader.start == reader.end && reader.atEnd ? ItemStep::kEnd : ItemStep::kMalformed;
  }
  char kind = text[0];
  if ((kind != 'f' && kind != 'x' && kind != 'l') || text[1] != ' ') return ItemStep::kMalformed;
  at = 2;
  unsigned long long size = 0;
  if (!takeNumber(text, available, &at, ' ', &size)) return ItemStep::kMalformed;
  const void* terminator = memchr(text + at, 0, available - at);
  if (terminator == nullptr || terminator == text + at) return ItemStep::kMalformed;
  // Only a name the unpacking would have written: never one that looks
  // outside the tree (an absolute name makes fstatat ignore the tree's
  // descriptor) or names the same entry in another spelling.
  size_t length = static_cast<size_t>(static_cast<const char*>(terminator) - (text + at));
  if (morvex::entryNameProblem(text + at, length) != morvex::EntryNameProblem::kNone) {
    return ItemStep::kMalformed;
  }
  // Nor the record itself, which no payload can hold.
  if (strcmp(text + at, kCacheRecordName) == 0) return ItemStep::kMalformed;
  header->name = text + at;
  header->isLink = kind == 'l';
  header->executable = kind == 'x';
  header->size = size;
  reader.start += static_cast<size_t>(static_cast<const char*>(terminator) - text) + 1;
  return ItemStep::kEntry;
}

// The entries after the heading, each checked against the tree.
bool entriesMatch(int directory, char* mainEntry) {
  unsigned long long entries = 0;
  for (;;) {
    EntryHeader header;
    unsigned long long count = 0;
    ItemStep step = takeItem(&header, &count);
    if (step == ItemStep::kEnd) return count == entries;
    if (step == ItemStep::kMalformed) return false;
    struct stat status;
    if (fstatat(directory, header.name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !entryMatches(status, header)) {
      return false;
    }
    if (entries == 0) copyBounded(mainEntry, header.name, morvex::kNameBufferSize);
    ++entries;
  }
}

}  // namespace

void startCompletionRecord(CompletionRecordWriter* writer, const CacheIdentity& identity,
                           const RunTree* tree) {
  writer->identity = &identity;
  writer->tree = tree;
  writer->descriptor = -1;
  writer->entries = 0;
  writer->mainEntry[0] = '\0';
  writer->used = 0;
}

EntryObserver completionRecordObserver(CompletionRecordWriter* writer) {
  return EntryObserver{recordEntry, writer};
}

void finishCompletionRecord(CompletionRecordWriter* writer) {
  if (writer->descriptor < 0) openRecord(writer);
  if (sizeof writer->buffer - writer->used < kMaxRecordItem) flushRecord(writer);
  int length = snprintf(writer->buffer + writer->used, sizeof writer->buffer - writer->used,
                        "end %llu\n", writer->entries);
  writer->used += static_cast<size_t>(length);
  flushRecord(writer);
  int descriptor = writer->descriptor;
  writer->descriptor = -1;
  if (close(descriptor) != 0) failRecord(*writer);
}

bool treeMatchesCompletionRecord(int directory, const CacheIdentity& identity, char* mainEntry,
                                 uint64_t* lastUse) {
  mainEntry[0] = '\0';
  *lastUse = 0;
  if (!openRecordReader(directory)) return false;
  bool matches = false;
  RecordHeading heading;
  size_t headingLength = 0;
  const char* product = identity.product != nullptr ? identity.product : "";
  // This build's heading: its product, its build id and its payload's
  // length; the last use is whatever the last run to use the tree wrote.
  if (refill(kCacheRecordCapacity) && parseRecordHeading(&heading, &headingLength) &&
      heading.hasPayloadLength && strcmp(heading.product, product) == 0 &&
      strcmp(heading.buildId, identity.buildId) == 0 &&
      heading.payloadLength == identity.payloadLength) {
    *lastUse = heading.lastUse;
    reader.start = headingLength;
    matches = entriesMatch(directory, mainEntry);
  }
  close(reader.descriptor);
  if (!matches) mainEntry[0] = '\0';
  return matches;
}

uint64_t wallClockNanoseconds() {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

bool lastUseIsStale(uint64_t recorded, uint64_t now) {
  return now >= recorded ? now - recorded > kLastUseInterval : recorded - now > kLastUseInterval;
}

void noteTreeUse(int directory, uint64_t recorded, uint64_t now) {
  if (now == 0 || !lastUseIsStale(recorded, now)) return;
  char digits[kLastUseDigits + 1];
  snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(now));
  // O_NONBLOCK: whatever took the record's place since it was read, a FIFO
  // never holds the run up.
  int record = openat(directory, kCacheRecordName, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (record < 0) return;
  struct stat status;
  if (fstat(record, &status) == 0 && S_ISREG(status.st_mode)) {
    // One write of a field of fixed width: a reader sees either value, or
    // digits of both, and every mix of digits still reads as a time.
    ssize_t written = pwrite(record, digits, kLastUseDigits, kLastUseOffset);
    (void)written;
  }
  close(record);
}

bool readCompletionRecordHeading(int directory, RecordHeading* heading) {
  if (!openRecordReader(directory)) return false;
  struct stat status;
  bool read = fstat(reader.descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
              refill(kCacheRecordCapacity);
  close(reader.descriptor);
  size_t length = 0;
  return read && parseRecordHeading(heading, &length);
}
