#include "host/common/paths.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <initializer_list>
#include <sys/stat.h>

namespace tool {

namespace {

// NAME in each folder, given relative to the program's; an empty folder is
// one this build does not have (no multiarch name, say).
std::vector<std::string> from_program_dir(std::initializer_list<const char*> folders,
                                          const char* name) {
    const std::filesystem::path dir = program_dir();
    std::vector<std::string> out;
    for (const char* folder : folders) {
        if (*folder == '\0') continue;
        const std::string path = (dir / folder / name).lexically_normal().string();
        bool seen = false;
        for (const std::string& o : out) seen = seen || o == path;
        if (!seen) out.push_back(path);
    }
    return out;
}

std::string first_existing(const std::vector<std::string>& candidates) {
    for (const std::string& c : candidates)
        if (is_file(c)) return c;
    return candidates.front();
}

}  // namespace

bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string program_dir() {
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return "";
    const std::string exe(buf.data(), static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : exe.substr(0, slash);
}

// The installed library folder first (as configured, then Debian's
// multiarch one and the plain lib/), then the build tree's.
std::vector<std::string> plugin_candidates() { return module_candidates("vqz_glacio8000.so"); }

std::vector<std::string> module_candidates(const char* name) {
    return from_program_dir({GLACIO_PLUGIN_DIR_FROM_BINDIR, GLACIO_PLUGIN_DIR_MULTIARCH,
                             "../lib/glacio", GLACIO_PLUGIN_DIR_IN_BUILD},
                            name);
}

std::vector<std::string> sim_candidates() {
    return from_program_dir({".", GLACIO_SIM_DIR_IN_BUILD}, "glacio-sim");
}

std::string default_plugin() { return first_existing(plugin_candidates()); }

std::string default_sim() { return first_existing(sim_candidates()); }

}  // namespace tool
