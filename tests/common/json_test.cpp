// The tool's JSON output: strings that stay valid JSON, floats that read back
// exactly, and the kinds of exception the trace reports.
#include "host/record/alarm_labels.h"
#include "host/record/json.h"
#include "host/common/json_writer.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

namespace tool {
namespace {

TEST(JsonQuote, EscapesWhatJsonRequiresAndKeepsUtf8) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
        {std::string("\x01\x1F\x7F", 3), "\"\\u0001\\u001F\x7F\""},
        {std::string("nul\0end", 7), R"("nul\u0000end")"},
        {"锁定 ✓ 😀", "\"锁定 ✓ 😀\""},
        // Not UTF-8: a stray continuation byte, a cut-off sequence, an overlong
        // form and an encoded surrogate each become U+FFFD.
        {"a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"\xE9\x94", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

TEST(FloatText, ShortestFormThatReadsBack) {
    const struct {
        float in;
        const char* out;
    } cases[] = {
        {23.5f, "23.5"},   {30.0f, "30"},          {0.1f, "0.1"},     {0.9f, "0.9"},
        {6548.6f, "6548.6"}, {6553.5f, "6553.5"},  {100000.0f, "100000"}, {1e-05f, "1e-05"},
        {1e20f, "1e+20"},  {-0.5f, "-0.5"},       {16777216.0f, "16777216"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.in), c.out);
    EXPECT_EQ(float_text(std::nanf("")), "nan");
    EXPECT_EQ(json_float(std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(json_float(0.1f), "0.1");
}

TEST(JsonObject, KeepsTheOrderOfItsFields) {
    JsonObject inner;
    inner.integer("b", 2).integer("a", 1);
    const std::string line = JsonObject()
                                 .text("op", "x")
                                 .integer("n", -3)
                                 .boolean("ok", false)
                                 .real("v", 0.5f)
                                 .raw("o", inner.str())
                                 .raw("l", json_array({"1", "\"t\""}))
                                 .str();
    EXPECT_EQ(line, R"({"op":"x","n":-3,"ok":false,"v":0.5,"o":{"b":2,"a":1},"l":[1,"t"]})");
}

TEST(DescribeException, NamesTheKindTheTraceReports) {
    const struct {
        std::function<void()> raise;
        const char* what;
        const char* type;
    } cases[] = {
        {[] { throw std::out_of_range("数据未就绪"); }, "数据未就绪", "out_of_range"},
        {[] { throw std::invalid_argument("bad"); }, "bad", "logic_error"},
        {[] { throw std::logic_error("logic"); }, "logic", "logic_error"},
        {[] { throw Json::LogicError("Type is not convertible to string"); },
         "Type is not convertible to string", "logic_error"},
        {[] { throw std::runtime_error("injected"); }, "injected", "runtime_error"},
        {[] { throw std::range_error("range"); }, "range", "runtime_error"},
        {[] { throw Json::RuntimeError("json"); }, "json", "runtime_error"},
        {[] { throw std::bad_alloc(); }, "std::bad_alloc", "other"},
        {[] { throw 42; }, "unknown exception", "other"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << "did not throw";
        } catch (...) {
            const ExceptionInfo info = describe_current_exception();
            EXPECT_EQ(info.what, c.what);
            EXPECT_STREQ(info.type, c.type) << c.what;
        }
    }
}

// A record with every alarm active: each comes with its own row's label
// and details, in table order.
TEST(RecordJson, EveryActiveAlarmWithItsLabel) {
    unsigned char record[glacio::kRecordSize] = {};
    for (const glacio::AlarmRow& row : glacio::kAlarmTable)
        record[row.offset] = static_cast<unsigned char>(record[row.offset] | row.value);
    const Json::Value alarms = record_json(record)["alarms"];
    ASSERT_EQ(alarms.size(), glacio::kAlarmCount);
    for (Json::ArrayIndex i = 0; i < alarms.size(); ++i) {
        const glacio::AlarmRow& row = glacio::kAlarmTable[i];
        EXPECT_EQ(alarms[i]["key"].asString(), row.key);
        EXPECT_EQ(alarms[i]["id"].asString(), row.alarm_id);
        EXPECT_EQ(alarms[i]["level"].asInt(), row.level);
        EXPECT_EQ(alarms[i]["name"].asString(), row.name);
        EXPECT_EQ(alarms[i]["label"].asString(), kAlarmLabels[i].label);
    }
}

// Readings in their shortest decimal form, raw bytes in hex, and what JSON
// cannot hold as null.
TEST(RecordJson, ReadingsAndBytesAsTheHouseWritesThem) {
    unsigned char record[glacio::kRecordSize] = {};
    const float readings[] = {0.1f, 6548.6f, std::nanf(""), 23.5f, 30.0f,
                              std::numeric_limits<float>::infinity()};
    for (std::size_t i = 0; i < 6; ++i)
        glacio::store_float(record + offsetof(Glacio8000_data_t, analog_47) + 4 * i, readings[i]);
    record[offsetof(Glacio8000_data_t, byte_43)] = 0x0A;
    record[offsetof(Glacio8000_data_t, lock_flags)] = 0xF0;
    record[offsetof(Glacio8000_data_t, bits_82_3) + 1] = 2;
    const std::string line = json_text(record_json(record));
    for (const char* part : {R"("analog_47":[0.1,6548.6,null,23.5,30.0,null])", R"("byte_43":"0x0A")",
                             R"("lock_flags":"0xF0")", R"("bits_82_3":[0,2,0,0,0,0,0,0])",
                             R"("data_id":0)", R"("alarms":[])"})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tool
