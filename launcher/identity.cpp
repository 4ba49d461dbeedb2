/*
 * Compares files by device and inode, and mounts by device plus the kernel's mount id. The mount
 * id comes from a raw statx call on the descriptor itself, or else from the "mnt_id" line of
 * /proc/self/fdinfo. mountIdentityOf records the starting mount once. onSameMount checks each
 * later directory against it: first the device, then the id when the start's id was known.
 */
#include "launcher/identity.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "launcher/proc_file.h"

namespace {

// The kernel's struct statx, up to the mount id; not every C library
// declares it or has a wrapper for the call.
struct KernelStatx {
  uint32_t mask;
  uint32_t blockSize;
  uint64_t attributes;
  uint32_t links;
  uint32_t uid;
  uint32_t gid;
  uint16_t mode;
  uint16_t spare0;
  uint64_t inode;
  uint64_t size;
  uint64_t blocks;
  uint64_t attributesMask;
  uint8_t times[4][16];
  uint32_t rdevMajor;
  uint32_t rdevMinor;
  uint32_t devMajor;
  uint32_t devMinor;
  uint64_t mountId;
  uint8_t spare[256 - 152];
};
// The fields up to devMinor take 144 bytes, mountId takes 8 more, and spare pads the struct to the
// 256 the kernel writes.
static_assert(offsetof(KernelStatx, mountId) == 144, "the kernel's layout");
static_assert(sizeof(KernelStatx) == 256, "the kernel's size");

constexpr unsigned kStatxMountId = 0x1000;
constexpr int kAtEmptyPath = 0x1000;

bool mountIdFromStatx(int descriptor, uint64_t* id) {
#ifdef SYS_statx
  KernelStatx status;
  memset(&status, 0, sizeof status);
  // An empty path with the empty-path flag makes statx describe the open descriptor itself.
  if (syscall(SYS_statx, descriptor, "", kAtEmptyPath, kStatxMountId, &status) != 0) return false;
  // A kernel that can't give the mount id leaves its bit clear in the returned mask; that case
  // falls through to fdinfo.
  if ((status.mask & kStatxMountId) == 0) return false;
  *id = status.mountId;
  return true;
#else
  (void)descriptor;
  (void)id;
  return false;
#endif
}

bool mountIdFromFdinfo(int descriptor, uint64_t* id) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", descriptor);
  char text[512];
  if (readProcFile(AT_FDCWD, path, text, sizeof text) < 0) return false;
  static const char kKey[] = "mnt_id:";
  // Walks the text line by line, moving to just past each newline. It stops at the end of the text
  // or after the last line.
  for (const char* line = text; line != nullptr && *line != '\0';) {
    if (strncmp(line, kKey, sizeof kKey - 1) == 0) {
      const char* at = line + sizeof kKey - 1;
      while (*at == ' ' || *at == '\t') ++at;
      // False when the number after "mnt_id:" can't be read.
      return readProcNumber(at, id) != nullptr;
    }
    line = strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return false;
}

}  // namespace

bool sameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameIdentity(const struct stat& status, dev_t device, ino_t inode) {
  return status.st_dev == device && status.st_ino == inode;
}

bool mountIdOf(int descriptor, uint64_t* id) {
  return mountIdFromStatx(descriptor, id) || mountIdFromFdinfo(descriptor, id);
}

MountIdentity mountIdentityOf(int descriptor, const struct stat& status) {
  MountIdentity mount = {.device = status.st_dev, .mountId = 0, .mountIdKnown = false};
  // When neither source works, mountId stays 0 and mountIdKnown false.
  mount.mountIdKnown = mountIdOf(descriptor, &mount.mountId);
  return mount;
}

bool onSameMount(const MountIdentity& mount, int descriptor, const struct stat& status) {
  if (status.st_dev != mount.device) return false;
  // With no id for the start, the device alone decides.
  if (!mount.mountIdKnown) return true;
  uint64_t id = 0;
  // A start with a known id and a directory whose id can't be had count as different mounts.
  return mountIdOf(descriptor, &id) && id == mount.mountId;
}
