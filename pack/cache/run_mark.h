// Whether a directory carries the mark a launcher puts on each directory it
// makes to run from (payload/layout.h), for the very inode it is: a copy of
// a tree (a backup restored, `cp -a`) or a user's folder that looks like
// one is never taken for a launcher's.
#pragma once

#include <sys/types.h>

namespace morvex::pack {

// True when the directory open at `directory`, whose inode is `inode`,
// carries a launcher's mark naming that inode. False without one, with one
// that doesn't read as a mark, or where the file system keeps no extended
// attributes.
bool carriesRunMark(int directory, ino_t inode);

}  // namespace morvex::pack
