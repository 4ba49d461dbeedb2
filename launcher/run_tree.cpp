#include "launcher/run_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/identity.h"
#include "launcher/run_mark.h"
#include "paths/path_parts.h"

namespace {

// The launcher's own walk.
EntryParents launcherParents;

constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isComponent(const char* start, size_t length, const char* text) {
  return strlen(text) == length && memcmp(start, text, length) == 0;
}

// Opens the directory `component` below `parent`, making it first when it
// is missing; -1 with errno set.
int enterDirectory(int parent, const char* component) {
  int below = openat(parent, component, kDirectoryOpenFlags);
  if (below >= 0 || errno != ENOENT) return below;
  if (mkdirat(parent, component, 0700) != 0 && errno != EEXIST) return -1;
  return openat(parent, component, kDirectoryOpenFlags);
}

// Keeps the identity of an ancestor just made, innermost first: one made
// below those remembered goes in front, and past kMaxMadeAncestors the
// outermost are forgotten (and stay).
void rememberMadeAncestor(RunTree* tree, const struct stat& made) {
  size_t kept = tree->madeAncestors < kMaxMadeAncestors ? tree->madeAncestors : kMaxMadeAncestors - 1;
  memmove(tree->madeAncestor + 1, tree->madeAncestor, kept * sizeof tree->madeAncestor[0]);
  tree->madeAncestor[0].device = made.st_dev;
  tree->madeAncestor[0].inode = made.st_ino;
  tree->madeAncestors = static_cast<uint8_t>(kept + 1);
}

// Makes the missing directories above `path`, outermost first, each with
// mode 0700: a temp directory that isn't there yet comes into being with
// the run. The directories that already exist on the way were checked
// before anything was written (launcher/trusted_ancestors.h). Gives false
// with errno set by the first that can't be made. Each one made is
// remembered by its identity in `tree` (see launch_state.h).
bool createMissingAncestors(RunTree* tree) {
  PathBuffer copy;
  copyBounded(copy, tree->path, sizeof copy);
  // Up to the run directory's own name, the slashes before it included.
  size_t length = morvex::splitPath(copy, strlen(copy)).nameStart;
  for (size_t end = 1; end < length; ++end) {
    if (copy[end] != '/' || copy[end - 1] == '/') continue;
    copy[end] = '\0';
    int result = mkdir(copy, 0700);
    struct stat made;
    if (result == 0 && lstat(copy, &made) == 0) rememberMadeAncestor(tree, made);
    copy[end] = '/';
    if (result != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

bool createRunTree(RunTree* tree) {
  if (tree->created) return true;
  int made = mkdir(tree->path, 0700);
  if (made != 0 && errno == ENOENT) {
    if (!createMissingAncestors(tree)) return false;
    made = mkdir(tree->path, 0700);
  }
  if (made != 0) {
    if (errno == EEXIST) {
      failRun(STDERR_FILENO, Reason::kNone, "Error, run directory '%s' already exists.",
              tree->path);
    }
    return false;
  }
  int descriptor = open(tree->path, kDirectoryOpenFlags);
  struct stat status;
  if (descriptor < 0 || fstat(descriptor, &status) != 0) {
    // Made but not held (no descriptor left, or a umask that took the
    // owner's own rights): it is still empty, and it goes.
    int error = errno;
    if (descriptor >= 0) close(descriptor);
    rmdir(tree->path);
    errno = error;
    return false;
  }
  // In use for as long as the run holds the descriptor: a later run's sweep
  // of what dead runs left takes an exclusive lock first, and leaves this
  // one alone. A file system without locks leaves the run unlocked, and the
  // sweep, which can't lock there either, leaves everything alone.
  flock(descriptor, LOCK_SH | LOCK_NB);
  // Only a marked directory is ever taken for a dead run's; the mark goes on
  // after the lock, so no sweep can take a live run's directory in between.
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
    markRunDirectory(descriptor, status.st_ino, now.tv_sec);
  }
  tree->descriptor = descriptor;
  identifyRunTree(tree, status.st_dev, status.st_ino);
  tree->created = 1;
  return true;
}

void removeMadeAncestors(const RunTree& tree) {
  PathBuffer path;
  copyBounded(path, tree.path, sizeof path);
  size_t length = strlen(path);
  for (size_t i = 0; i < tree.madeAncestors; ++i) {
    morvex::PathParts parts = morvex::splitPath(path, length);
    length = parts.parentLength;
    if (parts.nameLength == 0 || length <= 1) return;
    path[length] = '\0';
    struct stat status;
    if (lstat(path, &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_dev != tree.madeAncestor[i].device ||
        status.st_ino != tree.madeAncestor[i].inode || rmdir(path) != 0) {
      return;
    }
  }
}

int openEntryParent(RunTree* tree, const char* name, const char** leaf) {
  return openEntryParentWith(&launcherParents, tree, name, leaf);
}

int openEntryParentWith(EntryParents* parents, RunTree* tree, const char* name, const char** leaf) {
  EntryParents& cache = *parents;
  if (!createRunTree(tree)) return -1;
  // An entry's name has one spelling (payload/entry_name.h): its last '/'
  // is the one before its leaf.
  const char* slash = strrchr(name, '/');
  *leaf = slash == nullptr ? name : slash + 1;
  size_t prefixLength = slash == nullptr ? 0 : static_cast<size_t>(slash - name);
  if (cache.descriptor >= 0 && cache.tree == tree && cache.prefixLength == prefixLength &&
      memcmp(cache.prefix, name, prefixLength) == 0) {
    return cache.descriptor;
  }
  closeEntryParentsOf(&cache);

  int descriptor = tree->descriptor;
  char component[morvex::kNameBufferSize];
  const char* start = name;
  for (const char* p = name; p < name + prefixLength + 1; ++p) {
    if (p < name + prefixLength && *p != '/') continue;
    size_t length = static_cast<size_t>(p - start);
    const char* componentStart = start;
    start = p + 1;
    if (length == 0 || isComponent(componentStart, length, ".")) continue;
    memcpy(component, componentStart, length);
    component[length] = '\0';
    int below = enterDirectory(descriptor, component);
    int error = errno;
    if (descriptor != tree->descriptor) close(descriptor);
    if (below < 0) {
      errno = error;
      return -1;
    }
    descriptor = below;
  }
  // Entries at the top use the tree's own descriptor, borrowed: one
  // descriptor fewer counts under a tight limit.
  cache.descriptor = descriptor;
  cache.tree = tree;
  memcpy(cache.prefix, name, prefixLength);
  cache.prefixLength = prefixLength;
  return descriptor;
}

void closeEntryParents() { closeEntryParentsOf(&launcherParents); }

void closeEntryParentsOf(EntryParents* parents) {
  EntryParents& cache = *parents;
  bool borrowed = cache.tree != nullptr && cache.descriptor == cache.tree->descriptor;
  if (cache.descriptor >= 0 && !borrowed) {
    close(cache.descriptor);
  }
  cache.descriptor = -1;
  cache.tree = nullptr;
  cache.prefixLength = 0;
}

bool runTreeStillAtPath(const RunTree& tree) {
  // A payload without entries made no tree: there is nothing to start.
  if (!tree.identified) return true;
  struct stat status;
  return lstat(tree.path, &status) == 0 && S_ISDIR(status.st_mode) &&
         sameIdentity(status, tree.device, tree.inode);
}

void releaseRunTree(RunTree* tree) {
  if (launcherParents.tree == tree) closeEntryParents();
  if (tree->created && tree->descriptor >= 0) close(tree->descriptor);
  tree->descriptor = -1;
  tree->created = 0;
  tree->identified = 0;
}

void identifyRunTree(RunTree* tree, dev_t device, ino_t inode) {
  tree->device = device;
  tree->inode = inode;
  tree->identified = 1;
}
