#include "host/capture/folder.h"

#include "host/capture/format.h"
#include "host/capture/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace tool {

namespace fs = std::filesystem;

namespace {

constexpr char kPrefix[] = "capture-";
constexpr char kExtension[] = ".jsonl";
// Past this many names taken in one second, something else is wrong.
constexpr int kMaxSuffix = 100;

std::string utc_stamp(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// STEM EXT, or STEM-2 EXT, ... : the first that could be made new.
std::string make_new(const std::string& stem, const std::string& extension) {
    for (int n = 1; n <= kMaxSuffix; ++n) {
        const std::string path = stem + (n == 1 ? "" : "-" + std::to_string(n)) + extension;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) throw CaptureError(path + ": cannot create: " + std::strerror(errno));
    }
    throw CaptureError(stem + extension + ": " + std::to_string(kMaxSuffix) +
                       " captures of that second already");
}

// A capture's place among its folder's: its start, then its number within
// that second (STEM is 1; STEM-9 before STEM-10).
std::pair<std::string, int> order_of(const std::string& name) {
    const std::string stem = name.substr(0, name.size() - (sizeof kExtension - 1));
    // The stamp has no dash: one after the prefix's comes before a number.
    const std::size_t dash = stem.rfind('-');
    if (dash < sizeof kPrefix - 1 || dash + 1 == stem.size() || stem.size() - dash > 4 ||
        stem.find_first_not_of("0123456789", dash + 1) != std::string::npos)
        return {stem, 1};
    return {stem.substr(0, dash), std::stoi(stem.substr(dash + 1))};
}

}  // namespace

bool names_a_folder(const std::string& path) {
    std::error_code ec;
    return (!path.empty() && path.back() == '/') || fs::is_directory(path, ec);
}

std::string new_capture_in_folder(const std::string& folder,
                                  std::chrono::system_clock::time_point at) {
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST)
        throw CaptureError(folder + ": cannot make the folder: " + std::strerror(errno));
    return make_new((fs::path(folder) / (kPrefix + utc_stamp(at))).string(), kExtension);
}

std::string new_capture_beside(const std::string& file, std::chrono::system_clock::time_point at) {
    const fs::path p(file);
    return make_new((p.parent_path() / p.stem()).string() + "-" + utc_stamp(at),
                    p.extension().string());
}

std::vector<std::string> keep_newest_captures(const std::string& folder, std::size_t keep) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(kPrefix, 0) == 0 && name.size() > sizeof kExtension &&
            name.compare(name.size() - (sizeof kExtension - 1), std::string::npos, kExtension) ==
                0 &&
            is_capture_file(e.path().string()))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return order_of(a) < order_of(b); });
    std::vector<std::string> removed;
    for (std::size_t i = 0; i + keep < names.size(); ++i) {
        const std::string path = (fs::path(folder) / names[i]).string();
        if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

}  // namespace tool
