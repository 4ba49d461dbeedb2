// The threads that write a stored payload's files beside the launcher's own
// thread. Each runs on a stack mapped for it alone (the one allocation,
// handed back once it is joined), with the launcher's signal mask: every
// handled signal stays blocked in them and is taken by the launcher's thread
// alone, at its defined points. A thread is known by the stack it runs on,
// so a fault on the payload's pages is routed back to the thread that took
// it.
#pragma once

// At most this many threads write, the launcher's own included.
inline constexpr int kMaxUnpackThreads = 8;

// How many cores this process may run on (sched_getaffinity); 1 when that
// can't be told.
int coresAllowed();

// Starts up to `count` threads (at most kMaxUnpackThreads - 1), each running
// body(context) on a stack of its own. A fault on the payload's pages in
// one of them (see unpackThreadTakesFault) ends its body early, and
// onFault(context) runs on that thread instead. Gives how many started,
// which may be fewer than asked, or none.
int startUnpackThreads(int count, void (*body)(void*), void (*onFault)(void*), void* context);

// Waits for the end of every thread startUnpackThreads started, then hands
// their stacks back. Once it returns the process has the launcher's thread
// alone.
void joinUnpackThreads();

// For a SIGBUS handler: true when the fault is one of these threads'.
// leaveUnpackThreadAfterFault then ends that thread's body from within the
// handler.
bool unpackThreadTakesFault();
[[noreturn]] void leaveUnpackThreadAfterFault();
