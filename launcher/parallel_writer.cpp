// One lock guards the queue and the first failure; the writes themselves run
// outside it. Files are created exclusively (O_EXCL): the run tree is new,
// so anything already at a file's name is a damaged payload's, and fails
// there as a failed open.

#include "launcher/parallel_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <time.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/entry_writer.h"
#include "launcher/payload_cursor.h"
#include "launcher/payload_guard.h"
#include "launcher/run_tree.h"
#include "launcher/unpack_stop.h"
#include "launcher/unpack_threads.h"
#include "payload/format.h"
#include "payload/little_endian.h"

namespace {

// Below this many payload bytes one thread writes everything: starting
// threads costs more than they win on a small tree.
constexpr uint64_t kParallelMinimum = 4 << 20;

// Consecutive small files of one directory go to one thread together, up
// to this many or this many bytes: a file's creation takes its directory's
// lock in the kernel, so threads that create in different directories at
// once don't wait for each other. A file is never split: writes to one file
// take that file's lock, and ranges of it would be written one after the
// other all the same.
constexpr unsigned kBatchFiles = 64;
constexpr uint64_t kBatchBytes = 1 << 20;

// Consumed payload pages are handed back in steps of this much, behind the
// oldest entry that a thread may still read.
constexpr uintptr_t kReleaseStep = 2 << 20;

// The launcher's thread reads the payload at most this far ahead of the
// oldest queued file, so that the pages it maps on the way are handed back
// soon after: it writes a queued file itself instead of reading on.
constexpr uintptr_t kMostReadAhead = 4 << 20;

// Room for this many queued batches; the launcher's thread writes one
// itself whenever the queue is full.
constexpr size_t kQueueSize = 512;

// Each thread holds its directory and the file it writes; beside those
// the launcher keeps this many descriptors for itself.
constexpr rlim_t kDescriptorsKept = 64;

// Consecutive file entries of one directory, from the name of the first
// (in the payload; every entry of it read and checked already).
struct Job {
  const char* name;
  unsigned count;
};

enum class Failure : uint8_t { kNone, kOpen, kWrite, kUnreadable };

struct Shared {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t jobQueued = PTHREAD_COND_INITIALIZER;
  pthread_cond_t jobDone;
  Job queue[kQueueSize];
  size_t first;    // the oldest queued job
  size_t queued;   // how many
  size_t writing;  // jobs taken and not done yet
  // What each thread writes now (its job's name), for the release of
  // consumed pages; null while it writes nothing.
  const unsigned char* inProgress[kMaxUnpackThreads];
  int threadsStarted;
  bool reading;  // the launcher's thread still queues jobs
  bool stopping;
  // The first failure on any thread, and what it names.
  Failure failure;
  int error;
  const char* failedName;
  // Set once the kernel could not copy between the two files: from then on
  // every thread writes from the payload's pages.
  bool noKernelCopy;
  PayloadBytes payload;
  RunTree* tree;
  const unsigned char* releasedBelow;
  bool active;
};

Shared shared;

void lock() { pthread_mutex_lock(&shared.lock); }
void unlock() { pthread_mutex_unlock(&shared.lock); }

bool stopping() { return __atomic_load_n(&shared.stopping, __ATOMIC_ACQUIRE); }

// Keeps the first failure and tells every thread to stop. errno is not
// touched.
void recordFailure(Failure failure, int error, const char* name) {
  lock();
  if (shared.failure == Failure::kNone) {
    shared.failure = failure;
    shared.error = error;
    shared.failedName = name;
  }
  __atomic_store_n(&shared.stopping, true, __ATOMIC_RELEASE);
  pthread_cond_broadcast(&shared.jobQueued);
  pthread_cond_broadcast(&shared.jobDone);
  unlock();
}

// Copies [data, data + count) from the payload's source file to the file's
// position; gives how many, 0 once the kernel can't copy between the two
// (then nothing was written), -1 with errno set when it fails, and -2 when
// the source file ends before its payload does.
ssize_t copyContents(int descriptor, const unsigned char* data, size_t count) {
  int source = payloadSourceFile();
  if (source < 0 || __atomic_load_n(&shared.noKernelCopy, __ATOMIC_RELAXED)) return 0;
  off_t from = static_cast<off_t>(shared.payload.sourceOffset +
                                  static_cast<uint64_t>(data - shared.payload.begin));
  for (;;) {
    ssize_t sent = sendfile(descriptor, source, &from, count);
    if (sent > 0) return sent;
    if (sent == 0) return -2;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EXDEV) {
      __atomic_store_n(&shared.noKernelCopy, true, __ATOMIC_RELAXED);
      return 0;
    }
    // An I/O error is the payload's when its pages can't be read, and the
    // target's otherwise.
    if (errno == EIO) {
      touchPayloadPages(data, count);
      errno = EIO;
    }
    return -1;
  }
}

