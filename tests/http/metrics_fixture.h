// What the metrics tests share: a record with a reading and an alarm, a
// refused frame, the JSON and lines of a text, and a sink of three units.
#pragma once

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/common/json_writer.h"
#include "host/http/metrics.h"
#include "host/options/options.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace tool {

inline std::array<unsigned char, glacio::kRecordSize> record_with(float first,
                                                                  const char* alarm_key) {
    std::array<unsigned char, glacio::kRecordSize> r{};
    glacio::store_float(r.data() + offsetof(Glacio8000_data_t, analog_42), first);
    glacio::store_float(r.data() + offsetof(Glacio8000_data_t, analog_47) + 4, 30.5f);
    for (const glacio::AlarmRow& row : glacio::kAlarmTable)
        if (alarm_key != nullptr && std::string(row.key) == alarm_key) r[row.offset] = row.value;
    return r;
}

inline FrameEvent refused(RefusedReason reason, std::string detail = {}) {
    return {false, {}, 5, FrameFate::Refused, {reason, std::move(detail)}};
}

inline Json::Value parsed(const std::string& text) {
    Json::Value v;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    return v;
}

inline bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Two units on one line, one on another, as a run would set them up.
class MetricsTest : public ::testing::Test {
protected:
    MetricsTest()
        : a_{1, "", "/dev/ttyA"},
          b_{2, "store", "/dev/ttyA"},
          c_{1, "", "/dev/ttyB"},
          sink_({"9.9.9", "/p/plug.so", ""}, {{&a_, 19200}, {&b_, 9600}, {&c_, 19200}}) {}

    void publish(const UnitInfo& u, float first, const char* alarm = nullptr) {
        RoundEvent r;
        r.number = 1;
        r.outcome = RoundEvent::Published;
        r.record = record_with(first, alarm);
        sink_.round(Stamp::now(&u), r);
        sink_.round_end();
    }
    void abandon(const UnitInfo& u) {
        RoundEvent r;
        r.outcome = RoundEvent::Abandoned;
        sink_.round(Stamp::now(&u), r);
        sink_.round_end();
    }
    const UnitSnapshot& unit(std::size_t i) { return (snap_ = sink_.snapshot())->units.at(i); }

    UnitInfo a_, b_, c_;
    MetricsSink sink_;
    std::shared_ptr<const Snapshot> snap_;
};

}  // namespace tool
