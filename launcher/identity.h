// Which directory a descriptor or a status names, and on which mount it
// lies. A bind mount of a file system shows the same device as the file
// system itself: only the mount's own id tells it apart.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// The same file: the same device and inode.
bool sameIdentity(const struct stat& a, const struct stat& b);
bool sameIdentity(const struct stat& status, dev_t device, ino_t inode);

// The id of the mount the file open at `descriptor` lies on: statx's mount
// id, or else the "mnt_id" line of /proc/self/fdinfo/<descriptor>. False
// when neither can be had (a kernel before both, no /proc).
bool mountIdOf(int descriptor, uint64_t* id);

// What is known of the mount a walk started on.
struct MountIdentity {
  dev_t device;
  uint64_t mountId;
  bool mountIdKnown;
};

// The mount of the directory open at `descriptor`, whose status is `status`.
MountIdentity mountIdentityOf(int descriptor, const struct stat& status);

// True when the directory open at `descriptor` (status `status`) lies on
// the mount `mount` names. Where the mount's id was known and this one's
// can't be had, the answer is false: never crossing matters more than
// finishing.
bool onSameMount(const MountIdentity& mount, int descriptor, const struct stat& status);
