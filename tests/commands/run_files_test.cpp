// The files glacio-host run writes: never one it reads or another output,
// never a file it did not write, and a file that stops taking writes (a full
// disk, ulimit -f) ends the run with one line, its summary and status 1.
#include "tests/support/programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace e2e {
namespace {

// A history database and a capture of one round each, a configuration and
// a settings file: the files a refused run must leave as they are.
class RunFiles : public ToolTest {
protected:
    void SetUp() override {
        if (GLACIO_CROSS_BUILD) GTEST_SKIP() << "the emulator cannot start the simulator that run starts";
        ToolTest::SetUp();
        make_files();
    }
    void make_files() {
        write_file(path("settings.json"), "{}\n");
        write_file(path("hall.json"),
                   R"({"lines": [{"units": [{"address": 1, "settings": "settings.json"}]}]})");
        for (const char* option : {"--history", "--capture"}) {
            const std::string file = option[2] == 'h' ? "kept.db" : "kept.jsonl";
            const Output o = run({"run", "--rounds", "1", "--interval", "0", option,
                                  path(file).string()});
            EXPECT_EQ(o.status, 0) << o.err;
        }
        fs::create_symlink(path("hall.json"), path("link.json"));
    }

    std::string at(const std::string& name) const { return path(name).string(); }
};

struct Refusal {
    const char* name;
    std::vector<std::string> args;  // after "run --rounds 1"; @NAME is the file in the folder
    std::string err;                // in the one line of standard error
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RunFilesRefused : public RunFiles, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RunFilesRefused, WithStatusTwoAndEveryFileAsItWas) {
    const Refusal& c = GetParam();
    std::vector<std::string> args{"run", "--rounds", "1", "--interval", "0"};
    for (const std::string& a : c.args) args.push_back(a.rfind('@', 0) == 0 ? at(a.substr(1)) : a);
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.is_regular_file()) before[e.path().filename().string()] = read_file(e.path());
    const Output o = run(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.is_regular_file()) after[e.path().filename().string()] = read_file(e.path());
    EXPECT_TRUE(before == after) << "a refused run changed or made a file";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunFilesRefused,
    ::testing::Values(
        Refusal{"CaptureOntoAHistory", {"--capture", "@kept.db"},
                "kept.db: exists and is not a capture"},
        Refusal{"CaptureOntoTheConfiguration", {"--config", "@hall.json", "--capture", "@hall.json"},
                "is the file of --config"},
        // Told by what the file is, not by its name.
        Refusal{"CaptureOntoTheConfigurationByALink",
                {"--config", "@hall.json", "--capture", "@link.json"}, "is the file of --config"},
        Refusal{"LogOntoASettingsFile", {"--config", "@hall.json", "--log", "@settings.json"},
                "is the file of the settings of unit 1"},
        Refusal{"HistoryOntoTheConfiguration",
                {"--config", "@hall.json", "--history", "@hall.json"}, "is the file of --config"},
        // Neither is there yet: one folder, one name.
        Refusal{"CaptureAndHistoryOneNewFile", {"--capture", "@new.db", "--history", "@./new.db"},
                "is the file of --capture"},
        Refusal{"LogAndHistoryOneFile", {"--log", "@kept.db", "--history", "@kept.db"},
                "each output needs a file of its own"},
        Refusal{"CaptureOverACaptureWithoutOverwrite", {"--capture", "@kept.jsonl"},
                "a capture already; give --overwrite"},
        Refusal{"OverwriteIsForCapturesOnly", {"--capture", "@hall.json", "--overwrite"},
                "exists and is not a capture"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(RunFiles, OverwriteReplacesACaptureAndAnEmptyFileIsTaken) {
    const std::string old = read_file(path("kept.jsonl"));
    const Output o = run({"run", "--rounds", "2", "--interval", "0", "--capture", at("kept.jsonl"),
                          "--overwrite"});
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string now = read_file(path("kept.jsonl"));
    EXPECT_NE(now, old);
    EXPECT_EQ(now.find("{\"event\":\"header\""), 0u);
    EXPECT_EQ(now.find("{\"event\":\"header\"", 1), std::string::npos) << "one header, one run";

    write_file(path("empty.jsonl"), "");
    const Output e = run({"run", "--rounds", "1", "--interval", "0", "--capture", at("empty.jsonl")});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(read_file(path("empty.jsonl")).find("{\"event\":\"header\""), 0u);
}

TEST_F(RunFiles, RerunNeverWritesOverTheCaptureItReads) {
    const std::string old = read_file(path("kept.jsonl"));
    const Output o = run({"rerun", at("kept.jsonl"), "--capture", at("kept.jsonl"), "--overwrite"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("is the file of CAPTURE"), std::string::npos) << o.err;
    EXPECT_EQ(read_file(path("kept.jsonl")), old);
}

// `ulimit -f` for the run: its writes past the limit fail with EFBIG, as
// on a full disk, and the run is not killed by SIGXFSZ.
struct Limited {
    const char* name;
    int blocks;                     // ulimit -f, in 512-byte blocks
    std::vector<std::string> args;  // after "run --rounds 200 --interval 0"
    bool stdout_to_file;            // standard output into out.txt, in the limit too
    std::string err;                // how the one line that says what failed begins
};

void PrintTo(const Limited& c, std::ostream* os) { *os << c.name; }

class RunFileLimit : public RunFiles, public ::testing::WithParamInterface<Limited> {};

TEST_P(RunFileLimit, EndsWithOneLineTheSummaryAndStatusOne) {
    const Limited& c = GetParam();
    std::vector<std::string> args{
        "/bin/sh", "-c",
        "ulimit -f " + std::to_string(c.blocks) + "; exec \"$@\"" +
            (c.stdout_to_file ? " >" + at("out.txt") : ""),
        "sh"};
    for (std::string a : std::vector<std::string> GLACIO_HOST_COMMAND) args.push_back(a);
    for (const char* a : {"run", "--rounds", "200", "--interval", "0"}) args.push_back(a);
    for (const std::string& a : c.args) args.push_back(a.rfind('@', 0) == 0 ? at(a.substr(1)) : a);
    const Output o = run_program(args);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 1) << o.err;
    std::vector<std::string> own;
    for (const std::string& line : lines_of(o.err))
        if (line.rfind("glacio-host run: ", 0) == 0 && line.find(": polling ") == std::string::npos)
            own.push_back(line);
    ASSERT_GE(own.size(), 1u) << o.err;
    std::string expected = "glacio-host run: " + c.err;
    if (c.err[0] == '@') expected = "glacio-host run: " + at(c.err.substr(1, c.err.find(':') - 1)) +
                                    c.err.substr(c.err.find(':'));
    EXPECT_EQ(own[0].substr(0, expected.size()), expected) << o.err;
    // The summary where it can go: on standard output, or on standard error
    // when standard output is what failed.
    // (The plugin's lines, forwarded by a thread of their own, and the count
    // of a line it repeated, may come after it.)
    const std::string& summary_on = c.stdout_to_file ? o.err : o.out;
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(summary_on))
        if (line.rfind("plugin: ", 0) != 0 && line.find(": the plugin printed ") == std::string::npos)
            lines.push_back(line);
    ASSERT_FALSE(lines.empty()) << o.err;
    EXPECT_NE(lines.back().find("  summary: "), std::string::npos) << summary_on;
    EXPECT_EQ(lines.back().find("  summary: 200 rounds"), std::string::npos)
        << "the run went on after its output failed";
}

// The round numbers of the round lines in `text` ("unit 1  round 12  ...").
std::vector<int> rounds_in(const std::string& text) {
    std::vector<int> rounds;
    for (const std::string& line : lines_of(text)) {
        const std::size_t at = line.find("  round ");
        if (at != std::string::npos) rounds.push_back(std::atoi(line.c_str() + at + 8));
    }
    return rounds;
}

// A history that stops taking rounds (here at its file size limit): no round
// is printed, to standard output or the log, that is not in the file.
TEST_F(RunFiles, NoRoundIsPrintedThatTheHistoryDidNotKeep) {
    std::vector<std::string> args{"/bin/sh", "-c", "ulimit -f 100; exec \"$@\"", "sh"};
    for (std::string a : std::vector<std::string> GLACIO_HOST_COMMAND) args.push_back(a);
    for (const std::string& a :
         std::vector<std::string>{"run", "--rounds", "200", "--interval", "0", "--history",
                                  at("h.db"), "--log", at("run.log")})
        args.push_back(a);
    const Output o = run_program(args);
    EXPECT_EQ(o.status, 1) << o.err;
    const Output kept = run({"history", at("h.db")});
    EXPECT_EQ(kept.status, 0) << kept.err;
    const std::vector<int> stored = rounds_in(kept.out);
    ASSERT_FALSE(stored.empty()) << "the file's first rounds fit";
    EXPECT_EQ(rounds_in(o.out), stored) << "standard output";
    EXPECT_EQ(rounds_in(read_file(path("run.log"))), stored) << "the log";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunFileLimit,
    ::testing::Values(
        Limited{"Capture", 4, {"--capture", "@c.jsonl"}, false,
                "@c.jsonl: cannot write: File too large"},
        Limited{"Log", 4, {"--log", "@run.log"}, false, "@run.log: File too large"},
        Limited{"StandardOutput", 4, {}, true, "standard output: File too large"},
        // The database's first pages fit; a later round does not.
        Limited{"History", 100, {"--history", "@h.db"}, false, "@h.db: disk I/O error"}),
    [](const ::testing::TestParamInfo<Limited>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
