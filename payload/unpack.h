// Unpacking the payload into the run directory.
#pragma once

// The registry keeps at most this many directory paths.
inline constexpr int kMaxCreatedDirectories = 1024;

// Unpacks the payload linked into this launcher below runDirectory. Returns
// only when every entry is on disk; a failure, or a termination signal taken
// between two chunks, ends the process.
void unpackPayload();

// The same for the payload bytes [begin, end): nothing outside them is read.
void unpackPayloadFrom(const unsigned char* begin, const unsigned char* end);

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
