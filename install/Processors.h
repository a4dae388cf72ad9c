#pragma once

// How many processors this process may run on (taskset and cgroups' cpusets
// narrow them); at least 1.
int usableProcessors();

// The one switch of the helper threads that only pay beside a second
// processor: the tar writer's thread behind, the stamps set behind, the
// overlapped writes of plain runs, the read-back behind the writes, the
// window of zlib records, and the digest list checked in parts.
// By default they run where the process has more than one processor; on a
// board with one (or under `taskset -c 0`) every one of them takes its
// one-thread path. Tests set the switch to reach either path on any machine.
// The FLAC pair and the early digest read do not ask: they run everywhere.
enum class HelperThreads { ByProcessors, Never, Always };

void setHelperThreads(HelperThreads mode);
bool useHelperThreads();
