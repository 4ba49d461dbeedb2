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
  for (;;) {
    stopIfDue();
    readText(kEntryName, entryName);
    if (entryName[0] == '\0') break;
    refuseUnsafeName(entryName);
    composeTargetPath(entryName);
    if (tree->mainExecutablePath[0] == '\0') {
      copyBounded(tree->mainExecutablePath, targetPath(), sizeof tree->mainExecutablePath);
    }
    uint8_t flags = readFlags();
    uint64_t size;
    if (flags & morvex::kFlagLink) {
      writeLinkEntry(entryName);
      size = strlen(entryName);
    } else {
      size = readSize();
      writeFileEntry(flags, size);
    }
    if (observer != nullptr) {
      UnpackedEntry entry = {targetName(), (flags & morvex::kFlagLink) != 0,
                             (flags & morvex::kFlagExecutable) != 0, size};
      observer->entryDone(observer->context, entry);
    }
  }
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
