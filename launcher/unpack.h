// Unpacking the payload into a run tree.
#pragma once

#include <stdint.h>

#include "launcher/launch_state.h"

// The payload's bytes [begin, end), read in place; nothing outside them is
// read. `fileBacked` says they lie in a file-backed mapping (the one file's
// own image): only then are consumed pages handed back to the kernel as the
// unpacking goes on, since dropped pages of anonymous memory would read back
// as zeros.
//
// `sourcePath`, when not null, names a file that holds the same bytes from
// `sourceOffset` on (the one file's own image): stored contents are then
// copied from that file to theirs by the kernel, without mapping their
// pages at all. The unpacking opens it itself, and falls back to writing
// from [begin, end) when it can't be opened or the kernel can't copy.
struct PayloadBytes {
  const unsigned char* begin;
  const unsigned char* end;
  bool fileBacked;
  const char* sourcePath = nullptr;
  uint64_t sourceOffset = 0;
};

// One entry once it is on disk: its name as stored, whether it is a link,
// whether it carries the executable flag, and its size (for a link, its
// target's length).
struct UnpackedEntry {
  const char* name;
  bool isLink;
  bool executable;
  uint64_t size;
};

// Told of each entry in the payload's order, once it is read and checked;
// while threads write the files it may be told before that file is on
// disk, and every entry is there once unpackPayload returns. A cached run
// directory lists its tree this way, whether the payload is compressed or
// not.
struct EntryObserver {
  void (*entryDone)(void* context, const UnpackedEntry& entry);
  void* context;
};

// Unpacks `payload` below tree->path, which the unpacking creates itself
// (exclusively, mode 0700) with the first entry that needs it
// (launcher/run_tree.h), and writes into relative to its descriptor only. It records in
// `tree` what it made as it makes it: `created` once the directory is there,
// and the first entry's path as the main executable. `observer` may be null.
// A stored payload of some size is written on several threads where the
// process may use more than one core (launcher/parallel_writer.h).
// Returns only when every entry is on disk, after the decoder's thread (for a
// compressed payload) or the writing threads have ended and the memory the unpacking used has been
// handed back (the decoder's workspace, buffer and thread stack, and the
// payload's pages when they are file-backed). A failure, or a termination
// signal taken between two writes or entries, ends the process through the
// base unit's failure path, which removes launchState.run: pass that, or a
// tree whose leftovers don't matter.
void unpackPayload(const PayloadBytes& payload, RunTree* tree, const EntryObserver* observer);

// Clears every piece of the unpacking's state, as a new process would find
// it.
void resetUnpackState();
