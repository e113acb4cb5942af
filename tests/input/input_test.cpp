// The tools' input: files and lines within their bound, the one JSON reader,
// the typed member getters, and scenarios read through them.
#include "host/input/bounded_input.h"
#include "host/input/json_input.h"
#include "host/sim/scenario.h"
#include "host/sim/site.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Scratch : public ::testing::Test {
protected:
    Scratch() {
        std::string pattern = (fs::path(::testing::TempDir()) / "glacio-input-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no scratch directory";
        dir_ = pattern;
    }
    ~Scratch() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string file(const std::string& name, const std::string& content) const {
        const std::string p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    fs::path dir_;
};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const input::InputError& e) {
        return e.what();
    }
    return "<no error>";
}

// --- Files and lines -------------------------------------------------------

TEST_F(Scratch, RegularFilesUpToTheLimitOnly) {
    const std::string limit(input::kMaxInputBytes, ' ');
    EXPECT_EQ(input::read_regular_file(file("full", limit)).size(), input::kMaxInputBytes);
    const std::string big = file("big", limit + " ");
    EXPECT_EQ(error_of([&] { input::read_regular_file(big); }), big + ": larger than 1 MiB");
    EXPECT_EQ(error_of([] { input::read_regular_file("/dev/zero"); }),
              "/dev/zero: not a regular file");
    EXPECT_EQ(error_of([&] { input::read_regular_file(dir_.string()); }),
              dir_.string() + ": not a regular file");
    const std::string none = (dir_ / "none").string();
    EXPECT_EQ(error_of([&] { input::read_regular_file(none); }),
              none + ": cannot open: No such file or directory");
    // A FIFO without a writer is refused at once, not waited on.
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { input::read_regular_file(fifo); }), fifo + ": not a regular file");
}

TEST(ReadToEnd, StopsAtTheLimit) {
    const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(error_of([&] { input::read_to_end(fd, "standard input", 4096); }),
              "standard input: more than 4096 bytes");
    ::close(fd);
}

TEST_F(Scratch, LinesAreSplitAndBounded) {
    const std::string p = file("s", "one\r\n\ntwo\n" + std::string(10, 'x') + "\nlast");
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    input::LineReader lines(fd, "script", 9);
    std::vector<std::string> got;
    std::string line;
    for (int i = 0; i < 3 && lines.next(line); ++i) got.push_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two"}));
    EXPECT_EQ(error_of([&] { lines.next(line); }), "longer than 9 bytes");
    EXPECT_EQ(lines.number(), 4);
    ::close(fd);

    const std::string q = file("q", "a\nlast");
    const int fd2 = ::open(q.c_str(), O_RDONLY | O_CLOEXEC);
    input::LineReader tail(fd2, "script");
    got.clear();
    while (tail.next(line)) got.push_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "last"}));
    EXPECT_EQ(tail.number(), 2);
    ::close(fd2);
}

// --- The JSON reader -------------------------------------------------------

TEST(ParseJson, RefusesWhatIsNotStrictJsonWithLineAndColumn) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {R"({"a":1,"a":2})", "line 1, column 8: Duplicate key: 'a'"},
        {"{\"a\":1,\n \"b\":}", "line 2, column 6: Syntax error: value, object or array expected."},
        {R"({"a":1} {})", "line 1, column 9: Extra non-whitespace after JSON value."},
        {R"({"a":1 /* note */})", "line 1, column 8: comments are not allowed"},
        {"7", "line 1, column 1: A valid JSON document must be either an array or an object value."},
        {"{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}",
         "line 1, column 69: nested deeper than 64 levels"},
        {std::string(100000, '['), "line 1, column 65: nested deeper than 64 levels"},
        {R"({"a":1e400})", "line 1, column 6: '1e400' is not a number."},
        // The library would end the text at the NUL and take what came before.
        {std::string("{\"a\":1}\0{", 9), "line 1, column 8: a NUL byte, which JSON does not allow"},
        {std::string("{\"a\":\"x\0y\"}", 11), "line 1, column 8: a NUL byte, which JSON does not allow"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { input::parse_json(c.text); }), c.error) << c.text;
}

