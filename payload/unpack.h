// Unpacking the payload into the run directory.
#pragma once

#include <stdint.h>

// The registry keeps at most this many directory paths.
inline constexpr int kMaxCreatedDirectories = 1024;

// Unpacks the payload linked into this launcher below runDirectory. Returns
// only when every entry is on disk; a failure, or a termination signal taken
// between two chunks, ends the process.
void unpackPayload();

// The same for the payload bytes [begin, end): nothing outside them is read.
void unpackPayloadFrom(const unsigned char* begin, const unsigned char* end);

// Told of each entry once it is on disk: its name as stored, whether it is a
// link, whether it carries the executable flag, and its size (for a link, its
// target's length). A cached run directory lists its tree this way, whether
// the payload is compressed or not. nullptr for none; resetUnpackState
// clears it.
using EntryObserver = void (*)(const char* name, bool isLink, bool executable, uint64_t size);
void observeEntries(EntryObserver observer);

// Makes sure the directory that contains `path` exists, creating missing
// ancestors. A directory that can't be created is not reported here; the
// entry that needs it fails to be created instead.
void createParentDirectories(const char* path);

// True when `path` is known to exist, exists, or has been created now.
bool ensureDirectory(const char* path);

// The registry of directories known to exist, in recording order.
int recordedDirectoryCount();
const char* recordedDirectory(int index);

// Frees the registry and clears the unpacking's state, as a new process
// would find it.
void resetUnpackState();
