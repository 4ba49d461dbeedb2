// Unpacking the payload into the run directory.
#pragma once

// Unpacks the payload linked into this launcher below runDirectory. Returns
// only when every entry is on disk; any failure ends the process.
void unpackPayload();

// The same for the payload bytes [begin, end): nothing outside them is read.
void unpackPayloadFrom(const unsigned char* begin, const unsigned char* end);

// Makes sure the directory that contains `path` exists, creating missing
// ancestors. A directory that can't be created is not reported here; the
// entry that needs it fails to be created instead.
void createParentDirectories(const char* path);

// True when `path` is known to exist, exists, or has been created now.
bool ensureDirectory(const char* path);