TEST(ParseJson, TakesDeepNestingUpToTheBoundAndBracketsInStrings) {
    const std::string deep = std::string(64, '[') + std::string(64, ']');
    EXPECT_TRUE(input::parse_json(deep).isArray());
    const Json::Value v = input::parse_json(R"({"k":"[[[{{{/* \" ]"})");
    EXPECT_EQ(v["k"].asString(), "[[[{{{/* \" ]");
}

TEST_F(Scratch, JsonFilesNameTheFile) {
    const std::string bad = file("bad.json", "{\"a\":\n");
    EXPECT_EQ(error_of([&] { input::read_json_file(bad); }),
              bad + ": not valid JSON at line 2, column 1: Syntax error: value, object or array "
                    "expected.");
    const std::string list = file("list.json", "[1]");
    EXPECT_EQ(error_of([&] { input::read_json_object_file(list, "settings"); }),
              list + ": settings must be a JSON object");
    EXPECT_EQ(input::read_json_object_file(file("ok.json", R"({"x":1})"), "settings")["x"], 1);
}

// --- Typed members ---------------------------------------------------------

TEST(JsonMember, RefusalsNameThePathTheValueAndWhatWasExpected) {
    const Json::Value doc = input::parse_json(
        R"({"u":{"big":18446744073709551615,"neg":-1,"half":10.5,"s":"a\nb","t":true},
            "l":[[0,7]],"o":{}})");
    const input::JsonMember top(doc, "f.json");
    const struct {
        std::function<void()> read;
        const char* error;
    } cases[] = {
        {[&] { top["u"]["big"].whole(50, 4000000, "a line speed"); },
         "f.json: u.big: 18446744073709551615 is not a line speed (50 to 4000000)"},
        {[&] { top["u"]["neg"].whole(0, 9, "a digit"); }, "f.json: u.neg: -1 is not a digit (0 to 9)"},
        {[&] { top["u"]["half"].whole(0, 9, "a digit"); }, "f.json: u.half: 10.5 is not a digit (0 to 9)"},
        {[&] { top["u"]["s"].whole(0, 9, "a digit"); }, "f.json: u.s: \"a b\" is not a digit (0 to 9)"},
        {[&] { top["u"]["t"].number(0, 6553.5, "a reading"); },
         "f.json: u.t: true is not a reading (0 to 6553.5)"},
        {[&] { top["l"][0][1].number(0, 6.5, "a reading"); },
         "f.json: l[0][1]: 7 is not a reading (0 to 6.5)"},
        {[&] { top["o"].boolean(); }, "f.json: o: expected true or false, not an object"},
        {[&] { top["l"].text("a key"); }, "f.json: l: expected a key, not an array of 1 element"},
        {[&] { top["l"][0].expect_array("three", 3); },
         "f.json: l[0]: expected three, not an array of 2 elements"},
        {[&] { top["u"].expect_object({"big", "neg", "half", "s"}); },
         "f.json: u.t: unknown member (expected one of big, neg, half, s)"},
        {[&] { top.expect_object({"u"}); }, "f.json: l: unknown member (expected one of u)"},
        {[&] { top["l"].expect_object({}); }, "f.json: l: expected an object, not an array of 1 element"},
        {[&] { top["u"]["s"].fail("bad"); }, "f.json: u.s: bad"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.read), c.error);
    EXPECT_EQ(top["u"]["big"].whole(0, ~0ull, "a count"), 18446744073709551615ull);
    EXPECT_FALSE(top["u"]["missing"].given());
    EXPECT_FALSE(top["l"][5].given());
    EXPECT_FALSE(top["u"]["big"]["below"].given());
}

// What a reader that words its own refusals gets: a whole number however it
// is written (the run configuration and the replay script take 10.0), and
// nothing for a value of another type or out of range.
TEST(JsonMember, OptionalGettersTakeOnlyTheirTypeInRange) {
    const Json::Value doc = input::parse_json(
        R"({"i":10,"r":10.0,"e":1e1,"h":10.5,"s":"10","t":true,"n":-3,"u":18446744073709551615,
            "f":3.4e38,"o":{"b":1,"a":2}})");
    const input::JsonMember top(doc, "f.json");
    EXPECT_EQ(top["i"].whole_number(0, 10), 10);
    EXPECT_EQ(top["r"].whole_number(0, 10), 10);
    EXPECT_EQ(top["e"].whole_number(0, 10), 10);
    EXPECT_EQ(top["n"].whole_number(-3, 0), -3);
    for (const char* name : {"h", "s", "t", "u", "o", "missing"})
        EXPECT_FALSE(top[name].whole_number(-1000, 1000)) << name;
    EXPECT_FALSE(top["i"].whole_number(0, 9));
    EXPECT_FALSE(top["n"].whole_number(-2, 0));
    EXPECT_FALSE(top["r"].integer(0, 10)) << "integer() takes only what is written as one";

    EXPECT_EQ(top["h"].numeric(0, 10.5), 10.5);
    EXPECT_FALSE(top["h"].numeric(0, 10.4));
    EXPECT_FALSE(top["f"].numeric(-3e38, 3e38));
    for (const char* name : {"s", "t", "o"}) EXPECT_FALSE(top[name].numeric(-1e300, 1e300)) << name;

    EXPECT_EQ(top["t"].flag(), true);
    EXPECT_FALSE(top["i"].flag());
    EXPECT_FALSE(top["s"].flag());

    EXPECT_EQ(top["o"].member_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(top["s"].member_names().empty());
    EXPECT_TRUE(top["missing"].member_names().empty());
}

// --- Scenarios -------------------------------------------------------------

std::vector<std::uint8_t> answer(const sim::Scenario& s, std::uint8_t request) {
    const sim::PollAnswer* a = s.answer_for(request);
    return a != nullptr ? a->data : std::vector<std::uint8_t>{0xEE};
}

sim::Scenario scenario(const std::string& json) {
    return sim::load_scenario(input::parse_json(json), "s.json");
}

TEST(Scenario, MembersNotGivenKeepTheHealthyUnit) {
    const sim::Scenario healthy = sim::default_scenario();
    // 23.5, 30.0, 45.0 as words of tenths.
    const std::vector<std::uint8_t> a42 = {0x00, 0xEB, 0x01, 0x2C, 0x01, 0xC2,
                                           0,    0,    0,    0,    0,    0};
    EXPECT_EQ(answer(healthy, 0x42), a42);
    EXPECT_EQ(answer(healthy, 0x43)[0], 1);

    for (const char* json : {"{}", R"({"faults":{"drop":{"every":4}}})",
                             R"({"unit":{"address":2},"control":{"accept":false}})"}) {
        const sim::Scenario s = scenario(json);
        for (std::uint8_t r : {0x42, 0x85, 0x43, 0x47, 0x82})
            EXPECT_EQ(answer(s, r), answer(healthy, r)) << json << " request " << int{r};
    }
    // A reading given replaces that reading only; an alarm adds its bit.
    const sim::Scenario s =
        scenario(R"({"readings":{"byte_43":5},"alarms":["VQZ_Glacio8000_0"]})");
    EXPECT_EQ(answer(s, 0x43)[0], 5);
    EXPECT_EQ(answer(s, 0x42), a42);
    EXPECT_EQ(answer(s, 0x47), answer(healthy, 0x47));
    EXPECT_NE(answer(s, 0x82), answer(healthy, 0x82));
    EXPECT_EQ(scenario(R"({"readings":{"analog_42":[0,0,0]}})").answer_for(0x42)->data,
              std::vector<std::uint8_t>(12, 0));
}

// A unit's member under "units" is laid over the shared scenario member by
// member: what it does not give, it plays as the others do.
TEST(Scenario, AUnitsOwnMembersAddToTheSharedScenario) {
    const sim::Scenario healthy = sim::default_scenario();
    const std::vector<sim::Scenario> units = sim::load_site(
        input::parse_json(R"({"readings": {"byte_43": 5, "analog_42": [1, 2, 3]},
                              "alarms": ["VQZ_Glacio8000_0"],
                              "faults": {"drop": {"every": 4}},
                              "units": {"2": {"readings": {"byte_43": 9}},
                                        "3": {"faults": null, "alarms": []}}})"),
        "s.json", {1, 2, 3});
    ASSERT_EQ(units.size(), 3u);
    const sim::Scenario &one = units[0], &two = units[1], &three = units[2];
    EXPECT_EQ(answer(one, 0x43)[0], 5);
    EXPECT_EQ(answer(two, 0x43)[0], 9);
    EXPECT_EQ(answer(two, 0x42), answer(one, 0x42)) << "the shared readings it did not give";
    EXPECT_EQ(answer(two, 0x82), answer(one, 0x82)) << "the shared alarms";
    EXPECT_EQ(two.faults.drop.every, one.faults.drop.every) << "the shared faults";
    EXPECT_EQ(one.faults.drop.every, 4u);
    // null takes a member out; an array is replaced whole.
    EXPECT_EQ(three.faults.drop.every, healthy.faults.drop.every);
    EXPECT_EQ(answer(three, 0x82), answer(healthy, 0x82));
    EXPECT_EQ(answer(three, 0x43)[0], 5);
    try {
        sim::load_site(input::parse_json(R"({"units": {"2": {"readings": {"byte_43": 256}}}})"),
                       "s.json", {});
        ADD_FAILURE() << "a bad member of a unit was taken";
    } catch (const sim::ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("s.json: units.2: readings.byte_43: ", 0), 0u)
            << e.what();
    }
}

TEST(Scenario, BadMembersAreRefusedByPath) {
    const struct {
        std::string json;
        std::string error;
    } cases[] = {
        {R"({"unit":{"baud":18446744073709551615}})",
         "s.json: unit.baud: 18446744073709551615 is not a line speed (50 to 4000000)"},
        {R"({"unit":{"baud":19201}})", "s.json: unit.baud: 19201 is not a line speed the port can set"},
        {R"({"unit":{"version":-1}})", "s.json: unit.version: -1 is not a byte (0 to 255)"},
        {R"({"unit":{"speed":1}})",
         "s.json: unit.speed: unknown member (expected one of version, address, device_class, baud)"},
        {R"({"readings":{"analog_42":[1,2,6553.6]}})",
         "s.json: readings.analog_42[2]: 6553.6 is not a reading (0 to 6553.5)"},
        {R"({"readings":{"analog_42":[1,2]}})",
         "s.json: readings.analog_42: expected an array of 3 readings, not an array of 2 elements"},
        {R"({"readings":{"bits_82_1":64}})", "s.json: readings.bits_82_1: 64 is not a mask of 6 bits (0 to 63)"},
        {R"({"readings":{"bits_82_4":[0,0,0,0,2,0,0,0]}})",
         "s.json: readings.bits_82_4[4]: 2 is not a bit (0 to 1)"},
        {R"({"readings":{"data_id":1}})", "s.json: readings.data_id: not sent by the unit"},
        {R"({"readings":{"analog_99":1}})", "s.json: readings.analog_99: not a field of the record"},
        {R"({"alarms":["glacio8000_18"]})",
         "s.json: alarms[0]: the alarm glacio8000_18 is not carried by any poll answer"},
        {R"({"alarms":[7]})", "s.json: alarms[0]: expected an alarm key, not 7"},
        {"{\"alarms\":[\"k\\n" + std::string(50, 'x') + "\"]}",
         "s.json: alarms[0]: no alarm has the key k " + std::string(38, 'x') + "..."},
        {R"({"control":{"refuse_code":0}})",
         "s.json: control.refuse_code: 0 is not a return code other than 0 (1 to 255)"},
        {R"({"faults":{"late":{"ms":60001}}})",
         "s.json: faults.late.ms: 60001 is not a time in milliseconds (0 to 60000)"},
        {R"({"faults":{"silence":{"after":1e30}}})",
         "s.json: faults.silence.after: 1e+30 is not a request count (0 to 1000000000)"},
        {R"({"faults":null})", "s.json: faults: expected an object, not null"},
        {R"([])", "s.json: expected an object, not an empty array"},
    };
    for (const auto& c : cases) {
        try {
            scenario(c.json);
            ADD_FAILURE() << c.json << " was taken";
        } catch (const sim::ScenarioError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST_F(Scratch, ScenarioFilesGoThroughTheOneReader) {
    const std::string dup = file("dup.json", R"({"unit":{},"unit":{}})");
    EXPECT_EQ(error_of([&] { sim::load_scenario_file(dup); }),
              dup + ": not valid JSON at line 1, column 12: Duplicate key: 'unit'");
    const std::string baud = file("baud.json", R"({"unit":{"baud":9600}})");
    EXPECT_EQ(sim::load_scenario_file(baud).baud, 9600);
    EXPECT_EQ(error_of([] { sim::read_json_file("/dev/zero"); }), "/dev/zero: not a regular file");
}

}  // namespace
