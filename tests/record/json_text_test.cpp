// A record's JSON written straight from its bytes must be, byte for byte,
// what json_text() writes of the JsonCpp value record_json() builds: that
// way is the reference, and both run over records of every kind.
#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/common/json_writer.h"
#include "host/record/json.h"
#include "host/record/json_text.h"
#include "tests/record/random_records.h"
#include "tests/support/sweep.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tool {
namespace {

using test_data::float_of;

// The reading as record_json() and json_text() printed it.
std::string old_reading(float v) {
    Json::Value a(Json::arrayValue);
    a.append(std::isfinite(v) ? Json::Value(std::strtod(float_text(v).c_str(), nullptr))
                              : Json::Value());
    const std::string text = json_text(a);
    return text.substr(1, text.size() - 2);
}

// Random bit patterns, every float whose low mantissa bits are zero (where
// two candidates of one length can tie), tenths, whole numbers and every
// power of two, tenths: printed as the writer printed them, and read back to the
// very double record_json() made.
TEST(RecordJsonText, ReadingsAsTheWriterPrintedThem) {
    const auto check = [](float v) {
        std::string out;
        append_reading(out, v, "null");
        ASSERT_EQ(out, old_reading(v)) << std::hexfloat << v;
        if (!std::isfinite(v)) return;
        const double want = std::strtod(float_text(v).c_str(), nullptr);
        const double got = reading_value(v);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << std::hexfloat << v;
    };
    std::mt19937 random(7);
    for (std::size_t i = 0; i < test_support::swept(400000); ++i) check(float_of(static_cast<std::uint32_t>(random())));
    for (std::uint32_t high = 0; high < (1u << 18); high += test_support::kSweepStep) check(float_of(high << 14));
    for (int i = -50000; i <= 50000; i += static_cast<int>(test_support::kSweepStep)) check(static_cast<float>(i) / 10);
    for (std::size_t i = 0; i < test_support::swept(50000); ++i) {
        check(static_cast<float>(random() % 100000000) * std::pow(10.0f, static_cast<float>(random() % 20)));
    }
    for (int e = -149; e <= 127; ++e) check(std::ldexp(1.0f, e));
    // Tenths as a unit sends them, up to the edge of the short way at 10^6
    // and past it, each with its neighbours.
    const auto around = [&](float v) {
        check(v);
        check(std::nextafter(v, INFINITY));
        check(std::nextafter(v, -INFINITY));
    };
    for (std::size_t i = 0; i < test_support::swept(40000); ++i) {
        const long long k = static_cast<long long>(random() % 22000001) - 11000000;
        around(static_cast<float>(static_cast<double>(k) / 10));
    }
    for (long long k = 9999700; k <= 10000300; ++k) {
        around(static_cast<float>(static_cast<double>(k) / 10));
        around(static_cast<float>(static_cast<double>(-k) / 10));
    }
    around(-0.0f);
    std::string none;
    append_reading(none, std::numeric_limits<float>::quiet_NaN(), "nan");
    append_reading(none, -std::numeric_limits<float>::infinity(), "null");
    EXPECT_EQ(none, "nannull");
}

// Whole records of random bytes, with alarms and without, readings of
// every kind, times that are dates and times that are not.
TEST(RecordJsonText, EveryRecordAsTheJsonValueMadeIt) {
    test_data::RandomRecords records(20261219);
    const auto check = [](const unsigned char* r) {
        std::string out = "before|";
        append_record_json(out, r);
        ASSERT_EQ(out.substr(7), json_text(record_json(r)));
    };
    for (std::size_t i = 0; i < test_support::swept(20000); ++i) ASSERT_NO_FATAL_FAILURE(check(records.record().data()));
    unsigned char every[glacio::kRecordSize] = {};
    for (const glacio::AlarmRow& row : glacio::kAlarmTable)
        every[row.offset] = static_cast<unsigned char>(every[row.offset] | row.value);
    check(every);
    unsigned char bytes[glacio::kRecordSize];
    std::memset(bytes, 0xFF, sizeof bytes);
    check(bytes);
    std::memset(bytes, 0, sizeof bytes);
    check(bytes);
}

// The members on their own are the object's, less its braces, and a
// "readings" member sorts between lock_state and record.
TEST(RecordJsonText, MembersInTheWritersOrder) {
    const std::vector<unsigned char> r = test_data::RandomRecords(3).record();
    std::string members, object;
    append_record_members(members, r.data());
    append_record_json(object, r.data());
    EXPECT_EQ("{" + members + "}", object);
    std::vector<std::string> names;
    for (const RecordMember& m : record_members(true)) names.emplace_back(m.name);
    ASSERT_EQ(names.size(), std::size(glacio::kRecordLayout) + 3);
    EXPECT_EQ(names.front(), "alarms");
    EXPECT_EQ(names.back(), "update_time");
    const auto at = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_EQ(at("readings") + 1, at("record"));
    EXPECT_EQ(at("lock_state") + 1, at("readings"));
}

}  // namespace
}  // namespace tool
