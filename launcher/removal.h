// Removing a run directory: relative to descriptors of directories the
// removal has opened itself, never through a path that the kernel resolves
// again from the top, never following a link, and only what this run
// created.
#pragma once

#include <sys/types.h>

#include "payload/format.h"

// What the last removal left: the entries it couldn't remove (each counted
// once, with what they hold), how many of them are mount points, and the
// first one's path below the directory it emptied.
struct RemovalReport {
  unsigned stayed;
  unsigned mountPoints;
  char first[morvex::kPathBufferSize];
};

// Removes everything below the directory open at `descriptor` (which stays
// open and is not removed itself) without following any link, and without
// entering another mount: a mount point below stays as it is. Every
// directory it enters is opened with O_NOFOLLOW | O_DIRECTORY below one it
// holds; on the way back up, the parent it reaches through ".." must be the
// one it came from, or it stops. An entry that can't be removed stays, once
// its directory (if it is the user's own) has been made writable and it was
// tried again, and the removal goes on with the rest; lastRemovalReport
// tells what stayed. `stop`, when given, is asked before each batch of
// names; true ends the removal there. Gives 0 when the tree was worked
// through (whether or not something stayed), -1 when it had to stop: a
// stop, a listing that fails, a way back up that isn't the way down.
int removeTreeBelow(int descriptor, bool (*stop)() = nullptr);

// What the last removeTreeBelow (or a removal built on it) left.
const RemovalReport& lastRemovalReport();

// Removes the directory held open at `held` (what a sweep or an eviction
// judged and locked), everything below it as removeTreeBelow does, and then
// its entry `name` in the directory open at `parent`, only while the entry
// still names the directory that was emptied. Silent: what can't be removed
// stays.
void removeHeldDirectory(int parent, const char* name, int held, bool (*stop)());

// Removes the directory tree at `path` without following any link: `path`
// itself is opened with O_NOFOLLOW, and its entry is removed at the end only
// while it still names the directory that was emptied. Gives 0 when the
// listing was worked through (whether or not the final removal of `path`
// worked), -1 at the first failure, which also leaves every enclosing
// directory in place.
int removeDirectoryTree(const char* path);

// Removes the run directory if this run created it and this process is the
// launcher itself; a forked child never touches it. The removal goes through
// the descriptor held since the directory was made, and its entry goes only
// while the path still names that directory. What stays is said once, in
// one "Warning, " line on stderr.
void removeRunDirectory();
