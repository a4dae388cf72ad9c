#include "install/ThreadExit.h"

#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace ThreadExit {

qint64 currentThreadId()
{
    return qint64(::syscall(SYS_gettid));
}

bool waitForEnd(qint64 id, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Signal 0 only asks whether the thread still exists.
        if (::syscall(SYS_tgkill, ::getpid(), pid_t(id), 0) != 0 && errno == ESRCH)
            return true;
        if (clock.elapsed() >= timeoutMs)
            return false;
        ::usleep(1000);
    }
}

} // namespace ThreadExit
