// What the printing sinks make of a summary's refused frames and of a
// refused frame: every reason under its own name, in the reasons' order.
#include "glacio8000/record.h"
#include "host/print/output.h"
#include "host/print/print.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tool {
namespace {

// The lines a sink wrote, read back from a temporary file.
class Written {
public:
    Written() : file_(std::tmpfile(), &std::fclose), out_(file_.get(), "test output") {}
    LineOutput& out() { return out_; }
    std::string text() {
        std::fflush(file_.get());
        std::rewind(file_.get());
        std::string s;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_.get())) != 0;)
            s.append(buf, n);
        return s;
    }

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    LineOutput out_;
};

// Reason i refused i+1 frames; every other count is 0.
Summary refusing_summary() {
    Summary s;
    for (std::size_t i = 0; i < kRefusedReasonCount; ++i) {
        s.refused_frames[i] = i + 1;
        s.frames_refused += i + 1;
    }
    return s;
}

TEST(PrintSummary, TextNamesEveryReasonThatRefusedAFrame) {
    Summary s = refusing_summary();
    s.refused_frames[reason_index(RefusedReason::BadHex)] = 0;
    s.frames_refused -= 2;
    Written w;
    TextSink(w.out(), false).summary(Stamp::now(), s);
    EXPECT_NE(w.text().find("; 43 frames refused (bad_checksum 1, bad_length 3, too_long 4, "
                            "truncated 5, wrong_address 6, wrong_version 7, wrong_class 8, "
                            "link_errors 9)\n"),
              std::string::npos)
        << w.text();
}

TEST(PrintSummary, JsonHasAMemberForEveryReason) {
    Written w;
    JsonSink(w.out(), false).summary(Stamp::now(), refusing_summary());
    EXPECT_NE(w.text().find("\"frames_refused\":45,\"refused_frames\":{\"bad_checksum\":1,"
                            "\"bad_hex\":2,\"bad_length\":3,\"too_long\":4,\"truncated\":5,"
                            "\"wrong_address\":6,\"wrong_version\":7,\"wrong_class\":8,"
                            "\"link_errors\":9},"),
              std::string::npos)
        << w.text();
}

// A published round: analog_42 23.5 12.34 -0.04, byte_43 0x5A, analog_47 1 to 6.
RoundEvent published_round() {
    RoundEvent r;
    r.number = 7;
    r.outcome = RoundEvent::Published;
    r.ms = 12;
    const float a42[] = {23.5f, 12.34f, -0.04f};
    for (std::size_t i = 0; i < 3; ++i)
        glacio::store_float(r.record.data() + offsetof(Glacio8000_data_t, analog_42) + 4 * i, a42[i]);
    r.record[offsetof(Glacio8000_data_t, byte_43)] = 0x5A;
    for (std::size_t i = 0; i < 6; ++i)
        glacio::store_float(r.record.data() + offsetof(Glacio8000_data_t, analog_47) + 4 * i,
                            static_cast<float>(i + 1));
    return r;
}

// What follows the time stamp on the one line written.
std::string after_time(const std::string& text) {
    const std::size_t sep = text.find("  ");
    return sep == std::string::npos ? text : text.substr(sep + 2);
}

