#pragma once

#include <QtGlobal>

// A QThread's wait() returns before the thread is gone: Qt starts its
// threads detached and wakes the waiter at the end of run(), and the C
// library then still runs the thread's thread-local destructors and hands
// its memory back. A process that goes on to its exit handlers and static
// destructors meanwhile races that clean-up, so the end of the thread
// itself is awaited.
namespace ThreadExit {

// The calling thread's id in the kernel.
qint64 currentThreadId();

// Waits, at most timeoutMs, until the thread `id` of this process has
// ended; true when it has.
bool waitForEnd(qint64 id, int timeoutMs);

} // namespace ThreadExit
