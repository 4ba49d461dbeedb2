// The launcher's own file, checked before its payload is read. A one file
// cut short (an interrupted download, a full disk while copying) is mapped
// all the same: the pages past its end only fail when they are touched, by
// SIGBUS, with no message and half of the tree already written.
#pragma once

#include <stdint.h>

// The length the file must have: where, in the file, the loadable segments
// end. The payload's segment is the last of them, so this is the payload's
// end. Read from the program headers the kernel mapped (AT_PHDR, AT_PHNUM),
// never from the file; 0 when there are none to read.
uint64_t imageFileLength();

// Where in the file the mapped bytes [address, address + length) were read
// from, by the program headers the kernel mapped; false when no loadable
// segment holds all of them with bytes from the file.
bool imageFileOffset(const void* address, uint64_t length, uint64_t* offset);

// The length of the file this process runs from, through a descriptor of
// /proc/self/exe: the file the kernel mapped, whatever has since been put at
// its path (an update by rename). False when it can't be looked at.
bool ownFileLength(uint64_t* length);

// Ends the run with one "Error, " line and exit code 2, before anything is
// written, when the running file (ownFileLength) is shorter than
// imageFileLength(). A file whose length can't be looked at is let through:
// its pages still fail cleanly in the unpacking.
void refuseTruncatedOwnFile();

// The last loadable segment (by file offset), where the packer puts the
// payload and nothing else: its address as loaded and its size in the file,
// from the program headers the kernel mapped. False when there are none.
bool lastLoadedSegment(uintptr_t* begin, uint64_t* size);

// The line for a file of `length` bytes that needs `needed`.
[[noreturn]] void failTruncated(uint64_t length, uint64_t needed);
