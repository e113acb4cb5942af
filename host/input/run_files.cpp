#include "host/input/run_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace input {

namespace {

// What a file is on the disk: its device and inode once it exists; before
// that, its folder's and its name in the folder.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // empty for a file that exists

    bool operator==(const FileIdentity& o) const {
        return dev == o.dev && ino == o.ino && name == o.name;
    }
};

std::optional<FileIdentity> identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return FileIdentity{st.st_dev, st.st_ino, {}};
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (!ec) full = std::filesystem::weakly_canonical(full, ec);
    if (ec || full.filename().empty()) return std::nullopt;
    if (::stat(full.parent_path().c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, full.filename().string()};
}

std::string described(const NamedFile& f) { return f.option + " " + f.path; }

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    const std::optional<FileIdentity> x = identity(a);
    const std::optional<FileIdentity> y = identity(b);
    return x ? y && *x == *y : a == b;
}

std::optional<std::string> clashing_output(const std::vector<NamedFile>& inputs,
                                           const std::vector<NamedFile>& outputs) {
    std::vector<std::optional<FileIdentity>> in, out;
    for (const NamedFile& f : inputs) in.push_back(f.path.empty() ? std::nullopt : identity(f.path));
    for (const NamedFile& f : outputs) out.push_back(f.path.empty() ? std::nullopt : identity(f.path));
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (!out[i]) continue;
        for (std::size_t j = 0; j < inputs.size(); ++j)
            if (in[j] && *in[j] == *out[i])
                return described(outputs[i]) + " is the file of " + described(inputs[j]) +
                       ", an input; choose another file";
        for (std::size_t j = 0; j < i; ++j)
            if (out[j] && *out[j] == *out[i])
                return described(outputs[i]) + " is the file of " + described(outputs[j]) +
                       " too; each output needs a file of its own";
    }
    return std::nullopt;
}

}  // namespace input
