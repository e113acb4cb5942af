// The files a run reads and the files it writes, told apart by what they
// are on the disk and not by their names: `hall.json`, `./hall.json` and a
// link to it are one file. A run never writes into a file it reads, and two
// of its outputs never share a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace input {

// A file named on the command line or in a configuration, and how it was
// given ("--config", "settings of unit 2").
struct NamedFile {
    std::string option;
    std::string path;
};

// Whether `a` and `b` name one file (or, before it exists, one name in one
// folder).
bool same_file(const std::string& a, const std::string& b);

// The first output that is one of `inputs` or another output, as one line:
//   "--capture hall.json is the file of --config hall.json, an input; choose another file"
// std::nullopt when every output is a file of its own. An output that does
// not exist yet is known by its folder and its name in it.
std::optional<std::string> clashing_output(const std::vector<NamedFile>& inputs,
                                           const std::vector<NamedFile>& outputs);

}  // namespace input
