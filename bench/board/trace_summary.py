#!/usr/bin/env python3
"""Sums up a trace of bench/board/trace-w3.sh (tracefs text of 32-bit ARM).

    trace_summary.py TRACE [SECONDS,SECONDS,...]

Prints the processes started (seconds since the trace's start, how long
each lived), then for the whole trace, or for each stretch between the
given seconds, the time each thread was on the processor and its system
calls by count and time spent in them (a call that sleeps counts its
sleep).
"""
import collections
import re
import sys

UNISTD = '/usr/arm-linux-gnueabihf/include/asm/unistd-eabi.h'
LINE = re.compile(r'^\s*(.+?)-(\d+)\s+\[\d+\]\s+\S+\s+([\d.]+): (\w+): (.*)$')
SWITCH = re.compile(r'prev_comm=(.*?) prev_pid=(\d+) .*==> next_comm=(.*?) next_pid=(\d+)')


def syscall_names():
    names = {}
    try:
        for line in open(UNISTD):
            m = re.match(r'#define __NR_(\w+)\s+\(__NR_SYSCALL_BASE \+ (\d+)\)', line)
            if m:
                names[int(m.group(2))] = m.group(1)
    except OSError:
        pass
    return names


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    names = syscall_names()
    bounds = [float(x) for x in sys.argv[2].split(',')] if len(sys.argv) == 3 else []
    first = None
    entered = {}
    calls = collections.defaultdict(lambda: [0, 0.0])
    on_cpu = collections.defaultdict(float)
    running_since = None
    started = {}
    processes = []

    def stretch(t):
        return sum(1 for b in bounds if t - first >= b)

    for text in open(sys.argv[1], errors='replace'):
        m = LINE.match(text)
        if not m:
            continue
        comm, pid, t, event, rest = m.group(1).strip(), m.group(2), float(m.group(3)), m.group(4), m.group(5)
        if first is None:
            first = t
        if event == 'sys_enter':
            entered[pid] = (int(rest.split()[1]), t)
        elif event == 'sys_exit':
            number = int(rest.split()[1])
            if pid in entered and entered[pid][0] == number:
                t0 = entered.pop(pid)[1]
                key = (stretch(t0), comm, names.get(number, str(number)))
                calls[key][0] += 1
                calls[key][1] += t - t0
        elif event == 'sched_switch':
            s = SWITCH.search(rest)
            if s:
                if running_since is not None:
                    on_cpu[(stretch(running_since), s.group(1))] += t - running_since
                running_since = t
        elif event == 'sched_process_exec':
            started[pid] = (t, rest.split()[0].replace('filename=', ''))
        elif event == 'sched_process_exit' and pid in started:
            t0, name = started.pop(pid)
            processes.append((t0 - first, t - t0, name))
    print('processes started (start, lifetime, program):')
    for p in processes:
        print('  %.3f %.3f %s' % p)
    for n in range(len(bounds) + 1):
        print('--- stretch %d' % n if bounds else '--- the whole trace')
        threads = sorted(((k[1], v) for k, v in on_cpu.items() if k[0] == n), key=lambda x: -x[1])[:8]
        print('  on the processor: ' + ', '.join('%s %.3f s' % x for x in threads))
        top = sorted(((k, v) for k, v in calls.items() if k[0] == n), key=lambda x: -x[1][1])[:16]
        for (_, comm, name), (count, spent) in top:
            print('  %-18s %-16s %7d %8.3f s %7.0f us' % (comm, name, count, spent, spent / count * 1e6))


if __name__ == '__main__':
    main()
