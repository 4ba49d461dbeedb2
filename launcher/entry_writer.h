// Writing one entry of the payload below the run tree, from the payload
// cursor: a file's contents in writes of a bounded size (copied by the
// kernel from the one file where it can), or a link.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "launcher/launch_state.h"
#include "launcher/unpack.h"

// Readies the writer for `payload` below `tree`: a stored payload in a file
// that can be opened (payload.sourcePath) has its contents copied from that
// file by the kernel.
void startEntryWriter(const PayloadBytes& payload, RunTree* tree);
// Closes what the writer holds open.
void finishEntryWriter();

// The tree's path, "/" and `name` (a checked entry name) as the path the
// entry is written at; the run ends when it is longer than a path may be.
void composeTargetPath(const char* name);
// The composed path, and the entry's name within it.
const char* targetPath();
const char* targetName();

// A stored file's contents go to the file in copies or writes of at most
// this much: small enough that one write, its page faults included, never
// keeps a termination signal waiting long (see stopIfDue), and large
// enough that a launch spends no more CPU on it than on larger writes.
inline constexpr size_t kEntryWriteSize = 512 * 1024;

// The composed path's directory, reached from the run tree's descriptor
// (made as needed); `leaf` is the entry's own last component. The run ends
// when it can't be made or opened.
int targetParent(const char** leaf);

// The file that holds a stored payload's bytes from payload.sourceOffset on,
// for the kernel to copy contents from; -1 when they are written from the
// payload's pages.
int payloadSourceFile();

// Owner execute always; others execute exactly when the group may read.
void makeExecutable(int descriptor);

// Writes all of [data, data + count) at the file's position, in as many
// calls as the kernel takes; false with errno set when a write fails. A
// write that returns 0 for a regular file means it can take no more.
bool writeContents(int descriptor, const unsigned char* data, size_t count);

// End the run for the composed path: the open, the link's creation or a
// directory on the way failed (errno says why), or the write or close of
// the file (errno says why).
[[noreturn]] void failOpen();
[[noreturn]] void failUnpack();

// Writes the file entry of `size` bytes at the cursor, at the composed path,
// with the executable flag from `flags`, and moves the cursor past it.
void writeFileEntry(uint8_t flags, uint64_t size);
// Reads the link's target at the cursor into `target` (of
// morvex::kNameBufferSize bytes) and makes the link at the composed path.
void writeLinkEntry(char* target);
