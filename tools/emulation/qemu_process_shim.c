/*
 * Preloaded into armhf programs run under qemu-user on the development
 * machine, and into every program of a ThreadSanitizer test run; never
 * installed on the board.
 *
 * Qt starts child processes with clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD),
 * which qemu-user rejects, and it only takes that road when a probe with
 * waitid(P_PIDFD, ...) says the kernel has pidfds. Failing that probe makes
 * Qt use its plain fork() road, which qemu-user emulates. The preload is
 * dropped from the environment at once so that the (host) programs the
 * emulated one starts never see it.
 *
 * ThreadSanitizer cannot follow a child that shares its parent's memory
 * until it execs: what its runtime notes in the child lands in the parent
 * (which then dies at its next new thread, or no longer takes signals). With
 * OZM_SHIM_KEEP_PRELOAD set the preload stays, so that every program of the
 * run starts its children with fork().
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/syscall.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

__attribute__((constructor)) static void dropPreload(void)
{
    if (!getenv("OZM_SHIM_KEEP_PRELOAD"))
        unsetenv("LD_PRELOAD");
}

long syscall(long number, ...)
{
    static long (*real)(long, ...);
    long a[6];
    va_list ap;
    va_start(ap, number);
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(ap, long);
    va_end(ap);
    if (!real)
        real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    if (number == SYS_waitid && a[0] == P_PIDFD) {
        errno = ENOSYS;
        return -1;
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
