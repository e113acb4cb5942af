// The programs' standard streams and command line: output that cannot be
// written, descriptors closed at start, --version and help.
#include "tests/support/programs.h"

namespace e2e {
namespace {

const fs::path kData = GLACIO_TOOL_DATA;
const std::string kZeroRecord(162, '0');

struct Program {
    bool sim;  // glacio-sim, else glacio-host
    std::vector<std::string> args;
};

struct OutputCase {
    const char* name;
    Program program;
    Stdout where;
    int status;
    std::string err;  // all of standard error
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class StandardOutput : public ToolTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(StandardOutput, EndsAsTheOutputAllows) {
    const OutputCase& c = GetParam();
    std::vector<std::string> args = c.program.args;
    for (std::string& a : args)
        if (a.rfind("@", 0) == 0) a = (kData / a.substr(1)).string();
    const Output r = c.program.sim ? run_sim(args, c.where) : run(args, "", c.where);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, 0) << "ended by a signal, not by the program";
    EXPECT_EQ(r.err, c.err);
}

const std::string kFull = ": standard output: No space left on device\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, StandardOutput,
    ::testing::Values(
        // A full disk is an error of its own, one line and status 1.
        OutputCase{"DecodeFull", {false, {"decode", kZeroRecord}}, Stdout::Full, 1,
                   "glacio-host decode" + kFull},
        OutputCase{"DecodeJsonFull", {false, {"decode", "--json", kZeroRecord}}, Stdout::Full, 1,
                   "glacio-host decode" + kFull},
        OutputCase{"ReplayFull", {false, {"replay", "@round.jsonl"}}, Stdout::Full, 1,
                   "glacio-host replay" + kFull},
        OutputCase{"HelpFull", {false, {"help", "run"}}, Stdout::Full, 1,
                   "glacio-host help" + kFull},
        OutputCase{"DashHelpFull", {false, {"decode", "--help"}}, Stdout::Full, 1,
                   "glacio-host decode" + kFull},
        OutputCase{"VersionFull", {false, {"--version"}}, Stdout::Full, 1, "glacio-host" + kFull},
        OutputCase{"SimVersionFull", {true, {"--version"}}, Stdout::Full, 1, "glacio-sim" + kFull},
        // A reader that went away ends the program quietly, as SIGPIPE would.
        OutputCase{"DecodeClosedPipe", {false, {"decode", kZeroRecord}}, Stdout::ClosedPipe, 141,
                   ""},
        OutputCase{"ReplayClosedPipe", {false, {"replay", "@round.jsonl"}}, Stdout::ClosedPipe,
                   141, ""},
        OutputCase{"HelpClosedPipe", {false, {"help"}}, Stdout::ClosedPipe, 141, ""},
        // Descriptor 1 closed at start: /dev/null takes its place, and
        // nothing the program opens later is taken for standard output.
        OutputCase{"DecodeClosed", {false, {"decode", kZeroRecord}}, Stdout::Closed, 0, ""},
        OutputCase{"ReplayClosed", {false, {"replay", "@settings.jsonl"}}, Stdout::Closed, 0, ""},
        OutputCase{"SimVersionClosed", {true, {"--version"}}, Stdout::Closed, 0, ""}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// glacio-host's second line names the plugin it loads without --plugin: run
// from the build tree, the build's own.
TEST_F(ToolTest, VersionIsTheProjectVersion) {
    const Output host = run({"--version"});
    EXPECT_EQ(host.status, 0);
    EXPECT_EQ(host.out, std::string("glacio-host ") + GLACIO_VERSION + "\nplugin: " +
                            GLACIO_BUILT_PLUGIN + "\n");
    EXPECT_EQ(host.err, "");
    const Output sim = run_sim({"--version"});
    EXPECT_EQ(sim.status, 0);
    EXPECT_EQ(sim.out, std::string("glacio-sim ") + GLACIO_VERSION + "\n");
}

// `help [SUBCOMMAND]` is --help by another name.
TEST_F(ToolTest, HelpSubcommandShowsTheSameTextAsDashHelp) {
    const struct {
        std::vector<std::string> help, dash_help;
        const char* usage;
    } cases[] = {
        {{"help"}, {"--help"}, "Usage: glacio-host [OPTIONS] SUBCOMMAND"},
        {{"help", "run"}, {"run", "--help"}, "Usage: glacio-host run [OPTIONS]"},
        {{"help", "decode"}, {"decode", "--help"}, "Usage: glacio-host decode [OPTIONS] record"},
        {{"help", "replay"}, {"replay", "--help"}, "Usage: glacio-host replay [OPTIONS] script"},
    };
    for (const auto& c : cases) {
        const Output a = run(c.help);
        const Output b = run(c.dash_help);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(b.status, 0);
        EXPECT_EQ(a.out, b.out);
        EXPECT_NE(a.out.find(c.usage), std::string::npos) << a.out;
        EXPECT_EQ(a.err + b.err, "");
    }
    const Output none = run({"help", "rn"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err.rfind("glacio-host help: no subcommand is named \"rn\" (replay, decode, ", 0), 0u)
        << none.err;
    EXPECT_EQ(lines_of(none.err).size(), 1u);
}

// glacio-sim refuses what it cannot use with one line naming itself.
TEST_F(ToolTest, SimulatorRefusalsAreOneLine) {
    write_file(path("dup.json"), R"({"unit":{},"unit":{}})");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--bogus"}, "glacio-sim: --bogus is not an option of glacio-sim (see glacio-sim --help)"},
        {{"--adress", "2"},
         "glacio-sim: --adress is not an option of glacio-sim; did you mean --address? (see "
         "glacio-sim --help)"},
        {{"--scenario", "/dev/zero"}, "glacio-sim: /dev/zero: not a regular file"},
        {{"--scenario", path("dup.json").string()},
         "glacio-sim: " + path("dup.json").string() +
             ": not valid JSON at line 1, column 12: Duplicate key: 'unit'"},
    };
    for (const auto& c : cases) {
        const Output r = run_sim(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// A user's error ends every subcommand the same way: one line under the
// subcommand's name, status 2, and nothing on standard output.
TEST_F(ToolTest, UserErrorsAreOneLineUnderTheSubcommandsName) {
    const std::string db = path("empty.db").string();
    write_file(db, "x");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"history", db}, "glacio-host history: " + db + ": an empty database, not a history"},
        {{"plot", db, "-o", path("p.svg").string()},
         "glacio-host plot: " + db + ": line 1: the header is cut short"},
        {{"plot", db, "-o", path("p.svg").string(), "--since", "yesterday"},
         "glacio-host plot: --since: \"yesterday\" is not an ISO 8601 time (2026-12-18, "
         "2026-12-18T17:20:01, 2026-12-18T17:20:01.5+01:00)"},
        {{"decode", path("none").string()},
         "glacio-host decode: \"" + path("none").string() +
             "\" is neither a file nor hex text ('/' at position 1 is not a hex digit)"},
    };
    for (const auto& c : cases) {
        const Output r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace e2e