// Writes one file; false once a failure is recorded.
bool writeFile(const char* storedName, uint8_t entryFlags, const unsigned char* contents,
               uint64_t size, EntryParents* parents) {
  char name[morvex::kNameBufferSize];
  // Copied before use: a page of the payload that can't be read faults
  // here, on this thread, instead of failing a system call.
  size_t nameLength = strlen(storedName);
  memcpy(name, storedName, nameLength + 1);
  const char* leaf = nullptr;
  int parent = openEntryParentWith(parents, shared.tree, name, &leaf);
  if (parent < 0) {
    recordFailure(Failure::kOpen, errno, storedName);
    return false;
  }
  int descriptor = openat(parent, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    recordFailure(Failure::kOpen, errno, storedName);
    return false;
  }
  uint64_t done = 0;
  bool failed = false;
  while (done < size && !failed && !stopping()) {
    uint64_t left = size - done;
    size_t piece = left < kEntryWriteSize ? static_cast<size_t>(left) : kEntryWriteSize;
    const unsigned char* data = contents + done;
    ssize_t sent = copyContents(descriptor, data, piece);
    if (sent > 0) {
      done += static_cast<uint64_t>(sent);
    } else if (sent == -2) {
      recordFailure(Failure::kUnreadable, 0, storedName);
      failed = true;
    } else if (sent < 0) {
      recordFailure(Failure::kWrite, errno, storedName);
      failed = true;
    } else if (!writeContents(descriptor, data, piece)) {
      // The kernel reads stored bytes straight from the payload's pages: one
      // it can't read in fails the write with EFAULT where a copy would have
      // raised SIGBUS, and is the same failure.
      bool unreadable = errno == EFAULT && shared.payload.fileBacked;
      recordFailure(unreadable ? Failure::kUnreadable : Failure::kWrite, errno, storedName);
      failed = true;
    } else {
      done += piece;
    }
  }
  if ((entryFlags & morvex::kFlagExecutable) && !failed && !stopping()) {
    makeExecutable(descriptor);
  }
  if (close(descriptor) != 0 && !failed) {
    recordFailure(Failure::kWrite, errno, storedName);
    failed = true;
  }
  return !failed && !stopping();
}

// Writes the job's files, reading their entries again from the payload;
// a failure is recorded, and the thread goes on to find the queue stopped.
void writeJob(const Job& job, EntryParents* parents) {
  const unsigned char* at = reinterpret_cast<const unsigned char*>(job.name);
  for (unsigned i = 0; i < job.count; ++i) {
    const char* name = reinterpret_cast<const char*>(at);
    at += strlen(name) + 1;
    uint8_t flags = *at++;
    uint64_t size = morvex::readLittleEndian(at, morvex::kSizeFieldBytes);
    at += morvex::kSizeFieldBytes;
    if (!writeFile(name, flags, at, size, parents)) return;
    at += size;
  }
}

// Takes the oldest queued job; false when there is none to take and none
// will come, or the writing stops. Under the lock.
bool takeJob(Job* job, int self, bool wait) {
  for (;;) {
    if (shared.stopping) return false;
    if (shared.queued > 0) break;
    if (!shared.reading || !wait) return false;
    pthread_cond_wait(&shared.jobQueued, &shared.lock);
  }
  *job = shared.queue[shared.first];
  shared.first = (shared.first + 1) % kQueueSize;
  --shared.queued;
  ++shared.writing;
  shared.inProgress[self] = reinterpret_cast<const unsigned char*>(job->name);
  return true;
}