TEST(PrintRound, FieldsNameScaleAndGiveUnitsToTheReadings) {
    const UnitInfo unit{1, "", "/dev/ttyA"};
    struct Case {
        const char* what;
        FieldLabels fields;
        std::string text;      // the round line after its time
        std::string readings;  // the JSON object's "readings"; "" for none
    };
    const std::string a47 = "  analog_47[0] 1.0  analog_47[1] 2.0  analog_47[2] 3.0  analog_47[3] 4.0"
                            "  analog_47[4] 5.0  analog_47[5] 6.0";
    const std::vector<Case> cases = {
        {"no fields",
         {},
         "unit 1  round 7  published  analog_42 23.5 12.3 -0.0  byte_43 5A  analog_47 1.0 2.0 3.0 "
         "4.0 5.0 6.0  alarms none  12 ms\n",
         ""},
        {"a name and a unit",
         {{"analog_42[0]", {"return air", "°C", 1}}},
         "unit 1  round 7  published  return air 23.5 °C  analog_42[1] 12.3  analog_42[2] -0.0  "
         "byte_43 5A" + a47 + "  alarms none  12 ms\n",
         R"({"analog_42[0]":{"name":"return air","unit":"°C","value":23.5}})"},
        {"a name only",
         {{"analog_47[1]", {"fan", "", 1}}},
         "unit 1  round 7  published  analog_42[0] 23.5  analog_42[1] 12.3  analog_42[2] -0.0  "
         "byte_43 5A  analog_47[0] 1.0  fan 2.0  analog_47[2] 3.0  analog_47[3] 4.0  "
         "analog_47[4] 5.0  analog_47[5] 6.0  alarms none  12 ms\n",
         R"({"analog_47[1]":{"name":"fan","value":2.0}})"},
        {"scales",
         {{"analog_42[1]", {"", "", 10}}, {"analog_47[2]", {"", "bar", 0.1}}},
         "unit 1  round 7  published  analog_42[0] 23.5  analog_42[1] 123.4  analog_42[2] -0.0  "
         "byte_43 5A  analog_47[0] 1.0  analog_47[1] 2.0  analog_47[2] 0.3 bar  analog_47[3] 4.0  "
         "analog_47[4] 5.0  analog_47[5] 6.0  alarms none  12 ms\n",
         R"({"analog_42[1]":{"value":123.4},"analog_47[2]":{"unit":"bar","value":0.3}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Written text, json;
        TextSink(text.out(), false, c.fields).round(Stamp::now(&unit), published_round());
        EXPECT_EQ(after_time(text.text()), c.text);
        JsonSink(json.out(), false, c.fields).round(Stamp::now(&unit), published_round());
        const std::string object = json.text();
        const std::size_t at = object.find(",\"readings\":");
        if (c.readings.empty()) {
            EXPECT_EQ(at, std::string::npos) << object;
        } else {
            ASSERT_NE(at, std::string::npos) << object;
            EXPECT_EQ(object.substr(at), ",\"readings\":" + c.readings + "}\n");
        }
        // Whatever the fields, the record's own members are as they were.
        EXPECT_NE(object.find("\"analog_42\":[23.5,12.34,-0.04],"
                              "\"analog_47\":[1.0,2.0,3.0,4.0,5.0,6.0],"),
                  std::string::npos)
            << object;
    }
}

TEST(FrameLog, ARefusedFrameWithWhatItHeld) {
    Written w;
    FrameLog log(w.out());
    log.frame(Stamp::now(),
              {false, {'~', 'A'}, 2, FrameFate::Refused, {RefusedReason::WrongAddress, "2"}});
    log.frame(Stamp::now(), {false, {}, 7, FrameFate::ThrownAway, {}});
    log.frame(Stamp::now(), {true, {'~'}, 1, FrameFate::Taken, {}});
    const std::string text = w.text();
    EXPECT_NE(text.find("  rx ~A  (answer from address 2)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  rx 7 bytes thrown away before the request\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  tx ~\n"), std::string::npos) << text;
}

// A plugin line is shown once while it repeats; the count comes when the
// line changes and at the end, never for a line shown once.
TEST(PluginLines, RepeatsAreCountedUntilTheLineChanges) {
    RepeatedLines lines(false);
    std::string shown;
    for (const char* line : {"rvSize is 0", "rvSize is 0", "rvSize is 0", "rvSize is 2", "x", "x"})
        shown += lines.take(line);
    shown += lines.end();
    EXPECT_EQ(shown,
              "plugin: rvSize is 0\n"
              "glacio-host run: the plugin printed \"rvSize is 0\" 2 more times\n"
              "plugin: rvSize is 2\n"
              "plugin: x\n"
              "glacio-host run: the plugin printed \"x\" 1 more time\n");
    EXPECT_EQ(lines.end(), "");

    RepeatedLines every(true);
    EXPECT_EQ(every.take("a") + every.take("a") + every.end(), "plugin: a\nplugin: a\n");
}

}  // namespace
}  // namespace tool
