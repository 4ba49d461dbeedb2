// The proof that a launcher made a directory: an extended attribute that the
// launcher puts on each directory it makes to run from, right after making,
// opening and locking it, and that nothing removes a directory without.
// It names the directory's own inode and when it was made, so a user's
// folder can't carry it by accident, and a copy of a marked directory (a
// backup restored, `cp -a`) is not taken for the original. The application
// never sees it in its tree.
//
// A file system without extended attributes of the "user." namespace takes
// no mark: directories made there are removed by the run that made them
// and by nothing else.
#pragma once

#include <sys/types.h>
#include <time.h>

// What a dead run left must have been marked this long ago before anything
// takes it. The mark goes on after the lock, so the lock already keeps a
// live run's directory; the age is a second guard. It counts from the mark,
// which a partial removal leaves as it was, so a large tree is taken up
// again by the next run.
inline constexpr time_t kLeftDirectoryMinimumAge = 10;

// Marks the directory open at `descriptor`, whose inode is `inode`, as made
// by a launcher at `made` (seconds since the epoch). False when the file
// system refuses it.
bool markRunDirectory(int descriptor, ino_t inode, time_t made);

// True when the directory open at `descriptor`, whose inode is `inode`,
// carries a launcher's mark for that very inode; `*made` then says when.
bool readRunMark(int descriptor, ino_t inode, time_t* made);
