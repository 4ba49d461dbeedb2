// The guard over the payload's pages while they are read in place: a page
// that can't be read (the one file cut short since the start, a failing
// disk) raises SIGBUS, which can't be blocked, and is turned into the one
// failure line; and consumed pages of a file-backed payload are handed back
// to the kernel as the unpacking goes on, so a large payload never becomes
// as much resident memory.
#pragma once

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>

#include "launcher/unpack.h"

// Where a fault on the payload, taken on the thread that called
// startPayloadGuard, returns to: that thread's sigsetjmp, in the frame that
// outlives the reading, then armPayloadGuard. Its return is followed by
// failUnreadablePayload.
extern sigjmp_buf payloadFault;

// Takes [payload.begin, payload.end) as the guarded bytes. For file-backed
// bytes it takes SIGBUS over (the disposition before is kept), for the
// calling thread's jump back; other bytes are never guarded nor released.
void startPayloadGuard(const PayloadBytes& payload);
// Lets the next fault on the payload jump back to payloadFault.
void armPayloadGuard();
// Gives SIGBUS back its disposition from before startPayloadGuard.
void endPayloadGuard();

// The payload's pages failed to read: cut short since the start (told as
// the truncation it is), or an I/O error. Ends the run.
[[noreturn]] void failUnreadablePayload();

// Hands back the file-backed pages below `consumed`, once at least
// `minimumStep` bytes more than last time can go.
void releaseConsumedPayload(const unsigned char* consumed, uintptr_t minimumStep);
// Once everything is out, every page of the payload goes, wherever it is.
void releaseWholePayload();

// Touches every page of [data, data + count): one that can't be read in
// raises SIGBUS, and so ends the run as an unreadable payload.
void touchPayloadPages(const unsigned char* data, size_t count);
