#include "tests/layout/include_rules.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace layout {

namespace fs = std::filesystem;

namespace {

const char* const kReadme = "host/README.md";

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The cells of a Markdown table's line; none for any other line.
std::vector<std::string> cells(const std::string& line) {
    const std::string t = trim(line);
    if (t.size() < 2 || t.front() != '|' || t.back() != '|') return {};
    std::vector<std::string> out;
    std::istringstream in(t.substr(1, t.size() - 2));
    for (std::string cell; std::getline(in, cell, '|');) out.push_back(trim(cell));
    return out;
}

struct Row {
    std::string name;  // "wire"
    std::string cell;  // its "may include" words
    int line;
};

// The rows of every table whose header starts with "folder" and has a
// "may include" column, in table order.
std::vector<Row> table_rows(const std::string& readme) {
    static const std::regex kFolderCell("`([A-Za-z0-9_.-]+)/`");
    std::vector<Row> rows;
    std::istringstream in(readme);
    int n = 0;
    std::size_t column = 0;  // of "may include" in the table being read; 0 outside one
    for (std::string line; std::getline(in, line);) {
        ++n;
        const std::vector<std::string> c = cells(line);
        if (c.empty()) {
            column = 0;
            continue;
        }
        if (column == 0) {
            const auto at = std::find(c.begin(), c.end(), "may include");
            if (c[0] == "folder" && at != c.end()) column = at - c.begin();
            continue;
        }
        std::smatch m;
        if (column < c.size() && std::regex_match(c[0], m, kFolderCell))
            rows.push_back({m[1], c[column], n});
    }
    return rows;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error(p.string() + ": cannot read");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_source(const fs::path& p) {
    static const std::set<std::string> kExtensions = {".h", ".hpp", ".cpp", ".cc", ".inc", ".ipp"};
    return kExtensions.count(p.extension().string()) != 0;
}

// The sources under `dir`, sorted.
std::vector<fs::path> sources(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && is_source(e.path())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The folder of the tree a path relative to `root` lies in: "host/wire" for
// host/wire/serial.h, "glacio8000" for glacio8000/record.h; "" for none.
std::string folder_of(const fs::path& root, const fs::path& relative) {
    auto part = relative.begin();
    if (part == relative.end()) return "";
    const std::string first = part->string();
    if (std::next(part) == relative.end() || first.empty() || first[0] == '.') return "";
    if (first == "host")
        return std::next(part, 2) == relative.end() ? "" : "host/" + std::next(part)->string();
    return fs::is_directory(root / first) ? first : "";
}

// The project folder `include` names, as written in `file` (which lies in
// `root`); "" for a header that is none of the tree's (a generated one).
std::string included_folder(const fs::path& root, const fs::path& file,
                            const std::string& include) {
    const std::string direct = folder_of(root, fs::path(include));
    if (!direct.empty()) return direct;
    std::error_code ec;
    const fs::path there = fs::weakly_canonical(file.parent_path() / include, ec);
    if (ec || !fs::exists(there)) return "";
    const fs::path relative = there.lexically_relative(fs::weakly_canonical(root));
    if (relative.empty() || *relative.begin() == "..") return "";
    return folder_of(root, relative);
}

using Allows = std::function<bool(const std::string& folder)>;

// Every include of `file` whose folder `allows` refuses, as a problem
// naming `rule`.
void check_file(const fs::path& root, const fs::path& file, const Allows& allows,
                const std::string& rule, std::vector<std::string>& problems) {
    static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::istringstream in(read_file(file));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        std::smatch m;
        if (line.find("include") == std::string::npos || !std::regex_search(line, m, kInclude))
            continue;
        const std::string folder = included_folder(root, file, m[1]);
        if (folder.empty() || allows(folder)) continue;
        problems.push_back(file.lexically_relative(root).string() + ":" + std::to_string(n) +
                           ": #include \"" + m[1].str() + "\": " + rule);
    }
}

}  // namespace

Rules read_rules(const std::string& readme, const std::string& name, const fs::path& root) {
    static const std::regex kFolderName("`([A-Za-z0-9_.-]+)/`");
    const std::vector<Row> rows = table_rows(readme);
    std::map<std::string, std::size_t> place;  // a row's name: its place in the table
    for (std::size_t i = 0; i < rows.size(); ++i) place.emplace(rows[i].name, i);

    Rules rules;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string where =
            name + ":" + std::to_string(row.line) + ": row `" + row.name + "/`";
        if (place[row.name] != i) {
            rules.problems.push_back(where + ": a second row for the folder");
            continue;
        }
        FolderRule rule{"host/" + row.name, {}, row.cell};
        const bool above = row.cell.find("everything above") != std::string::npos;
        if (above)
            for (std::size_t j = 0; j < i; ++j) rule.allowed.insert("host/" + rows[j].name);
        bool named = false;
        for (std::sregex_iterator m(row.cell.begin(), row.cell.end(), kFolderName), end; m != end;
             ++m) {
            const std::string folder = (*m)[1];
            named = true;
            const auto p = place.find(folder);
            if (p != place.end() && p->second < i) {
                rule.allowed.insert("host/" + folder);
            } else if (p != place.end()) {
                rules.problems.push_back(where + " allows `" + folder +
                                         "/`, which is not above it: the table goes from the "
                                         "bottom up, so that no two folders include each other");
            } else if (folder != "host" && fs::is_directory(root / folder)) {
                rule.allowed.insert(folder);
            } else {
                rules.problems.push_back(
                    where + " allows `" + folder +
                    "/`, which has no row and is no folder at the top of the tree");
            }
        }
        if (!above && !named && row.cell != "nothing of ours")
            rules.problems.push_back(where +
                                     ": its \"may include\" names no folder as `name/` "
                                     "(\"nothing of ours\" for none)");
        rules.folders.emplace(rule.folder, rule);
    }
    return rules;
}

std::vector<std::string> check_tree(const fs::path& root) {
    Rules rules = read_rules(read_file(root / kReadme), kReadme, root);
    std::vector<std::string>& problems = rules.problems;

    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(root / "host"))
        if (e.is_directory()) folders.push_back(e.path());
    std::sort(folders.begin(), folders.end());
    for (const fs::path& dir : folders) {
        const std::string folder = "host/" + dir.filename().string();
        const std::vector<fs::path> files = sources(dir);
        if (files.empty()) continue;
        const auto rule = rules.folders.find(folder);
        if (rule == rules.folders.end()) {
            problems.push_back(folder + "/: sources but no row in " + std::string(kReadme) +
                               "'s table: add one saying what it does and what it may include");
            continue;
        }
        const std::set<std::string>& allowed = rule->second.allowed;
        const Allows allows = [&](const std::string& f) {
            return f == folder || allowed.count(f) != 0;
        };
        const std::string words =
            folder + "/ may include " + rule->second.words + " (" + kReadme + ")";
        for (const fs::path& file : files) check_file(root, file, allows, words, problems);
    }

    const Allows not_host = [](const std::string& f) { return f.rfind("host/", 0) != 0; };
    for (const std::string& folder : kDriverFolders) {
        if (!fs::is_directory(root / folder)) continue;
        for (const fs::path& file : sources(root / folder))
            check_file(
                root, file, not_host,
                "the driver's folders include nothing of host/ (" + std::string(kReadme) + ")",
                problems);
    }
    return problems;
}

}  // namespace layout
