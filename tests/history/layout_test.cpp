// The history's layouts: a round keeps its last published and stored
// records in its own row and any before them apart, a file of layout
// version 1 is read and appended to in its own layout, never converted, and
// the layout's checks take the words of the event tables and no other.
#include "tests/history/fixture.h"
#include "tests/history/layout_v1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace history_fixture;

std::vector<unsigned char> bytes_of(const Record& r) { return {r.begin(), r.end()}; }

// Every row of a query of `columns` columns, as text ("null" for none), a
// line each.
std::vector<std::string> rows(const std::string& path, const char* query, int columns) {
    HistoryDb db(path, HistoryDb::Read);
    HistoryStatement s = db.prepare(query);
    std::vector<std::string> out;
    while (s.step()) {
        std::string line;
        for (int i = 0; i < columns; ++i) {
            if (i > 0) line += " ";
            line += s.is_null(i) ? "null" : s.text(i);
        }
        out.push_back(line);
    }
    return out;
}

TEST(HistoryLayout, ARoundKeepsItsLastRecordsInItsRowAndTheEarlierOnesApart) {
    const TempDb db("layout_v2.db");
    const UnitInfo unit{1, "hall", "/dev/ttyS1"};
    const Record first = record_with(21.5f, {}), stored = record_with(22.5f, {}),
                 last = record_with(23.5f, {"VQZ_Glacio8000_2"});
    {
        HistorySink sink(db.path(), "t", "p");
        // A plugin that publishes twice in a round, storing between.
        for (const auto& [call, r] : {std::pair{RecordEvent::Published, &first},
                                      std::pair{RecordEvent::Stored, &stored},
                                      std::pair{RecordEvent::Published, &last}})
            sink.record(at(kT0, &unit), {call, r->data(), r->size()});
        RoundEvent e;
        e.number = 1;
        e.outcome = RoundEvent::Published;
        e.record = last;
        sink.round(at(kT0, &unit), e);
        sink.round_end();
        abandon(sink, unit, 2, kT0 + 1000);
        publish(sink, unit, 3, kT0 + 2000, stored);
    }
    EXPECT_EQ(integrity(db.path()), "ok");
    EXPECT_EQ(rows(db.path(), "SELECT version FROM schema_version", 1), std::vector<std::string>{"2"});
    EXPECT_EQ(rows(db.path(), "SELECT round, length(published), length(stored) FROM rounds", 3),
              (std::vector<std::string>{"1 81 81", "2 null null", "3 81 81"}));
    // The record published first is the round's first call.
    HistoryDb read(db.path(), HistoryDb::Read);
    HistoryStatement earlier = read.prepare("SELECT round, seq, call, record FROM earlier_records");
    ASSERT_TRUE(earlier.step());
    EXPECT_EQ(earlier.integer(0), 1);
    EXPECT_EQ(earlier.integer(1), 1);
    EXPECT_EQ(earlier.text(2), "SendSP");
    EXPECT_EQ(earlier.blob(3), bytes_of(first));
    EXPECT_FALSE(earlier.step());

    const std::vector<HistoryRound> rounds = rounds_of(db.path());
    ASSERT_EQ(rounds.size(), 3u);
    EXPECT_EQ(rounds[0].published, bytes_of(last));
    EXPECT_EQ(rounds[0].stored, bytes_of(stored));
    EXPECT_TRUE(rounds[1].published.empty());
    EXPECT_TRUE(rounds[1].stored.empty());
    EXPECT_EQ(history_record(db.path(), rounds[0].id), bytes_of(last));
    EXPECT_EQ(changes_of(db.path()), (std::vector<std::string>{"1 VQZ_Glacio8000_2 active",
                                                               "3 VQZ_Glacio8000_2 cleared"}));
}

