// The floor: the least work that gets a tree carried in a program's own
// memory onto this filesystem, runs its main and takes the tree away again.
// What any one-file launcher must do at the least, and nothing more: no
// checks, no name template, no record of what was made, no signal handling.
//
// The payload is the one morvex-pack writes for the same tree (same bytes,
// same order), linked in by floor_blob.S into a read-only section of its own,
// page-aligned, as the launcher carries it. Each file is written with write()
// calls of 256 KiB straight from that memory, into a file opened with
// O_CREAT and the final mode (0700 for an executable entry, 0600 otherwise);
// each directory is made once with mkdir. The main (the first entry) is
// started with posix_spawn and the floor's own arguments, waited for, and the
// tree removed by a walk with unlinkat. The exit code is the child's.
//
// Built with -DKERNEL_COPY it is the kernel-copy floor: each file's bytes go
// from the floor's own file to the new file by sendfile, so the kernel copies
// from the page cache without the bytes passing through user memory. Both are
// one thread, as the least a launcher on one core can do.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sendfile.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern const unsigned char floorPayloadStart[];
extern char** environ;

enum { kChunk = 256 * 1024, kPathMax = 4096, kDirSlots = 8192 };

static const char* madeDirs[kDirSlots];

static uint64_t hashOf(const char* s, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ (unsigned char)s[i]) * 1099511628211ull;
  return h;
}

// mkdir for the directory path[0..length) unless this run has made it.
static void makeDirOnce(char* path, size_t length) {
  size_t slot = hashOf(path, length) % kDirSlots;
  while (madeDirs[slot] != NULL) {
    if (strlen(madeDirs[slot]) == length && memcmp(madeDirs[slot], path, length) == 0) return;
    slot = (slot + 1) % kDirSlots;
  }
  path[length] = '\0';
  mkdir(path, 0700);
  madeDirs[slot] = strdup(path);
  path[length] = '/';
}

#ifndef KERNEL_COPY
static void writeAll(int fd, const unsigned char* data, uint64_t size) {
  while (size > 0) {
    size_t chunk = size < kChunk ? (size_t)size : kChunk;
    ssize_t written = write(fd, data, chunk);
    if (written <= 0) {
      perror("floor: write");
      exit(2);
    }
    data += written;
    size -= (uint64_t)written;
  }
}
#endif

#ifdef KERNEL_COPY
// Where floorPayloadStart lies in the floor's own file: the loadable segment
// that holds it maps the file at a fixed distance.
static int ownFile = -1;
static off_t payloadFileOffset;

static int findPayloadSegment(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  uintptr_t at = (uintptr_t)floorPayloadStart;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + ph->p_vaddr;
    if (ph->p_type == PT_LOAD && at >= start && at < start + ph->p_filesz) {
      payloadFileOffset = (off_t)(ph->p_offset + (at - start));
      return 1;
    }
  }
  return 0;
}

static void openOwnFile(void) {
  ownFile = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (ownFile < 0 || dl_iterate_phdr(findPayloadSegment, NULL) == 0) {
    perror("floor: own file");
    exit(2);
  }
}

static void copyAll(int fd, const unsigned char* data, uint64_t size) {
  off_t from = payloadFileOffset + (off_t)(data - floorPayloadStart);
  while (size > 0) {
    size_t chunk = size < (1u << 30) ? (size_t)size : (1u << 30);
    ssize_t copied = sendfile(fd, ownFile, &from, chunk);
    if (copied <= 0) {
      perror("floor: sendfile");
      exit(2);
    }
    size -= (uint64_t)copied;
  }
}
#endif

static void removeTree(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    if (entry->d_type == DT_DIR) {
      removeTree(fd, n);
    } else if (unlinkat(fd, n, 0) != 0) {
      removeTree(fd, n);  // DT_UNKNOWN on some filesystems: try it as a directory
    }
  }
  closedir(dir);
  unlinkat(parent, name, AT_REMOVEDIR);
}

int main(int argc, char** argv) {
  (void)argc;
  const char* tmp = getenv("TMPDIR");
  if (tmp == NULL || tmp[0] == '\0') tmp = "/tmp";
  struct timeval now;
  gettimeofday(&now, NULL);
  char run[kPathMax];
  snprintf(run, sizeof run, "%s/floor_%d_%ld", tmp, (int)getpid(),
           (long)now.tv_sec * 1000000L + now.tv_usec);
  if (mkdir(run, 0700) != 0) {
    perror("floor: mkdir");
    return 2;
  }
  size_t runLength = strlen(run);
#ifdef KERNEL_COPY
  openOwnFile();
#endif

  char path[kPathMax];
  char mainPath[kPathMax] = "";
  memcpy(path, run, runLength);
  path[runLength] = '/';
  const unsigned char* p = floorPayloadStart + 3;  // past the magic
  for (;;) {
    const char* name = (const char*)p;
    size_t nameLength = strlen(name);
    if (nameLength == 0) break;
    p += nameLength + 1;
    unsigned char flags = *p++;
    memcpy(path + runLength + 1, name, nameLength + 1);
    for (size_t i = runLength + 1; path[i] != '\0'; ++i) {
      if (path[i] == '/') makeDirOnce(path, i);
    }
    if (mainPath[0] == '\0') memcpy(mainPath, path, runLength + 1 + nameLength + 1);
    if (flags & 2) {  // a link: its target follows
      const char* target = (const char*)p;
      p += strlen(target) + 1;
      if (symlink(target, path) != 0) perror("floor: symlink");
      continue;
    }
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= (uint64_t)p[i] << (8 * i);
    p += 8;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (flags & 1) ? 0700 : 0600);
    if (fd < 0) {
      perror("floor: open");
      return 2;
    }
#ifdef KERNEL_COPY
    copyAll(fd, p, size);
#else
    writeAll(fd, p, size);
#endif
    close(fd);
    p += size;
  }

  argv[0] = mainPath;
  pid_t child;
  int status = 0;
  int error = posix_spawn(&child, mainPath, NULL, NULL, argv, environ);
  if (error != 0) {
    fprintf(stderr, "floor: posix_spawn: %s\n", strerror(error));
    status = 2 << 8;
  } else {
    while (waitpid(child, &status, 0) < 0) {
    }
  }
  removeTree(AT_FDCWD, run);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