void jobDone(int self) {
  lock();
  --shared.writing;
  shared.inProgress[self] = nullptr;
  if (shared.writing == 0 && shared.queued == 0) pthread_cond_broadcast(&shared.jobDone);
  unlock();
}

// The threads are numbered in the order they take their first job; the
// launcher's own is 0.
int nextThreadNumber = 1;

void writerThread(void*) {
  EntryParents parents;
  lock();
  int self = nextThreadNumber++;
  unlock();
  for (;;) {
    Job job;
    lock();
    bool taken = takeJob(&job, self, true);
    unlock();
    if (!taken) break;
    writeJob(job, &parents);
    jobDone(self);
  }
  closeEntryParentsOf(&parents);
}

void writerThreadFaulted(void*) { recordFailure(Failure::kUnreadable, 0, nullptr); }

// The launcher's thread writes a queued job itself; false when there was
// none.
EntryParents launcherThreadParents;
bool writeOneQueuedJob() {
  Job job;
  lock();
  bool taken = takeJob(&job, 0, false);
  unlock();
  if (!taken) return false;
  writeJob(job, &launcherThreadParents);
  jobDone(0);
  return true;
}

// Ends every thread; once it returns the launcher's thread is alone. Also
// what the failure path calls before it removes the run directory.
void stopWriters() {
  if (!shared.active) return;
  lock();
  __atomic_store_n(&shared.stopping, true, __ATOMIC_RELEASE);
  shared.reading = false;
  pthread_cond_broadcast(&shared.jobQueued);
  unlock();
  joinUnpackThreads();
  closeEntryParentsOf(&launcherThreadParents);
  shared.active = false;
  setRunWritersStop(nullptr);
}

// A failure recorded on any thread ends the run as it would on one.
void failIfRecorded() {
  lock();
  Failure failure = shared.failure;
  int error = shared.error;
  const char* name = shared.failedName;
  unlock();
  if (failure == Failure::kNone) return;
  stopWriters();
  if (failure == Failure::kUnreadable) failUnreadablePayload();
  if (name != nullptr) composeTargetPath(name);
  errno = error;
  if (failure == Failure::kOpen) failOpen();
  failUnpack();
}

// Hands back the payload's pages below what any thread may still read.
void releaseBehindWriters(const unsigned char* cursor) {
  if (!shared.payload.fileBacked ||
      static_cast<uintptr_t>(cursor - shared.releasedBelow) < kReleaseStep) {
    return;
  }
  const unsigned char* oldest = cursor;
  lock();
  if (shared.queued > 0) {
    oldest = reinterpret_cast<const unsigned char*>(shared.queue[shared.first].name);
  }
  for (const unsigned char* name : shared.inProgress) {
    if (name != nullptr && name < oldest) oldest = name;
  }
  unlock();
  shared.releasedBelow = cursor;
  releaseConsumedPayload(oldest, kReleaseStep);
}

void queueJob(const Job& job) {
  for (;;) {
    failIfRecorded();
    stopIfDue();
    lock();
    bool ahead =
        shared.queued > 0 &&
        static_cast<uintptr_t>(job.name - shared.queue[shared.first].name) > kMostReadAhead;
    if (shared.queued < kQueueSize && !ahead) {
      shared.queue[(shared.first + shared.queued) % kQueueSize] = job;
      ++shared.queued;
      pthread_cond_signal(&shared.jobQueued);
      unlock();
      return;
    }
    unlock();
    writeOneQueuedJob();
  }
}

// How many threads write beside the launcher's: one fewer than the cores
// it may use, within the cap and what the descriptor limit leaves.
int threadsWanted() {
  int cores = coresAllowed();
  int wanted = (cores < kMaxUnpackThreads ? cores : kMaxUnpackThreads) - 1;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    rlim_t spare = limit.rlim_cur > kDescriptorsKept ? limit.rlim_cur - kDescriptorsKept : 0;
    if (static_cast<rlim_t>(wanted) > spare / 2) wanted = static_cast<int>(spare / 2);
  }
  return wanted;
}

