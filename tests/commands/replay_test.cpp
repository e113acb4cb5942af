// glacio-host replay, run as a program: golden traces and script errors.
#include "tests/support/programs.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <regex>

namespace e2e {
namespace {

const fs::path kData = GLACIO_TOOL_DATA;

// The seven time bytes of a record (hex characters 148 to 161) change with
// every run; everything else of a trace must match to the byte.
std::string mask_time(const std::string& line) {
    static const std::regex record("(\"record\":\"[0-9A-F]{148})[0-9A-F]{14}");
    return std::regex_replace(line, record, "$1XXXXXXXXXXXXXX");
}

std::vector<std::string> mask_time_lines(const std::string& output) {
    std::vector<std::string> lines = lines_of(output);
    for (std::string& line : lines) line = mask_time(line);
    return lines;
}

// Every line of the output must match its expected line. With
// GLACIO_UPDATE_GOLDEN set the expected file is rewritten instead, for a
// deliberate change of the device's behaviour (review the diff).
void expect_golden(const std::string& output, const fs::path& expected_file) {
    std::vector<std::string> actual = lines_of(output);
    for (std::string& line : actual) line = mask_time(line);
    if (std::getenv("GLACIO_UPDATE_GOLDEN") != nullptr) {
        std::string text;
        for (const std::string& line : actual) text += line + "\n";
        write_file(expected_file, text);
        return;
    }
    const std::vector<std::string> expected = lines_of(read_file(expected_file));
    ASSERT_FALSE(expected.empty()) << expected_file << " is missing or empty";
    for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
        const std::string a = i < actual.size() ? actual[i] : "<no line>";
        const std::string e = i < expected.size() ? expected[i] : "<no line>";
        ASSERT_EQ(a, e) << "trace line " << i + 1 << " of " << expected_file.filename();
    }
}

class GoldenReplay : public ToolTest, public ::testing::WithParamInterface<const char*> {};

// With --strict the device gets frames of exactly the size the host
// guarantees, and a plugin line shows only if the plugin flushed it itself:
// the same trace, its lines in their places, shows that it does.
TEST_P(GoldenReplay, TraceMatchesLineByLine) {
    const std::string name = GetParam();
    const Output strict = run({"replay", "--strict", (kData / (name + ".jsonl")).string()});
    EXPECT_EQ(strict.status, 0);
    EXPECT_EQ(strict.err, "");
    expect_golden(strict.out, kData / (name + ".expected"));

    const Output r = run({"replay", (kData / (name + ".jsonl")).string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mask_time_lines(r.out), mask_time_lines(strict.out)) << "without --strict";
}

// round: a whole poll round with analog and batch checks, then a refused
// short answer; control: the three commands, status reads, odd buffers and
// codes, a failing host call; settings: the settings trace between the host
// calls, data id and threshold maps, a setting the JSON library refuses to
// read as text, an injected failure; cache: refused and accepted blobs, lock alarms, and a
// round end that a host call breaks off; refusal: a refused set-point stays failed through
// late answers to the command it dropped, while a poll round under way goes on.
INSTANTIATE_TEST_SUITE_P(Scripts, GoldenReplay,
                         ::testing::Values("round", "control", "settings", "cache", "refusal"));

TEST_F(ToolTest, ScriptFromStandardInputRunsLikeAFile) {
    const std::string script = read_file(kData / "control.jsonl");
    const Output from_stdin = run({"replay", "-"}, script);
    const Output from_file = run({"replay", (kData / "control.jsonl").string()});
    EXPECT_EQ(from_stdin.status, 0);
    EXPECT_EQ(from_stdin.out, from_file.out);
}

// The record of a round carries the local time at which the round ended.
TEST_F(ToolTest, RoundRecordIsStampedWithTheLocalTime) {
    const std::time_t before = std::time(nullptr);
    const Output r = run({"replay", (kData / "round.jsonl").string()});
    const std::time_t after = std::time(nullptr);
    const std::smatch m = [&] {
        std::smatch match;
        static const std::regex sendsp("\"call\":\"SendSP\".*\"record\":\"[0-9A-F]{148}([0-9A-F]{14})\"");
        EXPECT_TRUE(std::regex_search(r.out, match, sendsp));
        return match;
    }();
    ASSERT_EQ(m.size(), 2u);
    const std::string t = m[1];
    const auto byte = [&](int i) { return std::stoi(t.substr(2 * i, 2), nullptr, 16); };
    std::tm tm{};
    tm.tm_year = byte(0) + 256 * byte(1) - 1900;
    tm.tm_mon = byte(2) - 1;
    tm.tm_mday = byte(3);
    tm.tm_hour = byte(4);
    tm.tm_min = byte(5);
    tm.tm_sec = byte(6);
    tm.tm_isdst = -1;
    const std::time_t stamped = std::mktime(&tm);
    EXPECT_GE(stamped, before - 1);
    EXPECT_LE(stamped, after + 1);
}

struct BadLine {
    const char* line;
    const char* message;  // what the error must say after "line 3: "
};

void PrintTo(const BadLine& b, std::ostream* os) { *os << b.line; }

class MalformedLine : public ToolTest, public ::testing::WithParamInterface<BadLine> {};

// Lines 1 and 2 run (2 is blank but counts), line 3 stops the script with one
// line on standard error, and line 4 never runs.
TEST_P(MalformedLine, StopsWithExitStatus2NamingTheLine) {
    const BadLine& bad = GetParam();
    write_file(path("s.jsonl"), std::string("{\"op\":\"refresh\"}\n\n") + bad.line + "\n{\"op\":\"dump\"}\n");
    const Output r = run({"replay", path("s.jsonl").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("glacio-host replay: line 3: ") + bad.message + "\n");
    EXPECT_EQ(lines_of(r.out).size(), 3u) << r.out;
    EXPECT_EQ(lines_of(r.out).back(), R"({"op":"refresh","result":1})");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedLine,
    ::testing::Values(
        BadLine{R"({"op":"frame",})", "bad JSON at column 15: Missing '}' or object member name"},
        BadLine{R"({"op":"frame"} {"op":"dump"})", "bad JSON at column 16: Extra non-whitespace after JSON value."},
        BadLine{R"({"op":"refresh","op":"dump"})", "bad JSON at column 17: Duplicate key: 'op'"},
        BadLine{R"(["frame"])", "an action must be a JSON object"},
        BadLine{R"({"code":100})", "missing field \"op\""},
        BadLine{R"({"op":7})", "field \"op\" must be a text"},
        BadLine{R"({"op":"fram"})", "unknown op \"fram\""},
        BadLine{R"({"op":"frame","lenght":12})", "op \"frame\" has no field \"lenght\""},
        BadLine{R"({"op":"frame","length":"12"})", "field \"length\" must be an integer from 0 to 65535"},
        BadLine{R"({"op":"frame","length":65536})", "field \"length\" must be an integer from 0 to 65535"},
        BadLine{R"({"op":"frame","status":1.5})", "field \"status\" must be an integer from 0 to 255"},
        BadLine{R"({"op":"frame","data":"0G"})", "field \"data\" is not hex text"},
        BadLine{R"({"op":"frame","data":"ABC"})", "field \"data\" is not hex text"},
        BadLine{R"({"op":"ioctl"})", "missing field \"code\""},
        BadLine{R"({"op":"ioctl","code":100,"out_size":-1})", "field \"out_size\" must be an integer from 0 to 65536"},
        BadLine{R"({"op":"settings","settings":[]})", "field \"settings\" must be an object"},
        BadLine{R"({"op":"settings","settings":{},"data_id":-1})", "field \"data_id\" must be an integer from 0 to 4294967295"},
        BadLine{R"({"op":"analog","names":["a",1],"values":{}})", "field \"names\" must be an array of texts"},
        BadLine{R"({"op":"analog","names":[],"values":{"a":1e300}})", "field \"values\" member \"a\" must be a number that fits a float"},
        BadLine{R"({"op":"thresholds","levels":{"a":true},"values":{}})", "field \"levels\" member \"a\" must be an integer that fits an int"},
        BadLine{R"({"op":"returns","CheckAOReport":1})", "field \"CheckAOReport\" must be true or false"},
        BadLine{R"({"op":"rules","count":100001})", "field \"count\" must be an integer from 0 to 100000"},
        BadLine{R"({"op":"throw","call":"SendSp"})", "field \"call\": no host call is named \"SendSp\""}));

// The frame holds 256 data bytes; a script cannot write past them.
TEST_F(ToolTest, FrameDataBeyondTheCapacityIsRefused) {
    write_file(path("s.jsonl"), "{\"op\":\"frame\",\"data\":\"" + std::string(2 * 257, '0') + "\"}\n");
    const Output r = run({"replay", path("s.jsonl").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "glacio-host replay: line 1: field \"data\" holds 257 bytes, more than 256\n");
    EXPECT_EQ(r.out, "");
}

// Nesting is bounded at 64 levels, counted from the action's own braces.
TEST_F(ToolTest, DeeplyNestedJsonIsABadLine) {
    const std::string head = "{\"op\":\"settings\",\"settings\":{\"a\":";
    for (const std::size_t depth : {std::size_t{64}, std::size_t{5000}}) {
        const std::size_t arrays = depth - 2;  // inside the action and its settings
        write_file(path("s.jsonl"), head + std::string(arrays, '[') + std::string(arrays, ']') +
                                        "}}\n");
        const Output r = run({"replay", path("s.jsonl").string()});
        if (depth == 64) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "glacio-host replay: line 1: bad JSON at column " +
                             std::to_string(head.size() + 63) +
                             ": nested deeper than 64 levels\n");
    }
}

// A script line is bounded; the lines before a longer one have run.
TEST_F(ToolTest, OverlongScriptLineStopsTheScript) {
    write_file(path("s.jsonl"), "{\"op\":\"refresh\"}\n" + std::string(1024 * 1024 + 1, ' ') +
                                    "\n{\"op\":\"dump\"}\n");
    const Output r = run({"replay", path("s.jsonl").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "glacio-host replay: line 2: longer than 1 MiB\n");
    EXPECT_EQ(lines_of(r.out).back(), R"({"op":"refresh","result":1})");

    const Output endless = run({"replay", "/dev/zero"});
    EXPECT_EQ(endless.status, 2);
    EXPECT_EQ(endless.err, "glacio-host replay: line 1: longer than 1 MiB\n");
}

// What the plugin writes is data in the trace, never a line of its own: a
// settings key that holds a line break and a host call, or bytes that are
// not UTF-8, come out as {"stdout": TEXT} lines, and every line is JSON.
TEST_F(ToolTest, PluginOutputCannotPassForATraceLine) {
    const std::string fake = R"({\"call\":\"SendSP\",\"type\":5031})";
    write_file(path("s.jsonl"),
               "{\"op\":\"settings\",\"settings\":{\"appSetting\":{\"b_mode\":\"3\"},"
               "\"thresholdSetting\":{\"x\\n" + fake +
                   "\":{},\"bad\xC3(\":{}}}}\n");
    const Output r = run({"replay", path("s.jsonl").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> printed;
    for (const std::string& line : lines_of(r.out)) {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value v;
        ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, nullptr)) << line;
        ASSERT_TRUE(v.isObject()) << line;
        EXPECT_EQ(v.size(), v.isMember("stdout") ? 1u : v.size()) << line;
        EXPECT_TRUE(v.isMember("call") + v.isMember("op") + v.isMember("stdout") == 1) << line;
        EXPECT_NE(v["call"].asString(), "SendSP") << line;
        if (v.isMember("stdout")) printed.push_back(v["stdout"].asString());
    }
    EXPECT_NE(std::find(printed.begin(), printed.end(), "here x"), printed.end());
    EXPECT_NE(std::find(printed.begin(), printed.end(), R"({"call":"SendSP","type":5031})"),
              printed.end());
    EXPECT_NE(std::find(printed.begin(), printed.end(), "here bad\xEF\xBF\xBD("), printed.end());
}

// However much the plugin writes in one call, all of it reaches the trace,
// in order, before the action's own line.
TEST_F(ToolTest, LargePluginOutputOfOneCallIsKeptWhole) {
    std::string keys;
    const int count = 4000;
    for (int i = 0; i < count; ++i)
        keys += (i ? "," : "") + std::string("\"k") + std::to_string(i) + std::string(200, 'x') +
                "\":{}";
    write_file(path("s.jsonl"),
               "{\"op\":\"settings\",\"settings\":{\"appSetting\":{\"b_mode\":\"3\"},"
               "\"thresholdSetting\":{" + keys + "}}}\n");
    const Output r = run({"replay", path("s.jsonl").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u);
    const std::string last = "{\"stdout\":\"here k" + std::to_string(count - 1) +
                             std::string(200, 'x') + "\"}";
    const auto at = std::find(lines.begin(), lines.end(), last);
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(lines.back(), R"({"op":"settings","result":1})");
    EXPECT_LT(at - lines.begin(), static_cast<long>(lines.size()) - 1);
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
        BadCommand{{"replay", "--plugin", "@none.so", "-"}, "glacio-host replay: plugin not found: @none.so"},
        // Parser errors name the subcommand they are about.
        BadCommand{{"replay"}, "glacio-host replay: script is required (see glacio-host replay --help)"},
        BadCommand{{"replay", "x", "--speed"},
                   "glacio-host replay: The following argument was not expected: --speed (see glacio-host replay --help)"},
        BadCommand{{"decode", "--json"}, "glacio-host decode: record is required (see glacio-host decode --help)"},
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
