// Writing a stored payload's files on several threads. The launcher's
// thread still reads every entry in order, checks it, makes the
// directories on its way and the links; the files go to a queue, and the
// threads of launcher/unpack_threads.h (the launcher's own too, while the
// queue is full or the entries are all read) create and write them, each
// file whole: consecutive small files of one directory together, a large
// file alone.
// A failure on any thread ends the run with the line the same failure gives
// on the launcher's thread alone, once every thread has stopped; so does a
// termination signal, which the launcher's thread alone takes.
#pragma once

#include <stdint.h>

#include "launcher/launch_state.h"
#include "launcher/unpack.h"

// Starts the threads where it pays: a stored payload of some size, on a
// process that may run on more than one core. False when the files are
// left to the launcher's thread (launcher/entry_writer.h).
bool startParallelWriting(const PayloadBytes& payload, RunTree* tree);

// The file entry whose name starts at `storedName` in the payload (the
// composed target path, see launcher/entry_writer.h), with its flags and
// size read and its `size` bytes of contents at the cursor: queued, and the
// cursor moved past it. Its directory is made here.
void queueFileEntry(const char* storedName, uint64_t size);
// The link at the composed target path, whose target is read at the cursor
// into `target`, made here and now.
void makeLinkEntry(char* target);

// Waits until every queued file is written, taking termination signals
// meanwhile, and ends the threads; a failure on any thread ends the run
// here. The launcher's thread is then the only one.
void finishParallelWriting();
