// replay's interpreter in process: scripts run against the plugin built
// here, their traces kept in memory.
#include "host/replay/replay.h"

#include "tests/support/golden_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using test_support::mask_time;

const std::string kScripts = GLACIO_REPLAY_SCRIPTS;

struct Replayed {
    std::string error;  // "" for a script run to its end
    std::vector<std::string> trace;
};

Replayed replay_fd(int fd, bool strict) {
    input::LineReader lines(fd, "script s.jsonl");
    Replayed r;
    r.error = tool::run_script(lines, {GLACIO_PLUGIN_PATH, strict},
                               [&r](const std::string& line) { r.trace.push_back(line); });
    return r;
}

Replayed replay_file(const std::string& path, bool strict = false) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    Replayed r = replay_fd(fd, strict);
    ::close(fd);
    return r;
}

Replayed replay_text(const std::string& script) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr || std::fwrite(script.data(), 1, script.size(), f) != script.size()) {
        ADD_FAILURE() << "no scratch file for the script";
        if (f != nullptr) std::fclose(f);
        return {};
    }
    std::rewind(f);
    Replayed r = replay_fd(fileno(f), false);
    std::fclose(f);
    return r;
}

class GoldenReplay : public ::testing::TestWithParam<const char*> {};

// With strict the device gets frames of exactly the size the host
// guarantees, and a plugin line shows only if the plugin flushed it itself:
// the same trace, its lines in their places, shows that it does.
TEST_P(GoldenReplay, TraceMatchesLineByLine) {
    const std::string script = kScripts + "/" + GetParam() + ".jsonl";
    const Replayed strict = replay_file(script, true);
    EXPECT_EQ(strict.error, "");
    test_support::expect_golden(strict.trace, kScripts + "/" + GetParam() + ".expected");

    const Replayed r = replay_file(script);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(mask_time(r.trace), mask_time(strict.trace)) << "not strict";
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

// The record of a round carries the local time at which the round ended.
TEST(Replay, RoundRecordIsStampedWithTheLocalTime) {
    const std::time_t before = std::time(nullptr);
    const Replayed r = replay_file(kScripts + "/round.jsonl");
    const std::time_t after = std::time(nullptr);
    static const std::regex sendsp(
        "\"call\":\"SendSP\".*\"record\":\"[0-9A-F]{148}([0-9A-F]{14})\"");
    std::smatch m;
    const auto sent = std::find_if(r.trace.begin(), r.trace.end(), [&](const std::string& line) {
        return std::regex_search(line, m, sendsp);
    });
    ASSERT_NE(sent, r.trace.end());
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

class MalformedLine : public ::testing::TestWithParam<BadLine> {};

// Lines 1 and 2 run (2 is blank but counts), line 3 stops the script, and
// line 4 never runs.
TEST_P(MalformedLine, StopsTheScriptNamingTheLine) {
    const BadLine& bad = GetParam();
    const Replayed r =
        replay_text(std::string("{\"op\":\"refresh\"}\n\n") + bad.line + "\n{\"op\":\"dump\"}\n");
    EXPECT_EQ(r.error, std::string("line 3: ") + bad.message);
    ASSERT_EQ(r.trace.size(), 3u);
    EXPECT_EQ(r.trace.back(), R"({"op":"refresh","result":1})");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedLine,
    ::testing::Values(
        BadLine{R"({"op":"frame",})", "bad JSON at column 15: Missing '}' or object member name"},
        BadLine{R"({"op":"frame"} {"op":"dump"})",
                "bad JSON at column 16: Extra non-whitespace after JSON value."},
        BadLine{R"({"op":"refresh","op":"dump"})", "bad JSON at column 17: Duplicate key: 'op'"},
        BadLine{R"(["frame"])", "an action must be a JSON object"},
        BadLine{R"({"code":100})", "missing field \"op\""},
        BadLine{R"({"op":7})", "field \"op\" must be a text"},
        BadLine{R"({"op":"fram"})", "unknown op \"fram\""},
        BadLine{R"({"op":"frame","lenght":12})", "op \"frame\" has no field \"lenght\""},
        BadLine{R"({"op":"frame","length":"12"})",
                "field \"length\" must be an integer from 0 to 65535"},
        BadLine{R"({"op":"frame","length":65536})",
                "field \"length\" must be an integer from 0 to 65535"},
        BadLine{R"({"op":"frame","status":1.5})",
                "field \"status\" must be an integer from 0 to 255"},
        BadLine{R"({"op":"frame","data":"0G"})", "field \"data\" is not hex text"},
        BadLine{R"({"op":"frame","data":"ABC"})", "field \"data\" is not hex text"},
        BadLine{R"({"op":"ioctl"})", "missing field \"code\""},
        BadLine{R"({"op":"ioctl","code":100,"out_size":-1})",
                "field \"out_size\" must be an integer from 0 to 65536"},
        BadLine{R"({"op":"settings","settings":[]})", "field \"settings\" must be an object"},
        BadLine{R"({"op":"settings","settings":{},"data_id":-1})",
                "field \"data_id\" must be an integer from 0 to 4294967295"},
        BadLine{R"({"op":"analog","names":["a",1],"values":{}})",
                "field \"names\" must be an array of texts"},
        BadLine{R"({"op":"analog","names":[],"values":{"a":1e300}})",
                "field \"values\" member \"a\" must be a number that fits a float"},
        BadLine{R"({"op":"thresholds","levels":{"a":true},"values":{}})",
                "field \"levels\" member \"a\" must be an integer that fits an int"},
        BadLine{R"({"op":"returns","CheckAOReport":1})",
                "field \"CheckAOReport\" must be true or false"},
        BadLine{R"({"op":"rules","count":100001})",
                "field \"count\" must be an integer from 0 to 100000"},
        BadLine{R"({"op":"throw","call":"SendSp"})",
                "field \"call\": no host call is named \"SendSp\""}));

// The frame holds 256 data bytes; a script cannot write past them.
TEST(Replay, FrameDataBeyondTheCapacityIsRefused) {
    const Replayed r =
        replay_text("{\"op\":\"frame\",\"data\":\"" + std::string(2 * 257, '0') + "\"}\n");
    EXPECT_EQ(r.error, "line 1: field \"data\" holds 257 bytes, more than 256");
    EXPECT_TRUE(r.trace.empty());
}

// Nesting is bounded at 64 levels, counted from the action's own braces.
TEST(Replay, DeeplyNestedJsonIsABadLine) {
    const std::string head = "{\"op\":\"settings\",\"settings\":{\"a\":";
    for (const std::size_t depth : {std::size_t{64}, std::size_t{5000}}) {
        const std::size_t arrays = depth - 2;  // inside the action and its settings
        const Replayed r =
            replay_text(head + std::string(arrays, '[') + std::string(arrays, ']') + "}}\n");
        if (depth == 64) {
            EXPECT_EQ(r.error, "");
            continue;
        }
        EXPECT_EQ(r.error, "line 1: bad JSON at column " + std::to_string(head.size() + 63) +
                               ": nested deeper than 64 levels");
    }
}

// A script line is bounded; the lines before a longer one have run.
TEST(Replay, OverlongScriptLineStopsTheScript) {
    const Replayed r = replay_text("{\"op\":\"refresh\"}\n" + std::string(1024 * 1024 + 1, ' ') +
                                   "\n{\"op\":\"dump\"}\n");
    EXPECT_EQ(r.error, "line 2: longer than 1 MiB");
    ASSERT_FALSE(r.trace.empty());
    EXPECT_EQ(r.trace.back(), R"({"op":"refresh","result":1})");

    EXPECT_EQ(replay_file("/dev/zero").error, "line 1: longer than 1 MiB");
}

// What the plugin writes is data in the trace, never a line of its own: a
// settings key that holds a line break and a host call, or bytes that are
// not UTF-8, come out as {"stdout": TEXT} lines, and every line is JSON.
TEST(Replay, PluginOutputCannotPassForATraceLine) {
    const std::string fake = R"({\"call\":\"SendSP\",\"type\":5031})";
    const Replayed r = replay_text(
        "{\"op\":\"settings\",\"settings\":{\"appSetting\":{\"b_mode\":\"3\"},"
        "\"thresholdSetting\":{\"x\\n" +
        fake + "\":{},\"bad\xC3(\":{}}}}\n");
    ASSERT_EQ(r.error, "");
    std::vector<std::string> printed;
    for (const std::string& line : r.trace) {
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
TEST(Replay, LargePluginOutputOfOneCallIsKeptWhole) {
    std::string keys;
    const int count = 4000;
    for (int i = 0; i < count; ++i)
        keys += (i ? "," : "") + std::string("\"k") + std::to_string(i) + std::string(200, 'x') +
                "\":{}";
    const Replayed r = replay_text(
        "{\"op\":\"settings\",\"settings\":{\"appSetting\":{\"b_mode\":\"3\"},"
        "\"thresholdSetting\":{" +
        keys + "}}}\n");
    ASSERT_EQ(r.error, "");
    ASSERT_GE(r.trace.size(), 3u);
    const std::string last =
        "{\"stdout\":\"here k" + std::to_string(count - 1) + std::string(200, 'x') + "\"}";
    const auto at = std::find(r.trace.begin(), r.trace.end(), last);
    ASSERT_NE(at, r.trace.end());
    EXPECT_EQ(r.trace.back(), R"({"op":"settings","result":1})");
    EXPECT_LT(at - r.trace.begin(), static_cast<long>(r.trace.size()) - 1);
}

}  // namespace