// A file as version 1 made it: round 1 published with an alarm active,
// round 2 published twice (the second record the round's), round 3
// abandoned.
void make_v1(const std::string& path, const Record& alarmed, const Record& earlier,
             const Record& later) {
    sql(path, kLayoutV1);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* rows_sql =
        "INSERT INTO schema_version VALUES (1);"
        "INSERT INTO runs VALUES (1, '2026-12-18T10:00:00.000+00:00', 1797588000000, 't', 'p');"
        "INSERT INTO rounds VALUES (1, 1, '2026-12-18T10:00:00.000+00:00', 1797588000000, 1, "
        "'hall', '/dev/ttyS1', 1, 'published', 5, '', '');"
        "INSERT INTO rounds VALUES (2, 1, '2026-12-18T10:00:01.000+00:00', 1797588001000, 1, "
        "'hall', '/dev/ttyS1', 2, 'published', 5, '', '');"
        "INSERT INTO rounds VALUES (3, 1, '2026-12-18T10:00:02.000+00:00', 1797588002000, 1, "
        "'hall', '/dev/ttyS1', 3, 'abandoned', 500, '43', 'timeout');";
    ASSERT_EQ(sqlite3_exec(db, rows_sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?, ?, ?, ?)", -1, &s, nullptr),
              SQLITE_OK);
    struct Row {
        int round, seq;
        const char* call;
        const Record* record;
    };
    for (const Row& r : {Row{1, 1, "SendSP", &alarmed}, Row{1, 2, "SaveDeviceHistory", &alarmed},
                         Row{2, 1, "SendSP", &earlier}, Row{2, 2, "SendSP", &later},
                         Row{2, 3, "SaveDeviceHistory", &later}}) {
        sqlite3_bind_int(s, 1, r.round);
        sqlite3_bind_int(s, 2, r.seq);
        sqlite3_bind_text(s, 3, r.call, -1, SQLITE_STATIC);
        sqlite3_bind_blob(s, 4, r.record->data(), static_cast<int>(r.record->size()), SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(HistoryLayout, AVersionOneFileIsReadAndAppendedToInItsOwnLayout) {
    const TempDb db("layout_v1.db");
    const Record alarmed = record_with(23.5f, {"VQZ_Glacio8000_2"}),
                 earlier = record_with(1.5f, {"VQZ_Glacio8000_2"}),
                 later = record_with(24.5f, {"VQZ_Glacio8000_2"}), clear = record_with(25.5f, {});
    make_v1(db.path(), alarmed, earlier, later);
    const std::string made = db.content();

    const std::vector<HistoryRound> rounds = rounds_of(db.path());
    ASSERT_EQ(rounds.size(), 3u);
    EXPECT_EQ(rounds[0].published, bytes_of(alarmed));
    EXPECT_EQ(rounds[1].published, bytes_of(later));
    EXPECT_EQ(rounds[1].stored, bytes_of(later));
    EXPECT_TRUE(rounds[2].published.empty());
    EXPECT_EQ(history_record(db.path(), 2), bytes_of(later));
    EXPECT_EQ(db.content(), made) << "reading changed the file";

    // A run appends in version 1's rows, and carries on from its last
    // published record's alarms.
    const UnitInfo unit{1, "hall", "/dev/ttyS1"};
    {
        HistorySink sink(db.path(), "t", "p");
        publish(sink, unit, 1, kT0, clear);
    }
    EXPECT_EQ(integrity(db.path()), "ok");
    EXPECT_EQ(rows(db.path(), "SELECT version FROM schema_version", 1), std::vector<std::string>{"1"});
    EXPECT_EQ(rows(db.path(), "SELECT count(*) FROM sqlite_master WHERE name = 'earlier_records'", 1),
              std::vector<std::string>{"0"});
    EXPECT_EQ(rows(db.path(), "SELECT round, seq, call FROM records WHERE round = 4", 3),
              (std::vector<std::string>{"4 1 SendSP", "4 2 SaveDeviceHistory"}));
    EXPECT_EQ(rounds_of(db.path()).back().published, bytes_of(clear));
    EXPECT_EQ(changes_of(db.path()), std::vector<std::string>{"4 VQZ_Glacio8000_2 cleared"});

    // Pruning takes the records with their rounds.
    {
        HistoryDb w(db.path(), HistoryDb::Write);
        while (prune_step(w, kT0 + 1, 100).any()) {
        }
    }
    EXPECT_EQ(count(db.path(), "rounds"), 0);
    EXPECT_EQ(count(db.path(), "records"), 0);
    EXPECT_EQ(integrity(db.path()), "ok");
}

// The CHECK clauses of a layout's text, in order.
std::vector<std::string> checks_of(const std::string& layout) {
    std::vector<std::string> out;
    for (std::size_t at = layout.find("CHECK ("); at != std::string::npos;
         at = layout.find("CHECK (", at + 1)) {
        int depth = 0;
        std::size_t end = at + 6;
        do {
            depth += layout[end] == '(' ? 1 : layout[end] == ')' ? -1 : 0;
            ++end;
        } while (depth > 0 && end < layout.size());
        out.push_back(layout.substr(at, end - at));
    }
    return out;
}

TEST(HistoryLayout, ANewFileChecksItsWordsAsEarlierFilesDo) {
    const TempDb db("layout_checks.db");
    { HistoryDb made(db.path(), HistoryDb::Write); }
    std::string layout;
    for (const std::string& table :
         rows(db.path(), "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid", 1))
        layout += table + "\n";
    // Only the version is compared when a file is opened; the checks' text
    // is kept as files of both versions hold it all the same.
    EXPECT_EQ(checks_of(layout), checks_of(kLayoutV1));
    ASSERT_EQ(checks_of(layout).size(), 4u);
}

TEST(HistoryLayout, EachCheckTakesTheWordsOfItsTableAndNoOther) {
    const TempDb db("layout_words.db");
    { HistoryDb made(db.path(), HistoryDb::Write); }
    struct Column {
        const char* insert;  // with the word as its one parameter
        std::vector<std::string> words, wrong;
    };
    std::vector<Column> columns = {
        {"INSERT INTO rounds (run, time, time_ms, address, name, port, round, outcome, ms, "
         "request, why) VALUES (1, '', 0, 1, '', '', 1, ?, 0, '', '')",
         {},
         {"Published", "lost", ""}},
        {"INSERT INTO earlier_records (round, seq, call, record) "
         "VALUES (1, (SELECT count(*) FROM earlier_records), ?, x'00')",
         {},
         {"published", "sendsp"}},
        {"INSERT INTO alarm_changes (round, key, alarm_id, level, name, change) "
         "VALUES (1, '', '', 2, '', ?)",
         {},
         {"inactive", "Active"}},
        {"INSERT INTO unit_events (run, time, time_ms, address, name, port, kind, detail) "
         "VALUES (1, '', 0, NULL, '', '', ?, '')",
         {},
         {"lost", "line lost", "re-established", "line_opened"}},
    };
    for (const RoundOutcomeRow& r : kRoundOutcomeRows) columns[0].words.push_back(r.history);
    for (const RecordCallRow& r : kRecordCalls) columns[1].words.push_back(r.history);
    for (const AlarmChangeRow& r : kAlarmChanges) columns[2].words.push_back(r.history);
    for (const UnitEventRow& r : kUnitEvents) columns[3].words.push_back(r.history);
    for (const LineEventRow& r : kLineEvents)
        if (r.history != nullptr) columns[3].words.push_back(r.history);

    // A connection of other hands: the layout's checks hold for it, foreign keys are off.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.path().c_str(), &raw), SQLITE_OK);
    for (const Column& c : columns) {
        SCOPED_TRACE(c.insert);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, c.insert, -1, &s, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw);
        for (const bool good : {true, false})
            for (const std::string& w : good ? c.words : c.wrong) {
                sqlite3_bind_text(s, 1, w.c_str(), -1, SQLITE_TRANSIENT);
                EXPECT_EQ(sqlite3_step(s), good ? SQLITE_DONE : SQLITE_CONSTRAINT) << w;
                sqlite3_reset(s);
            }
        sqlite3_finalize(s);
    }
    sqlite3_close(raw);
}

}  // namespace