// The threads start with the first file: by then the run tree exists, and
// a tree with nothing but links starts none.
void startThreadsIfDue() {
  if (shared.threadsStarted != 0) return;
  shared.threadsStarted = -1;
  int wanted = threadsWanted();
  if (wanted > 0) {
    setRunWritersStop(stopWriters);
    int started = startUnpackThreads(wanted, writerThread, writerThreadFaulted, nullptr);
    if (started > 0) shared.threadsStarted = started;
  }
}

// The batch the launcher's thread gathers: consecutive files of one
// directory, queued once it is full or the next entry doesn't belong.
struct Batch {
  const char* name;
  size_t directoryLength;
  unsigned count;
  uint64_t bytes;
};

Batch batch;

void queueBatch() {
  if (batch.count == 0) return;
  queueJob(Job{batch.name, batch.count});
  batch.count = 0;
  batch.bytes = 0;
}

timespec deadlineAfter(int64_t nanoseconds) {
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_nsec += nanoseconds;
  at.tv_sec += at.tv_nsec / 1000000000;
  at.tv_nsec %= 1000000000;
  return at;
}

// A signal is looked at this often while the launcher's thread waits for
// the others.
constexpr int64_t kWaitStep = 200 * 1000;

}  // namespace

bool startParallelWriting(const PayloadBytes& payload, RunTree* tree) {
  if (static_cast<uint64_t>(payload.end - payload.begin) < kParallelMinimum) return false;
  if (threadsWanted() < 1) return false;
  shared.first = 0;
  shared.queued = 0;
  shared.writing = 0;
  for (const unsigned char*& name : shared.inProgress) name = nullptr;
  shared.threadsStarted = 0;
  shared.reading = true;
  shared.stopping = false;
  shared.failure = Failure::kNone;
  shared.error = 0;
  shared.failedName = nullptr;
  shared.noKernelCopy = false;
  shared.payload = payload;
  shared.tree = tree;
  shared.releasedBelow = payload.begin;
  static bool clockSet = false;
  if (!clockSet) {
    // Its waits are timed on the monotonic clock.
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&shared.jobDone, &attributes);
    pthread_condattr_destroy(&attributes);
    clockSet = true;
  }
  nextThreadNumber = 1;
  batch = Batch{};
  shared.active = true;
  return true;
}

void queueFileEntry(const char* storedName, uint64_t size) {
  const char* leaf = nullptr;
  targetParent(&leaf);
  startThreadsIfDue();
  // The directory, as the name spells it: what a batch shares.
  size_t directoryLength = static_cast<size_t>(leaf - targetName());
  bool joins = batch.count > 0 && batch.count < kBatchFiles && batch.bytes + size <= kBatchBytes &&
               directoryLength == batch.directoryLength &&
               memcmp(batch.name, storedName, directoryLength) == 0;
  if (!joins) {
    queueBatch();
    batch.name = storedName;
    batch.directoryLength = directoryLength;
  }
  ++batch.count;
  batch.bytes += size;
  // A large file is a job of its own, and starts at once.
  if (size > kBatchBytes / 2) queueBatch();
  advance(static_cast<size_t>(size));
  releaseBehindWriters(storedCursor());
}

void makeLinkEntry(char* target) {
  queueBatch();
  failIfRecorded();
  const char* leaf = nullptr;
  int parent = targetParent(&leaf);
  readText(kLinkTarget, target);
  unlinkat(parent, leaf, 0);
  if (symlinkat(target, parent, leaf) != 0) failOpen();
}

void finishParallelWriting() {
  queueBatch();
  lock();
  shared.reading = false;
  pthread_cond_broadcast(&shared.jobQueued);
  unlock();
  while (writeOneQueuedJob()) {
    failIfRecorded();
    stopIfDue();
  }
  for (;;) {
    failIfRecorded();
    stopIfDue();
    lock();
    bool done = shared.writing == 0 && shared.queued == 0;
    if (!done) {
      timespec deadline = deadlineAfter(kWaitStep);
      pthread_cond_timedwait(&shared.jobDone, &shared.lock, &deadline);
    }
    unlock();
    if (done) break;
  }
  stopWriters();
  failIfRecorded();
}
