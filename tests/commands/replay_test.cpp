// glacio-host replay, run as a program: a whole script through it, the
// script from standard input, and the exit statuses. The interpreter itself
// is tested in process (tests/replay/).
#include "tests/support/golden_trace.h"
#include "tests/support/programs.h"

#include <regex>

namespace e2e {
namespace {

using test_support::mask_time;

const fs::path kData = GLACIO_TOOL_DATA;

// The settings script holds lines of the plugin's own, which the program
// takes off its standard output and puts in their places in the trace.
TEST_F(ToolTest, AWholeScriptGivesItsGoldenTrace) {
    const Output strict = run({"replay", "--strict", (kData / "settings.jsonl").string()});
    EXPECT_EQ(strict.status, 0);
    EXPECT_EQ(strict.err, "");
    test_support::expect_golden(lines_of(strict.out), (kData / "settings.expected").string());

    const Output r = run({"replay", (kData / "settings.jsonl").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mask_time(lines_of(r.out)), mask_time(lines_of(strict.out))) << "without --strict";
}

TEST_F(ToolTest, ScriptFromStandardInputRunsLikeAFile) {
    const std::string script = read_file(kData / "control.jsonl");
    const Output from_stdin = run({"replay", "-"}, script);
    const Output from_file = run({"replay", (kData / "control.jsonl").string()});
    EXPECT_EQ(from_stdin.status, 0);
    EXPECT_EQ(from_stdin.out, from_file.out);
}

// A bad line stops the program with one line on standard error naming it,
// after the trace of the lines before.
TEST_F(ToolTest, MalformedLineEndsWithExitStatus2) {
    write_file(path("s.jsonl"), "{\"op\":\"refresh\"}\n\n{\"op\":\"fram\"}\n{\"op\":\"dump\"}\n");
    const Output r = run({"replay", path("s.jsonl").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "glacio-host replay: line 3: unknown op \"fram\"\n");
    ASSERT_FALSE(lines_of(r.out).empty());
    EXPECT_EQ(lines_of(r.out).back(), R"({"op":"refresh","result":1})");
}

struct BadCommand {
    std::vector<std::string> args;
    const char* message;  // standard error holds exactly this line
};

void PrintTo(const BadCommand& c, std::ostream* os) {
    *os << "glacio-host";
    for (const std::string& a : c.args) *os << ' ' << a;
}

class BadInvocation : public ToolTest, public ::testing::WithParamInterface<BadCommand> {};

TEST_P(BadInvocation, IsOneLineAndExitStatus2) {
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args)
        if (a.rfind("@", 0) == 0) a = path(a.substr(1)).string();  // a path in the scratch directory
    const Output r = run(args);
    EXPECT_EQ(r.status, 2);
    std::string expected = GetParam().message;
    const auto at = expected.find('@');
    if (at != std::string::npos) expected.replace(at, 1, dir_.string() + "/");
    EXPECT_EQ(r.err, expected + "\n");
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInvocation,
    ::testing::Values(
        BadCommand{{"replay", "@none.jsonl"},
                   "glacio-host replay: cannot open script @none.jsonl: No such file or directory"},
        BadCommand{{"replay", "@"}, "glacio-host replay: script @ is a directory"},
        BadCommand{{"replay", "--plugin", "@none.so", "-"},
                   "glacio-host replay: plugin not found: @none.so"},
        // Parser errors name the subcommand they are about.
        BadCommand{{"replay"},
                   "glacio-host replay: script is required (see glacio-host replay --help)"},
        BadCommand{{"replay", "x", "--speed"},
                   "glacio-host replay: --speed is not an option of replay (see glacio-host replay "
                   "--help)"},
        // A misspelt option is named with the one most likely meant.
        BadCommand{{"run", "--prot", "/dev/ttyS0"},
                   "glacio-host run: --prot is not an option of run; did you mean --port? (see "
                   "glacio-host run --help)"},
        BadCommand{{"history", "--uint=3", "h.db"},
                   "glacio-host history: --uint is not an option of history; did you mean --unit? "
                   "(see glacio-host history --help)"},
        BadCommand{{"rnu"},
                   "glacio-host: \"rnu\" is not a subcommand (replay, decode, rerun, run, history, "
                   "plot, export, help); "
                   "did you mean run? (see glacio-host --help)"},
        BadCommand{{"decode", "--json"},
                   "glacio-host decode: record is required (see glacio-host decode --help)"},
        BadCommand{{}, "glacio-host: A subcommand is required (see glacio-host --help)"}));

// A misspelt subcommand is named, with the ones there are.
TEST_F(ToolTest, UnknownSubcommandIsNamed) {
    const Output r = run({"frobnicate", "--json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("glacio-host: \"frobnicate\" is not a subcommand "
                                                   "\\(replay, decode, .*\\) \\(see glacio-host --help\\)\n")))
        << r.err;
}

}  // namespace
}  // namespace e2e
