// What the history tests share: a file of the test's own, records with
// given readings and alarms, rounds handed to a sink as run hands them, and
// the file read back.
#pragma once

#include "glacio8000/alarms.h"
#include "glacio8000/protocol.h"
#include "glacio8000/record.h"
#include "host/history/db.h"
#include "host/history/reader.h"
#include "host/history/sink.h"
#include "tests/support/temp_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace history_fixture {

using namespace tool;
using Record = std::array<unsigned char, glacio::kRecordSize>;

using test_support::TempDb;

// A record whose readings start at `reading` and with these alarms active.
inline Record record_with(float reading, std::vector<const char*> alarms) {
    Record r{};
    for (std::size_t i = 0; i < 3; ++i) glacio::store_float(r.data() + offsetof(Glacio8000_data_t, analog_42) + 4 * i, reading + i);
    for (const char* key : alarms)
        for (const glacio::AlarmRow& row : glacio::kAlarmTable)
            if (std::string(row.key) == key) r[row.offset] = static_cast<unsigned char>((r[row.offset] & ~row.mask) | row.value);
    return r;
}

inline Stamp at(std::int64_t ms, const UnitInfo* unit) {
    Stamp s = Stamp::now(unit);
    s.wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    return s;
}

// A published round as run delivers it: the records of the plugin's host
// calls, then the round, kept before the round's end. Each call's bytes are
// the caller's and are written over once the call is handed on, as the
// host's are by its next call.
inline void publish(Sink& sink, const UnitInfo& unit, unsigned number, std::int64_t ms,
                    const Record& r) {
    std::vector<unsigned char> bytes(r.begin(), r.end());
    for (const RecordEvent::Call call : {RecordEvent::Published, RecordEvent::Stored}) {
        std::copy(r.begin(), r.end(), bytes.begin());
        sink.record(at(ms, &unit), {call, bytes.data(), bytes.size()});
        std::fill(bytes.begin(), bytes.end(), 0xEE);
    }
    RoundEvent e;
    e.number = number;
    e.outcome = RoundEvent::Published;
    e.record = r;
    sink.round(at(ms, &unit), e);
    sink.round_kept(at(ms, &unit));
    sink.round_end();
}

inline void abandon(HistorySink& sink, const UnitInfo& unit, unsigned number, std::int64_t ms) {
    RoundEvent e;
    e.number = number;
    e.request = "43";
    e.why = "timeout";
    sink.round(at(ms, &unit), e);
    sink.round_kept(at(ms, &unit));
    sink.round_end();
}

inline std::vector<HistoryRound> rounds_of(const std::string& path, const HistoryFilter& f = {}) {
    HistoryDb db(path, HistoryDb::Read);
    std::vector<HistoryRound> out;
    read_rounds(db, f, [&](const HistoryRound& r) {
        out.push_back(r);
        return true;
    });
    return out;
}

inline std::vector<std::string> changes_of(const std::string& path) {
    HistoryDb db(path, HistoryDb::Read);
    std::vector<std::string> out;
    read_alarm_changes(db, {}, [&](const HistoryAlarmChange& c) {
        out.push_back(std::to_string(c.round) + " " + c.key + (c.active ? " active" : " cleared"));
        return true;
    });
    return out;
}

inline std::string integrity(const std::string& path) {
    HistoryDb db(path, HistoryDb::Read);
    HistoryStatement s = db.prepare("PRAGMA integrity_check");
    return s.step() ? s.text(0) : "no answer";
}

inline constexpr std::int64_t kT0 = 1797600000000;  // 2026-12-18, some time of day

inline void sql(const std::string& path, const char* statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

inline std::int64_t count(const std::string& path, const char* table) {
    HistoryDb db(path, HistoryDb::Read);
    HistoryStatement s = db.prepare((std::string("SELECT count(*) FROM ") + table).c_str());
    s.step();
    return s.integer(0);
}

inline std::int64_t pragma(const std::string& path, const char* name) {
    HistoryDb db(path, HistoryDb::Read);
    HistoryStatement s = db.prepare((std::string("PRAGMA ") + name).c_str());
    s.step();
    return s.integer(0);
}

}  // namespace history_fixture
