// What Prometheus's client libraries call the process metrics, read from
// /proc/self at each scrape: CPU time, memory, file descriptors and when the
// process started.
#pragma once

#include <optional>

namespace tool {

struct ProcessStats {
    double cpu_seconds = 0;  // user and system
    double resident_bytes = 0;
    double virtual_bytes = 0;
    double open_fds = 0;
    double max_fds = 0;     // the soft limit
    double start_time = 0;  // seconds since the epoch
};

// None where /proc cannot be read (another system, or hidden from the run).
std::optional<ProcessStats> read_process_stats();

}  // namespace tool
