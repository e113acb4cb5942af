// glacio-host decode, run as a program, on a record that a round built and
// on records and non-records given by hand.
#include "tests/support/programs.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <regex>

namespace e2e {
namespace {

const fs::path kData = GLACIO_TOOL_DATA;

Json::Value parse_json(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors))
        << errors << " in " << text;
    return v;
}

// The readings are floats; a JSON number reads back as the float it was written from.
std::vector<float> numbers(const Json::Value& array) {
    std::vector<float> out;
    for (const Json::Value& v : array) out.push_back(static_cast<float>(v.asDouble()));
    return out;
}

// The trace lines of one host call.
std::vector<Json::Value> calls_named(const std::string& trace, const std::string& name) {
    std::vector<Json::Value> out;
    for (const std::string& line : lines_of(trace)) {
        if (line.rfind("{\"call\":\"" + name + "\"", 0) == 0) out.push_back(parse_json(line));
    }
    return out;
}

// A record as the golden round builds it: data id 7, readings 23.5 / 30 /
// 6553.5 and 23.5 / 30 / 45 / 10 / 1 / 6548.6, raw bytes 0x5A, and the
// bits of 0x82 data bytes FF 5A 41 10 80.
TEST_F(ToolTest, DecodesTheRecordOfARound) {
    const Output round = run({"replay", (kData / "round.jsonl").string()});
    ASSERT_EQ(round.status, 0);
    const auto published = calls_named(round.out, "SendSP");
    const auto stored = calls_named(round.out, "SaveDeviceHistory");
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(stored.size(), 1u);
    const std::string record = published[0]["record"].asString();
    EXPECT_EQ(stored[0]["record"].asString(), record);

    const Output r = run({"decode", "--json", record});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value d = parse_json(r.out);
    EXPECT_EQ(d["record"].asString(), record);
    EXPECT_EQ(d["data_id"].asUInt(), 7u);
    // Readings in decimal as the unit's tenths, raw bytes in hex.
    EXPECT_NE(r.out.find(R"("analog_42":[23.5,30.0,6553.5])"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("analog_47":[23.5,30.0,45.0,10.0,1.0,6548.6])"), std::string::npos);
    EXPECT_EQ(d["byte_43"].asString(), "0x5A");
    EXPECT_EQ(numbers(d["analog_47"]),
              (std::vector<float>{23.5, 30, 45, 10, 1, 6548.6f}));
    EXPECT_EQ(numbers(d["bits_82_1"]), (std::vector<float>{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(d["byte_82_2"].asString(), "0x5A");
    EXPECT_EQ(numbers(d["bits_82_3"]), (std::vector<float>{1, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(numbers(d["bits_82_4"]), (std::vector<float>{0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(numbers(d["bits_82_5"]), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(d["lock_state"].asString(), "0x00");
    EXPECT_EQ(d["lock_flags"].asString(), "0x00");

    // The time decoded from the stamp's bytes, as the record carries them.
    const auto byte = [&](int i) { return std::stoi(record.substr(148 + 2 * i, 2), nullptr, 16); };
    const Json::Value& t = d["update_time"];
    EXPECT_EQ(t["year"].asInt(), byte(0) + 256 * byte(1));
    EXPECT_EQ(t["month"].asInt(), byte(2));
    EXPECT_EQ(t["second"].asInt(), byte(6));
    EXPECT_TRUE(std::regex_match(t["text"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_TRUE(t["date"].asBool());

    // The alarms the round reported active, and only those.
    std::vector<std::string> reported;
    for (const Json::Value& c : calls_named(round.out, "CheckThresholdBool"))
        if (c["active"].asBool()) reported.push_back(c["key"].asString());
    std::vector<std::string> decoded;
    for (const Json::Value& a : d["alarms"]) decoded.push_back(a["key"].asString());
    EXPECT_EQ(decoded, reported);
    ASSERT_EQ(d["alarms"].size(), 4u);
    const Json::Value& filter = d["alarms"][2];
    EXPECT_EQ(filter["key"].asString(), "glacio8000_7");
    EXPECT_EQ(filter["id"].asString(), "12017");
    EXPECT_EQ(filter["level"].asInt(), 4);
    EXPECT_EQ(filter["name"].asString(), "过滤网维护报警");
    EXPECT_EQ(filter["label"].asString(), "filter maintenance due");
    EXPECT_EQ(d["alarms"][0]["id"].asString(), "12008");
}

// A cached record by hand: data id 0x01020304, a reading that is not a
// number, a bit byte of 2 and a set bit that no alarm reads (no alarm), the
// filter bit, lock state 0x0B and lock flags 0x05 (three lock alarms), time
// 2025-03-09 07:05:10.
const std::string kHandRecord =
    "04 03 02 01  0000BC41 FFFFFFFF 00000000  00  " + std::string(48, '0') +
    "  010101010101 7F  02000000 00000001  0000000001000000  0000000000000000  0B 05  E9 07 03 09 07 05 0A";

std::string bytes_of(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (hex[i] == ' ') continue;
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        ++i;
    }
    return bytes;
}

// The hand record with 0x before every group and line breaks between them.
std::string with_prefixes(const std::string& hex) {
    std::string out;
    std::istringstream groups(hex);
    for (std::string g; groups >> g;) out += (out.empty() ? "0x" : "\n0x") + g;
    return out;
}

// Every way of handing over the record gives the same text.
TEST_F(ToolTest, TextOfAHandMadeRecordFromEveryKindOfInput) {
    const std::string expected = read_file(kData / "decode.expected");
    const std::string bytes = bytes_of(kHandRecord);
    ASSERT_EQ(bytes.size(), 81u);
    write_file(path("record.bin"), bytes);
    write_file(path("record.hex"), kHandRecord + "\n");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"hex argument", {"decode", kHandRecord}, ""},
        {"0x and line breaks", {"decode", with_prefixes(kHandRecord)}, ""},
        {"binary file", {"decode", path("record.bin").string()}, ""},
        {"file of hex text", {"decode", path("record.hex").string()}, ""},
        {"binary on standard input", {"decode", "-"}, bytes},
        {"hex on standard input", {"decode", "-"}, with_prefixes(kHandRecord)},
    };
    for (const auto& c : cases) {
        const Output r = run(c.args, c.input);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, expected) << c.name;
    }
}

// A history file holds records one after the other; each is decoded.
TEST_F(ToolTest, EveryRecordOfAHistoryFile) {
    std::string second = bytes_of(kHandRecord);
    second[0] = 9;  // data id 0x01020309
    write_file(path("history.bin"), bytes_of(kHandRecord) + second + bytes_of(kHandRecord));
    const Output json = run({"decode", "--json", path("history.bin").string()});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::vector<std::string> lines = lines_of(json.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(parse_json(lines[0])["data_id"].asUInt(), 0x01020304u);
    EXPECT_EQ(parse_json(lines[1])["data_id"].asUInt(), 0x01020309u);
    EXPECT_EQ(lines[2], lines[0]);

    const Output text = run({"decode", path("history.bin").string()});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::string one = read_file(kData / "decode.expected");
    EXPECT_EQ(text.out.rfind("record 1 of 3\n" + one + "\nrecord 2 of 3\n", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("\nrecord 3 of 3\n" + one), std::string::npos) << text.out;
}

// Time bytes that name no date are shown as they are, and flagged.
TEST_F(ToolTest, TimeThatIsNoDateIsFlagged) {
    const struct {
        const char* stamp;  // year (low byte first), month, day, hour, minute, second
        const char* text;
        bool date;
    } cases[] = {
        {"E9078A0907DE0A", "2025-138-09 07:222:10", false},
        {"E807021D000000", "2024-02-29 00:00:00", true},
        {"E907021D000000", "2025-02-29 00:00:00", false},
        {"00000000000000", "0000-00-00 00:00:00", false},
        {"0F270C1F173B3B", "9999-12-31 23:59:59", true},
    };
    for (const auto& c : cases) {
        const std::string record = kHandRecord.substr(0, kHandRecord.size() - 20) + c.stamp;
        const Output text = run({"decode", record});
        ASSERT_EQ(text.status, 0) << text.err;
        const std::string line = std::string("update_time  ") + c.text +
                                 (c.date ? "\n" : "  (not a date)\n");
        EXPECT_NE(text.out.find("\n" + line), std::string::npos) << text.out;
        const Output json = run({"decode", "--json", record});
        const Json::Value t = parse_json(json.out)["update_time"];
        EXPECT_EQ(t["text"].asString(), c.text);
        EXPECT_EQ(t["date"].asBool(), c.date) << c.text;
    }
}

TEST_F(ToolTest, JsonStaysValidForAnyRecord) {
    const Output r = run({"decode", "--json", kHandRecord});
    ASSERT_EQ(r.status, 0);
    const Json::Value d = parse_json(r.out);
    EXPECT_TRUE(d["analog_42"][1].isNull());  // NaN has no JSON form
    EXPECT_EQ(d["bits_82_3"][0].asInt(), 2);
    EXPECT_EQ(d["data_id"].asUInt(), 0x01020304u);
    std::vector<std::string> keys;
    for (const Json::Value& a : d["alarms"]) keys.push_back(a["key"].asString());
    EXPECT_EQ(keys, (std::vector<std::string>{"glacio8000_7", "glacio8000_18", "glacio8000_19",
                                              "glacio8000_21"}));
}

struct NotARecord {
    const char* name;
    std::string arg;      // "@name" is a file of that name in the scratch directory
    std::string content;  // the file's content, or standard input for "-"
    std::string message;  // after "glacio-host decode: "; "@" stands for the scratch directory
};

void PrintTo(const NotARecord& c, std::ostream* os) { *os << c.name; }

class NotARecordTest : public ToolTest, public ::testing::WithParamInterface<NotARecord> {};

TEST_P(NotARecordTest, IsRefusedWithOneLine) {
    const NotARecord& c = GetParam();
    std::string arg = c.arg;
    if (arg.rfind("@", 0) == 0) {
        arg = path(arg.substr(1)).string();
        if (c.arg != "@") write_file(arg, c.content);
    }
    std::string message = c.message;
    const auto at = message.find('@');
    if (at != std::string::npos) message.replace(at, 1, dir_.string() + "/");
    const Output r = run({"decode", arg}, c.arg == "-" ? c.content : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "glacio-host decode: " + message + "\n");
}

const std::string kNot = " bytes, not a whole number of 81-byte records";

INSTANTIATE_TEST_SUITE_P(
    Cases, NotARecordTest,
    ::testing::Values(
        NotARecord{"Hex80", std::string(160, 'A'), "", "the hex text holds 80" + kNot},
        NotARecord{"Hex82", std::string(164, 'A'), "", "the hex text holds 82" + kNot},
        NotARecord{"HexEmpty", "", "", "the hex text holds 0" + kNot},
        // Digits that do not pair up are named, not echoed.
        NotARecord{"HexOdd", std::string(161, 'A'), "", "the hex text has an odd number of hex digits (161)"},
        NotARecord{"HexSplitByte", "0AB 0", "", "\"0AB 0\" is neither a file nor hex text (a separator at position 4 splits a byte)"},
        NotARecord{"NotHex", "no-such-record.bin", "", "\"no-such-record.bin\" is neither a file nor hex text ('n' at position 1 is not a hex digit)"},
        NotARecord{"LongNotHex", std::string(81, 'A') + "G" + std::string(80, 'A'), "",
                   "\"" + std::string(40, 'A') + "...\" is neither a file nor hex text ('G' at position 82 is not a hex digit)"},
        NotARecord{"File80", "@r80", std::string(80, '\0'), "@r80 holds 80" + kNot},
        NotARecord{"File163", "@r163", std::string(163, '\0'), "@r163 holds 163" + kNot},
        NotARecord{"FileEmpty", "@r0", "", "@r0 holds 0" + kNot},
        NotARecord{"FileOddHex", "@odd.hex", std::string(161, '0') + "\n", "@odd.hex (hex text): odd number of hex digits (161)"},
        NotARecord{"FileHex80", "@h80", std::string(160, '0'), "@h80 (hex text) holds 80" + kNot},
        NotARecord{"FileOverLimit", "@big", std::string(1024 * 1024 + 1, '\0'), "@big: more than 1 MiB"},
        NotARecord{"StdinEmpty", "-", "", "standard input holds 0" + kNot},
        NotARecord{"StdinHex", "-", std::string(161, 'a'), "standard input (hex text): odd number of hex digits (161)"},
        NotARecord{"Directory", "@", "", "@ is a directory"}),
    [](const ::testing::TestParamInfo<NotARecord>& info) { return std::string(info.param.name); });

// A device that never ends is read up to the bound, not forever.
TEST_F(ToolTest, EndlessInputIsCutAtTheBound) {
    const Output r = run({"decode", "/dev/zero"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "glacio-host decode: /dev/zero: more than 1 MiB\n");
}

}  // namespace
}  // namespace e2e
