// glacio-host decode, run as a program, on a record that a round built and
// on records and non-records given by hand.
#include "tests/tool/tool_run.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <regex>

namespace tooltest {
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
    const Result round = run({"replay", (kData / "round.jsonl").string()});
    ASSERT_EQ(round.status, 0);
    const auto published = calls_named(round.out, "SendSP");
    const auto stored = calls_named(round.out, "SaveDeviceHistory");
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(stored.size(), 1u);
    const std::string record = published[0]["record"].asString();
    EXPECT_EQ(stored[0]["record"].asString(), record);

    const Result r = run({"decode", "--json", record});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value d = parse_json(r.out);
    EXPECT_EQ(d["data_id"].asUInt(), 7u);
    EXPECT_EQ(numbers(d["analog_42"]), (std::vector<float>{23.5, 30, 6553.5}));
    EXPECT_EQ(d["byte_43"].asInt(), 0x5A);
    EXPECT_EQ(numbers(d["analog_47"]),
              (std::vector<float>{23.5, 30, 45, 10, 1, 6548.6f}));
    EXPECT_EQ(numbers(d["bits_82_1"]), (std::vector<float>{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(d["byte_82_2"].asInt(), 0x5A);
    EXPECT_EQ(numbers(d["bits_82_3"]), (std::vector<float>{1, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(numbers(d["bits_82_4"]), (std::vector<float>{0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(numbers(d["bits_82_5"]), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(d["lock_state"].asInt(), 0);
    EXPECT_EQ(d["lock_flags"].asInt(), 0);

    // The time decoded from the stamp's bytes, as the record carries them.
    const auto byte = [&](int i) { return std::stoi(record.substr(148 + 2 * i, 2), nullptr, 16); };
    const Json::Value& t = d["update_time"];
    EXPECT_EQ(t["year"].asInt(), byte(0) + 256 * byte(1));
    EXPECT_EQ(t["month"].asInt(), byte(2));
    EXPECT_EQ(t["second"].asInt(), byte(6));
    EXPECT_TRUE(std::regex_match(t["text"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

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
    EXPECT_EQ(d["alarms"][0]["id"].asString(), "12008");
}

// A cached record by hand: data id 0x01020304, a reading that is not a
// number, a bit byte of 2 and a set bit that no alarm reads (no alarm), the
// filter bit, lock state 0x0B and lock flags 0x05 (three lock alarms), time
// 2025-03-09 07:05:10.
const std::string kHandRecord =
    "04 03 02 01  0000BC41 FFFFFFFF 00000000  00  " + std::string(48, '0') +
    "  010101010101 7F  02000000 00000001  0000000001000000  0000000000000000  0B 05  E9 07 03 09 07 05 0A";

TEST_F(ToolTest, TextOfAHandMadeRecordFromHexOrFile) {
    const Result from_hex = run({"decode", kHandRecord});
    EXPECT_EQ(from_hex.status, 0) << from_hex.err;
    EXPECT_EQ(from_hex.out, read_file(kData / "decode.expected"));

    std::string bytes;
    for (std::size_t i = 0; i < kHandRecord.size(); ++i) {
        if (kHandRecord[i] == ' ') continue;
        bytes.push_back(static_cast<char>(std::stoi(kHandRecord.substr(i, 2), nullptr, 16)));
        ++i;
    }
    ASSERT_EQ(bytes.size(), 81u);
    write_file(path("record.bin"), bytes);
    const Result from_file = run({"decode", path("record.bin").string()});
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_file.out, from_hex.out);
}

TEST_F(ToolTest, JsonStaysValidForAnyRecord) {
    const Result r = run({"decode", "--json", kHandRecord});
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
    std::string content;  // the file's content
    std::string message;  // after "glacio-host decode: "; "@" stands for the scratch directory
};

void PrintTo(const NotARecord& c, std::ostream* os) { *os << c.name; }

class NotARecordTest : public ToolTest, public ::testing::WithParamInterface<NotARecord> {};

TEST_P(NotARecordTest, IsRefusedWithOneLine) {
    const NotARecord& c = GetParam();
    std::string arg = c.arg;
    if (arg.rfind("@", 0) == 0) {
        arg = path(arg.substr(1)).string();
        if (!c.content.empty() || c.arg != "@") write_file(arg, c.content);
    }
    std::string message = c.message;
    const auto at = message.find('@');
    if (at != std::string::npos) message.replace(at, 1, dir_.string() + "/");
    const Result r = run({"decode", arg});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "glacio-host decode: " + message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotARecordTest,
    ::testing::Values(
        NotARecord{"Hex80", std::string(160, 'A'), "", "the hex text holds 80 bytes; a record is 81"},
        NotARecord{"Hex82", std::string(164, 'A'), "", "the hex text holds 82 bytes; a record is 81"},
        NotARecord{"HexEmpty", "", "", "the hex text holds 0 bytes; a record is 81"},
        NotARecord{"HexOdd", std::string(161, 'A'), "", "\"" + std::string(161, 'A') + "\" is neither a file nor hex text"},
        NotARecord{"NotHex", "no-such-record.bin", "", "\"no-such-record.bin\" is neither a file nor hex text"},
        NotARecord{"File80", "@r80", std::string(80, '\0'), "@r80 holds 80 bytes; a record is 81"},
        NotARecord{"File82", "@r82", std::string(82, '\0'), "@r82 holds 82 bytes; a record is 81"},
        NotARecord{"FileEmpty", "@r0", "", "@r0 holds 0 bytes; a record is 81"},
        NotARecord{"Directory", "@", "", "@ is a directory"}),
    [](const ::testing::TestParamInfo<NotARecord>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tooltest
