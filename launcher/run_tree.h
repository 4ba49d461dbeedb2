// The run tree on disk: made by this run alone, held open from the moment it
// exists, and written into only relative to that descriptor. Nothing below
// it is ever reached through a path that the kernel resolves again from the
// top, so no directory on the way can be swapped for a link to somewhere
// else.
#pragma once

#include "launcher/launch_state.h"

// Makes tree->path as this run's own directory: exclusively, with mode 0700,
// and opens it at once, recording its descriptor and identity. Gives false
// with errno set when it can't be made. Anything already at the path (a
// directory, a file, a link) may be someone else's: it ends the run with
// "Error, run directory '...' already exists.", and is left alone.
bool createRunTree(RunTree* tree);

// The directory that holds the entry `name` (as the payload stores it, '/'
// between components) below the tree, made as needed with mode 0700 and
// reached from the tree's descriptor one component at a time, never through
// a link. `leaf` is set to the entry's last component. The descriptor stays
// the walk's own (the next entry in the same directory reuses it); -1 with
// errno set when a directory on the way can't be made or opened. Empty and
// "." components are skipped.
int openEntryParent(RunTree* tree, const char* name, const char** leaf);

// The last entry's parent, kept open: a payload lists a directory's entries
// together, so most entries find their parent here without a walk. One
// walk's own; openEntryParent and closeEntryParents use the launcher's one.
struct EntryParents {
  int descriptor = -1;
  // The components that lead to it, as the entry's name spelled them.
  char prefix[morvex::kPathBufferSize];
  size_t prefixLength = 0;
  const RunTree* tree = nullptr;
};

// As openEntryParent, with the walk's own `parents`.
int openEntryParentWith(EntryParents* parents, RunTree* tree, const char* name, const char** leaf);
void closeEntryParentsOf(EntryParents* parents);

// Once the tree at tree.path is gone: removes the directories above it that
// the run made for it (see launch_state.h), innermost first, each only while
// it is still the directory made and empty; stops at the first that stays.
// Silent: another run's tree in one keeps it.
void removeMadeAncestors(const RunTree& tree);

// Closes what the walk keeps open between entries.
void closeEntryParents();

// True while tree->path still names the directory this run made or chose
// (the same device and inode), so that what runs from it is what was
// unpacked; also true for a tree never identified (nothing was unpacked).
bool runTreeStillAtPath(const RunTree& tree);

// Gives up the tree's descriptor, and with it the claim to remove the tree
// and its identity: a published cached tree outlives the run.
void releaseRunTree(RunTree* tree);

// Records the identity of the directory at tree->path that the run will use
// without having made it (a cached tree another run published).
void identifyRunTree(RunTree* tree, dev_t device, ino_t inode);
