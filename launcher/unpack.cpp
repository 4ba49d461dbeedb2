// The payload is read in place from the launcher's read-only data, or, when
// it is compressed, decoded a window at a time from there
// (launcher/payload_cursor.h), under the guard that turns an unreadable page
// into the one failure line (launcher/payload_guard.h); each entry is
// written as it is read (launcher/entry_writer.h).

#include "launcher/unpack.h"

#include <setjmp.h>
#include <string.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/entry_writer.h"
#include "launcher/parallel_writer.h"
#include "launcher/payload_cursor.h"
#include "launcher/payload_guard.h"
#include "launcher/run_tree.h"
#include "launcher/unpack_stop.h"
#include "payload/decompress.h"
#include "payload/entry_name.h"
#include "payload/format.h"

namespace {

// The entry's name, or a link's target once the entry's path is composed.
char entryName[morvex::kNameBufferSize];

// A name the packer would refuse is a damaged payload's: it never reaches
// the disk, the main executable's path or a completion record.
void refuseUnsafeName(const char* name) {
  morvex::EntryNameProblem problem = morvex::entryNameProblem(name, strlen(name));
  if (problem == morvex::EntryNameProblem::kNone) return;
  failRun(STDERR_FILENO, Reason::kNone, "Error, malformed payload: entry '%s' %s.", name,
          morvex::describeEntryNameProblem(problem));
}

// The packer's order: the names at the top first, then the rest, each part
// by its bytes, every name once. The first entry (the main executable) is
// taken out of it and put in front.
bool isTopLevel(const char* name) { return strchr(name, '/') == nullptr; }

bool comesAfter(const char* name, const char* previous) {
  bool top = isTopLevel(name);
  if (top != isTopLevel(previous)) return !top;
  return strcmp(name, previous) > 0;
}

// What the threads' writing needs of the entries: each name once, so that no
// two files or a file and a link ever meet. Entries in the packer's order
// have that, as far as the launcher's thread has read them.
struct OrderCheck {
  char first[morvex::kNameBufferSize];
  char previous[morvex::kNameBufferSize];
  unsigned long seen;
};

OrderCheck order;

bool inPackerOrder(const char* name) {
  bool fits = true;
  if (order.seen == 0) {
    copyBounded(order.first, name, sizeof order.first);
  } else {
    fits = strcmp(name, order.first) != 0 && (order.seen == 1 || comesAfter(name, order.previous));
  }
  copyBounded(order.previous, name, sizeof order.previous);
  ++order.seen;
  return fits;
}

}  // namespace

void unpackPayload(const PayloadBytes& payload, RunTree* tree, const EntryObserver* observer) {
  // Nothing of an earlier call's cursor or decoder carries over.
  finishEntryWriter();
  startPayloadGuard(payload);
  if (payload.fileBacked) {
    // Everything from here on lives in the units' own state or in the run
    // tree, so the jump back loses nothing that the failure path needs.
    if (sigsetjmp(payloadFault, 1) != 0) failUnreadablePayload();
    armPayloadGuard();
  }
  startPayloadCursor(payload);
  startEntryWriter(payload, tree);
  checkMagic();
  startStopChecks();
  // Files are written on several threads while the entries come in the
  // packer's order; from the first that doesn't on, once every file queued
  // before it is written, the rest goes as it comes, on this thread.
  bool parallel = !cursorDecodes() && startParallelWriting(payload, tree);
  order.seen = 0;
  for (;;) {
    stopIfDue();
    const char* storedName = reinterpret_cast<const char*>(readable(1));
    readText(kEntryName, entryName);
    if (entryName[0] == '\0') break;
    refuseUnsafeName(entryName);
    if (parallel && !inPackerOrder(entryName)) {
      finishParallelWriting();
      parallel = false;
    }
    composeTargetPath(entryName);
    if (tree->mainExecutablePath[0] == '\0') {
      copyBounded(tree->mainExecutablePath, targetPath(), sizeof tree->mainExecutablePath);
    }
    uint8_t flags = readFlags();
    uint64_t size;
    if (flags & morvex::kFlagLink) {
      if (parallel) {
        makeLinkEntry(entryName);
      } else {
        writeLinkEntry(entryName);
      }
      size = strlen(entryName);
    } else {
      size = readSize();
      if (parallel) {
        queueFileEntry(storedName, size);
      } else {
        writeFileEntry(flags, size);
      }
    }
    if (observer != nullptr) {
      UnpackedEntry entry = {targetName(), (flags & morvex::kFlagLink) != 0,
                             (flags & morvex::kFlagExecutable) != 0, size};
      observer->entryDone(observer->context, entry);
    }
  }
  if (parallel) finishParallelWriting();
  // The length field and the checksum are read before anything is started.
  finishPayloadCursor();
  finishEntryWriter();
  endPayloadGuard();
  releaseWholePayload();
  releaseDecoder();
}

void resetUnpackState() {
  releaseDecoder();
  finishEntryWriter();
}
