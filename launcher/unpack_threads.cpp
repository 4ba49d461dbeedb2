#include "launcher/unpack_threads.h"

#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Writing a file needs little stack; this leaves room for the sanitizers'
// frames. Only the touched pages count; the lowest page stays unmapped, so
// an overflow faults instead of writing below.
constexpr size_t kStackSize = 512 * 1024;

struct UnpackThread {
  pthread_t thread;
  unsigned char* mapping;  // the guard page, then the stack
  sigjmp_buf fault;
  volatile sig_atomic_t armed;
};

UnpackThread threads[kMaxUnpackThreads - 1];
int started;
void (*threadBody)(void*);
void (*threadOnFault)(void*);
void* threadContext;

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

unsigned char* stackOf(const UnpackThread& thread) { return thread.mapping + pageSize(); }

void* runUnpackThread(void* argument) {
  UnpackThread* self = static_cast<UnpackThread*>(argument);
  if (sigsetjmp(self->fault, 0) != 0) {
    threadOnFault(threadContext);
    return nullptr;
  }
  self->armed = 1;
  threadBody(threadContext);
  self->armed = 0;
  return nullptr;
}

// Which thread this is, told by the stack it runs on, never by an id: a
// thread may fault before its creator has the id back from pthread_create,
// and a new thread has no alternate signal stack, so the handler runs on its
// own.
UnpackThread* thisUnpackThread() {
  unsigned char marker;
  uintptr_t here = reinterpret_cast<uintptr_t>(&marker);
  for (int i = 0; i < started; ++i) {
    uintptr_t low = reinterpret_cast<uintptr_t>(stackOf(threads[i]));
    if (here >= low && here < low + kStackSize) return &threads[i];
  }
  return nullptr;
}

}  // namespace

int coresAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

int startUnpackThreads(int count, void (*body)(void*), void (*onFault)(void*), void* context) {
  if (count > kMaxUnpackThreads - 1) count = kMaxUnpackThreads - 1;
  threadBody = body;
  threadOnFault = onFault;
  threadContext = context;
  started = 0;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  while (started < count) {
    UnpackThread& thread = threads[started];
    void* mapping = mmap(nullptr, pageSize() + kStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) break;
    thread.mapping = static_cast<unsigned char*>(mapping);
    mprotect(thread.mapping, pageSize(), PROT_NONE);
    thread.armed = 0;
    // Counted before it runs, so that its stack is known if it faults at
    // once.
    ++started;
    if (pthread_attr_setstack(&attributes, stackOf(thread), kStackSize) != 0 ||
        pthread_create(&thread.thread, &attributes, runUnpackThread, &thread) != 0) {
      --started;
      munmap(thread.mapping, pageSize() + kStackSize);
      break;
    }
  }
  pthread_attr_destroy(&attributes);
  return started;
}

void joinUnpackThreads() {
  for (int i = 0; i < started; ++i) {
    pthread_join(threads[i].thread, nullptr);
    munmap(threads[i].mapping, pageSize() + kStackSize);
  }
  started = 0;
}

bool unpackThreadTakesFault() {
  UnpackThread* self = thisUnpackThread();
  return self != nullptr && self->armed != 0;
}

void leaveUnpackThreadAfterFault() {
  UnpackThread* self = thisUnpackThread();
  self->armed = 0;
  siglongjmp(self->fault, 1);
}
