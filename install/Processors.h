#pragma once

// How many processors this process may run on (taskset and cgroups' cpusets
// narrow them); at least 1.
int usableProcessors();
