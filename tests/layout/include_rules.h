// What each folder of the tree may include, read from the one place it is
// written (the table of host/README.md), and every `#include "..."` of the
// tree checked against it.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace layout {

// The folders of the driver, at the top of the tree: they include nothing of host/.
inline const std::set<std::string> kDriverFolders = {"framework", "glacio8000", "plugin"};

// A row of the table: the folders ("host/common", "glacio8000") that the
// files of `folder` may include besides their own, and the row's words for it.
struct FolderRule {
    std::string folder;
    std::set<std::string> allowed;
    std::string words;
};

// The rules of the tree at `root`, keyed by folder ("host/wire"), and what
// is wrong with the table itself, a line each.
struct Rules {
    std::map<std::string, FolderRule> folders;
    std::vector<std::string> problems;
};

// The table of `readme`, host/README.md's text, which the problems call
// `name`: a folder a row names is under host/ when the table has a row for
// it, else a folder at the top of `root`.
Rules read_rules(const std::string& readme, const std::string& name,
                 const std::filesystem::path& root);

// Every include of the tree at `root` that its rules do not allow, and every
// folder of host/ with sources but no row: "FILE:LINE: #include "X": RULE".
// The table's problems first, then file by file.
std::vector<std::string> check_tree(const std::filesystem::path& root);

}  // namespace layout
