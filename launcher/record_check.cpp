#include "launcher/record_check.h"

#include <stdint.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/own_file.h"
#include "payload/layout.h"

namespace {

[[noreturn]] void failDamagedRecord(const char* what) {
  failRun(STDERR_FILENO, Reason::kNone,
          "Error, the program file is damaged (%s); download it again.", what);
}

}  // namespace

void refuseDamagedRecord() {
  if (!morvex::recordIsPacked(morvexRecord)) return;
  if (morvexRecord.options & ~morvex::kKnownOptions) failDamagedRecord("unknown run options");
  if (morvexRecord.cacheKeep > morvex::kMaxCacheKeep) {
    failDamagedRecord("more kept trees than a launcher tracks");
  }
  // The payload's place, in integers: an address computed from a damaged
  // offset is never formed as a pointer. It must be the last segment,
  // exactly, as the kernel mapped it from the file.
  uintptr_t segmentBegin = 0;
  uint64_t segmentSize = 0;
  if (!lastLoadedSegment(&segmentBegin, &segmentSize)) return;
  uintptr_t record = reinterpret_cast<uintptr_t>(&morvexRecord);
  uintptr_t payload = record + static_cast<uintptr_t>(morvexRecord.payloadDelta);
  if (payload != segmentBegin || morvexRecord.payloadSize != segmentSize) {
    failDamagedRecord("its record doesn't match where the payload is");
  }
}
