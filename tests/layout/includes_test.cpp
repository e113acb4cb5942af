// The folders' include rules, host/README.md's table: the tree keeps them,
// and the check itself finds a planted break, in small trees made here.
#include "tests/layout/include_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;

// A tree of the test's own under the test folder, removed before and after.
class Tree {
public:
    explicit Tree(const std::string& name)
        : root_(fs::path(::testing::TempDir()) /
                ("glacio_layout_" + std::to_string(getpid()) + "_" + name)) {
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~Tree() { fs::remove_all(root_); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    void write(const std::string& path, const std::string& text) const {
        fs::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path, std::ios::binary) << text;
    }
    void write(const Files& files) const {
        for (const auto& [path, text] : files) write(path, text);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

std::string listed(const std::vector<std::string>& problems) {
    std::string out;
    for (const std::string& p : problems) out += "\n  " + p;
    return out;
}

TEST(IncludeRules, TheTreeKeepsHostReadmesTable) {
    const std::vector<std::string> problems = layout::check_tree(GLACIO_SOURCE_DIR);
    EXPECT_TRUE(problems.empty()) << "includes that break host/README.md's table:"
                                  << listed(problems);
}

const char* const kReadme = R"(# host/

| folder | what it does | may include |
|---|---|---|
| `wire/` | the wire | nothing of ours |
| `common/` | shared | `wire/` |
| `print/` | the sinks | `common/` (`text.h`), `glacio8000/` |
| `commands/` | the program | everything above |
)";

// What every case's tree holds: each folder of the table with a header
// that includes nothing, and the driver's and the tests' folders.
const Files kBase = {
    {"host/README.md", kReadme},
    {"host/wire/w.h", "#pragma once\n"},
    {"host/common/a.h", "#pragma once\n"},
    {"host/print/p.h", "#pragma once\n"},
    {"host/commands/m.h", "#pragma once\n"},
    {"glacio8000/record.h", "#pragma once\n"},
    {"plugin/entry.cpp", "#include \"glacio8000/record.h\"\n"},
    {"tests/support/t.h", "#pragma once\n"},
};

struct Case {
    const char* what;
    Files files;  // over kBase's
    std::vector<std::string> problems;
};

const Case kCases[] = {
    {"what the rows allow, the own folder and headers that are not the tree's pass",
     {{"host/common/a.cpp",
       "#include \"host/common/a.h\"\n#include \"a.h\"\n#include \"host/wire/w.h\"\n"
       "#include \"json/json.h\"\n#include <vector>\n"},
      {"host/print/p.cpp", "#include \"host/common/a.h\"\n#include \"glacio8000/record.h\"\n"},
      {"host/commands/main.cpp", "#include \"host/print/p.h\"\n  #  include \"host/wire/w.h\"\n"},
      {"host/wire/sub/deep.cpp", "#include \"host/wire/w.h\"\n#include \"../w.h\"\n"}},
     {}},
    {"a planted include the row does not allow",
     {{"host/wire/w.h", "#pragma once\n\n#include \"host/common/a.h\"\n"}},
     {"host/wire/w.h:3: #include \"host/common/a.h\": host/wire/ may include nothing of ours "
      "(host/README.md)"}},
    {"a folder's rule does not pass on what its allowed folders may include",
     {{"host/print/p.cpp", "#include \"host/wire/w.h\"\n"}},
     {"host/print/p.cpp:1: #include \"host/wire/w.h\": host/print/ may include `common/` "
      "(`text.h`), `glacio8000/` (host/README.md)"}},
    {"everything above is the rows above, not what they may include",
     {{"host/commands/main.cpp",
       "#include \"host/print/p.h\"\n#include \"glacio8000/record.h\"\n"}},
     {"host/commands/main.cpp:2: #include \"glacio8000/record.h\": host/commands/ may include "
      "everything above (host/README.md)"}},
    {"a relative include out of the folder and a top folder no row names",
     {{"host/wire/x.cpp", "#include \"../common/a.h\"\n"},
      {"host/common/c.cpp", "#include \"tests/support/t.h\"\n"}},
     {"host/common/c.cpp:1: #include \"tests/support/t.h\": host/common/ may include `wire/` "
      "(host/README.md)",
      "host/wire/x.cpp:1: #include \"../common/a.h\": host/wire/ may include nothing of ours "
      "(host/README.md)"}},
    {"the driver including host/",
     {{"glacio8000/record.h", "#pragma once\n#include \"host/wire/w.h\"\n"}},
     {"glacio8000/record.h:2: #include \"host/wire/w.h\": the driver's folders include nothing "
      "of host/ (host/README.md)"}},
    {"a folder of host/ with sources and no row; one without sources needs none",
     {{"host/replay/script.cpp", "#include \"host/wire/w.h\"\n"},
      {"host/notes/README.md", "notes\n"}},
     {"host/replay/: sources but no row in host/README.md's table: add one saying what it does "
      "and what it may include"}},
    {"rows that name a folder below them, no folder, or none as `name/`",
     {{"host/README.md", std::string(kReadme) +
                             "| `sim/` | the simulator | `commands/`, `nowhere/` |\n"
                             "| `http/` | the server | the driver's headers |\n"}},
     {"host/README.md:9: row `sim/` allows `nowhere/`, which has no row and is no folder at the "
      "top of the tree",
      "host/README.md:10: row `http/`: its \"may include\" names no folder as `name/` (\"nothing "
      "of ours\" for none)"}},
    {"a row that allows a folder below it, so that two may include each other",
     {{"host/README.md", R"(| folder | what it does | may include |
|---|---|---|
| `wire/` | the wire | `common/` |
| `common/` | shared | `wire/` |
| `print/` | the sinks | `common/` |
| `commands/` | the program | everything above |
)"}},
     {"host/README.md:3: row `wire/` allows `common/`, which is not above it: the table goes from "
      "the bottom up, so that no two folders include each other"}},
};

TEST(IncludeRules, FindsWhatBreaksTheTable) {
    int n = 0;
    for (const Case& c : kCases) {
        const Tree tree("case" + std::to_string(n++));
        tree.write(kBase);
        tree.write(c.files);
        EXPECT_EQ(layout::check_tree(tree.root()), c.problems) << c.what;
    }
}

// The real table read into a tree of copies: a planted include breaks it.
TEST(IncludeRules, TheRealTableRefusesAPlantedInclude) {
    const Tree tree("real");
    tree.write("host/README.md", [] {
        std::ifstream in(fs::path(GLACIO_SOURCE_DIR) / "host/README.md");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }());
    for (const char* top : {"glacio8000", "framework", "plugin"})
        fs::create_directories(tree.root() / top);
    tree.write("host/commands/ok.cpp",
               "#include \"host/session/rig.h\"\n#include \"glacio8000/record.h\"\n");
    tree.write("host/wire/planted.h", "#pragma once\n#include \"host/common/text.h\"\n");
    const std::vector<std::string> problems = layout::check_tree(tree.root());
    ASSERT_EQ(problems.size(), 1u) << listed(problems);
    const std::string wanted =
        "host/wire/planted.h:2: #include \"host/common/text.h\": host/wire/ may include nothing "
        "of ours";
    EXPECT_EQ(problems[0].substr(0, wanted.size()), wanted);
}

}  // namespace
