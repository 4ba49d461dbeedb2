// Removing a run directory: relative to descriptors of directories the
// removal has opened itself, never through a path that the kernel resolves
// again from the top, never following a link, and only what this run
// created.
#pragma once

#include <sys/types.h>

// Removes everything below the directory open at `descriptor` (which stays
// open and is not removed itself) without following any link, and without
// entering another file system: a mount point below stays as it is. Every
// directory it enters is opened with O_NOFOLLOW | O_DIRECTORY below one it
// holds; on the way back up, the parent it reaches through ".." must be the
// one it came from, or it stops. `stop`, when given, is asked before each
// batch of names; true ends the removal there. Gives 0 when the listing was
// worked through (even if some subdirectory stayed, such as a mount point),
// -1 at the first failure or stop.
int removeTreeBelow(int descriptor, bool (*stop)() = nullptr);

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
// while the path still names that directory.
void removeRunDirectory();
