#include "host/http/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

namespace tool {

namespace {

// The system's boot time, seconds since the epoch (btime of /proc/stat).
std::optional<double> boot_time() {
    std::ifstream in("/proc/stat");
    std::string key;
    // A bounded read: btime is among the first few dozen lines.
    for (int i = 0; i < 4096 && in >> key; ++i) {
        if (key == "btime") {
            double t = 0;
            if (in >> t) return t;
            return std::nullopt;
        }
        in.ignore(4096, '\n');
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessStats> read_process_stats() {
    std::ifstream in("/proc/self/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The command's name, in parentheses, may hold blanks: the fields after
    // the last ')' are counted from the state, field 3.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string f[23];
    for (std::string& v : f)
        if (!(fields >> v)) return std::nullopt;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    const std::optional<double> boot = boot_time();
    if (tick <= 0 || page <= 0 || !boot) return std::nullopt;
    ProcessStats s;
    try {
        // Fields 14 and 15 (utime, stime), 22 (starttime), 23 (vsize), 24 (rss).
        s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
        s.start_time = *boot + std::stod(f[19]) / tick;
        s.virtual_bytes = std::stod(f[20]);
        s.resident_bytes = std::stod(f[21]) * page;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (DIR* d = ::opendir("/proc/self/fd")) {
        int n = 0;
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        s.open_fds = n - 1;  // the descriptor the listing itself holds
    }
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) s.max_fds = static_cast<double>(limit.rlim_cur);
    return s;
}

}  // namespace tool
