// The history database of run --history on a real SQLite file: what the
// sink writes is what the readers give back, alarm changes across rounds and
// runs, files it must refuse (and leave as they are), two writers on one
// file, and the times the tools take.
#include "glacio8000/alarms.h"
#include "glacio8000/protocol.h"
#include "glacio8000/record.h"
#include "host/common/access.h"
#include "host/history/db.h"
#include "host/history/reader.h"
#include "host/history/sink.h"
#include "host/history/time.h"
#include "host/options/options.h"
#include "tests/history/fixture.h"
#include "tests/support/as_nobody.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tool;
using namespace history_fixture;
namespace fs = std::filesystem;

TEST(History, KeepsRoundsRecordsAlarmChangesControlsAndStates) {
    const TempDb db("rounds.db");
    const UnitInfo unit{1, "", "/dev/ttyS1"};
    const UnitInfo other{2, "roof", "/dev/ttyS1"};
    const Record high = record_with(23.5f, {"VQZ_Glacio8000_2"});
    const Record both = record_with(24.5f, {"VQZ_Glacio8000_2", "glacio8000_18"});
    const Record clear = record_with(25.5f, {});
    {
        HistorySink sink(db.path(), "glacio-host test", "plugin.so");
        // The ids follow the order of writing: 1 for this round, 2 for the roof unit, 3 for the
        // abandoned one, then 4 and 5.
        publish(sink, unit, 1, kT0, high);
        publish(sink, other, 1, kT0 + 10, clear);
        abandon(sink, unit, 2, kT0 + 1000);
        sink.unit(at(kT0 + 1001, &unit), {UnitEvent::Stale, 1, 3});
        // VQZ_Glacio8000_2 was already active before the abandoned round, so this record adds a
        // change for glacio8000_18 alone.
        publish(sink, unit, 3, kT0 + 2000, both);
        // The value is in tenths: the command text says -12.5 and the number is -125.
        const ControlRequest req{106, -125, "106:-12.5"};
        ControlEvent c;
        c.request = &req;
        c.sent = c.answered = c.have_status = true;
        c.status = glacio::CTL_OK;
        sink.control(at(kT0 + 2001, &unit), c);
        // A lost line concerns no single unit, so the stamp has none and the event reads back
        // without an address.
        sink.line(at(kT0 + 2500, nullptr), {LineEvent::Lost, "/dev/ttyS1", "Input/output error", 0});
        sink.round_end();
        publish(sink, unit, 4, kT0 + 3000, clear);
    }
    EXPECT_EQ(integrity(db.path()), "ok");

    const std::vector<HistoryRound> rounds = rounds_of(db.path());
    ASSERT_EQ(rounds.size(), 5u);
    EXPECT_EQ(rounds[0].outcome, "published");
    EXPECT_EQ(rounds[0].published, std::vector<unsigned char>(high.begin(), high.end()));
    EXPECT_EQ(rounds[0].stored, rounds[0].published);
    EXPECT_EQ(rounds[1].name, "roof");
    EXPECT_EQ(rounds[2].outcome, "abandoned");
    // This is the unit's own round number, which differs from the row id 3 because the roof unit's
    // round lies between.
    EXPECT_EQ(rounds[2].round, 2);
    EXPECT_EQ(rounds[2].request, "43");
    EXPECT_EQ(rounds[2].why, "timeout");
    EXPECT_TRUE(rounds[2].published.empty());
    EXPECT_EQ(rounds[4].time_ms, kT0 + 3000);
    EXPECT_EQ(history_record(db.path(), rounds[3].id),
              std::vector<unsigned char>(both.begin(), both.end()));

    // Each alarm once when it rises and once when it clears; the other
    // unit's clean record clears nothing of the first's.
    EXPECT_EQ(changes_of(db.path()),
              (std::vector<std::string>{"1 VQZ_Glacio8000_2 active", "4 glacio8000_18 active",
                                        "5 VQZ_Glacio8000_2 cleared", "5 glacio8000_18 cleared"}));

    HistoryDb read(db.path(), HistoryDb::Read);
    HistoryStatement c = read.prepare("SELECT code, value, command, status, result FROM controls");
    ASSERT_TRUE(c.step());
    EXPECT_EQ(c.integer(0), 106);
    EXPECT_EQ(c.integer(1), -125);
    EXPECT_EQ(c.text(2), "106:-12.5");
    EXPECT_EQ(c.integer(3), glacio::CTL_OK);
    EXPECT_EQ(c.text(4), "ok");
    std::vector<std::string> events;
    read_unit_events(read, {}, [&](const HistoryUnitEvent& e) {
        events.push_back(e.kind + (e.address ? " " + std::to_string(*e.address) : " line"));
        return true;
    });
    EXPECT_EQ(events, (std::vector<std::string>{"stale 1", "line_lost line"}));
}

// Each round is in the file when the sinks added after the history (the
// printers) are handed it.
TEST(History, ARoundIsInTheFileBeforeTheSinksAfterItSeeIt) {
    const TempDb db("before_printing.db");
    HistorySink history(db.path(), "t", "p");
    struct Printer : Sink {
        explicit Printer(const std::string& path) : path(path) {}
        void round(const Stamp&, const RoundEvent& e) override {
            seen.push_back(std::to_string(e.number) + ": " +
                           std::to_string(rounds_of(path).size()) + " in the file");
        }
        std::string path;
        std::vector<std::string> seen;
    } printer(db.path());
    Sinks sinks;
    sinks.add(history);
    sinks.add(printer);
    const UnitInfo unit{1, "", "/dev/ttyS0"};
    for (unsigned n = 1; n <= 3; ++n) publish(sinks, unit, n, kT0 + n * 1000, record_with(20, {}));
    EXPECT_EQ(printer.seen, (std::vector<std::string>{"1: 1 in the file", "2: 2 in the file",
                                                      "3: 3 in the file"}));
}

// Rounds that several lines queued meanwhile are written by the first to
// ask, in one commit, in the order they were handed over.
TEST(History, RoundsQueuedTogetherAreKeptByTheFirstToAsk) {
    const TempDb db("together.db");
    HistorySink sink(db.path(), "t", "p");
    const UnitInfo units[] = {{1, "", "/dev/ttyS0"}, {1, "", "/dev/ttyS1"}, {2, "", "/dev/ttyS1"}};
    RoundEvent e;
    e.number = 7;
    e.outcome = RoundEvent::Published;
    e.record = record_with(20, {});
    for (const UnitInfo& u : units) sink.round(at(kT0, &u), e);
    sink.round_kept(at(kT0, &units[2]));
    std::vector<std::string> kept;
    for (const HistoryRound& r : rounds_of(db.path()))
        kept.push_back(r.port + " " + std::to_string(r.address) + " " + std::to_string(r.round));
    EXPECT_EQ(kept,
              (std::vector<std::string>{"/dev/ttyS0 1 7", "/dev/ttyS1 1 7", "/dev/ttyS1 2 7"}));
    for (const UnitInfo& u : units) sink.round_kept(at(kT0, &u));
    EXPECT_EQ(rounds_of(db.path()).size(), 3u) << "each round written once";
}

// Lines on threads of their own, as run polls them: each round is in the
// file when a sink after the history sees it, every round is kept once,
// and each line's rounds reach both in the order of the line.
TEST(History, RoundsOfLinesAtOnceReachTheSinksAfterItOnlyOnceKept) {
    const TempDb db("lines.db");
    constexpr unsigned kLines = 6, kRounds = 40;
    HistorySink history(db.path(), "t", "p");
    struct Checker : Sink {
        explicit Checker(const std::string& path) : read(path, HistoryDb::Read) {}
        void round(const Stamp& t, const RoundEvent& e) override {
            HistoryStatement s =
                read.prepare("SELECT count(*) FROM rounds WHERE port = ? AND round = ?");
            s.bind(1, t.unit->port).bind(2, std::int64_t{e.number});
            if (!s.step() || s.integer(0) != 1)
                unkept.push_back(t.unit->port + " " + std::to_string(e.number));
            seen[t.unit->port].push_back(e.number);
        }
        HistoryDb read;
        std::vector<std::string> unkept;
        std::map<std::string, std::vector<unsigned>> seen;
    } checker(db.path());
    Sinks sinks;
    sinks.add(history);
    sinks.add(checker);
    std::vector<UnitInfo> units;
    for (unsigned l = 0; l < kLines; ++l) units.push_back({1, "", "/dev/ttyS" + std::to_string(l)});
    std::vector<std::thread> lines;
    for (const UnitInfo& u : units)
        lines.emplace_back([&sinks, &u] {
            for (unsigned n = 1; n <= kRounds; ++n)
                publish(sinks, u, n, kT0 + n, record_with(static_cast<float>(n), {}));
        });
    for (std::thread& t : lines) t.join();

    EXPECT_EQ(checker.unkept, std::vector<std::string>{}) << "seen before they were in the file";
    std::vector<unsigned> in_order(kRounds);
    for (unsigned n = 0; n < kRounds; ++n) in_order[n] = n + 1;
    std::map<std::string, std::vector<unsigned>> kept;
    for (const HistoryRound& r : rounds_of(db.path()))
        kept[r.port].push_back(static_cast<unsigned>(r.round));
    ASSERT_EQ(kept.size(), kLines);
    for (const UnitInfo& u : units) {
        EXPECT_EQ(kept[u.port], in_order) << u.port << " in the file";
        EXPECT_EQ(checker.seen[u.port], in_order) << u.port << " as the sink after saw it";
    }
    EXPECT_EQ(integrity(db.path()), "ok");
}

// While rounds go on being written, the log is copied into the file and
// begins anew: it does not grow without end.
TEST(History, TheLogBeginsAnewWhileRoundsGoOn) {
    const TempDb db("log.db");
    const std::string wal = db.path() + "-wal";
    // The log's header counts the times it began anew (bytes 12 to 15).
    const auto beginnings = [&wal] {
        std::ifstream in(wal, std::ios::binary);
        unsigned char head[16] = {};
        in.read(reinterpret_cast<char*>(head), sizeof head);
        return (std::uint32_t{head[12]} << 24) | (std::uint32_t{head[13]} << 16) |
               (std::uint32_t{head[14]} << 8) | head[15];
    };
    HistorySink sink(db.path(), "t", "p");
    const UnitInfo units[] = {{1, "", "p"}, {2, "", "p"}, {3, "", "p"}, {4, "", "p"}};
    const std::uint32_t first = beginnings();
    std::int64_t n = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A round writes at least a page of the log: ten times the bound's
    // pages are more than enough for twice.
    while (beginnings() - first < 2 && n < 10 * HistorySink::kCheckpointBytes / 1024 &&
           std::chrono::steady_clock::now() < deadline) {
        ++n;
        publish(sink, units[n % 4], static_cast<unsigned>(n), kT0 + n,
                record_with(static_cast<float>(n % 50), {}));
    }
    EXPECT_GE(beginnings() - first, 2u) << "after " << n << " rounds";
    // Past the bound by what was written while the log was being copied.
    EXPECT_LT(fs::file_size(wal), static_cast<std::uintmax_t>(3 * HistorySink::kCheckpointBytes));
}

// A line's loss is in the file, and the write lock free, before the line
// is reopened: another writer does not wait for the reopening.
TEST(History, ALostLineIsCommittedAtOnce) {
    const TempDb db("lost_line.db");
    HistorySink sink(db.path(), "t", "p");
    sink.line(at(kT0, nullptr), {LineEvent::Lost, "/dev/ttyS1", "Input/output error", 0});
    HistoryDb read(db.path(), HistoryDb::Read);
    std::vector<std::string> kinds;
    read_unit_events(read, {}, [&](const HistoryUnitEvent& e) {
        kinds.push_back(e.kind + " " + e.port);
        return true;
    });
    EXPECT_EQ(kinds, std::vector<std::string>{"line_lost /dev/ttyS1"});
    HistoryDb other(db.path(), HistoryDb::Write);
    other.exec("BEGIN IMMEDIATE");
    other.exec("COMMIT");
}

TEST(History, FilterByTimeAndUnit) {
    const TempDb db("filter.db");
    const UnitInfo a{1, "", "p"}, b{7, "roof", "p"};
    {
        HistorySink sink(db.path(), "t", "p");
        // Unit a gets the full seconds and unit b the half seconds, so an offset in a result also
        // tells which unit it came from.
        for (unsigned i = 0; i < 4; ++i) {
            publish(sink, a, i + 1, kT0 + 1000 * i, record_with(1, {}));
            publish(sink, b, i + 1, kT0 + 1000 * i + 500, record_with(1, {}));
        }
    }
    // Offsets are relative to kT0 and 0 is a valid one, so -1 stands for a bound that is not set.
    constexpr std::int64_t none = -1;
    struct Case {
        const char* what;
        std::int64_t since, until;  // offsets from kT0
        const char* unit;
        std::vector<std::int64_t> times;
    };
    // Both bounds are inclusive: 1000 to 3000 for unit 1 gives three rounds. A unit can be chosen
    // by address or by name, and "7" finds the unit although it is called roof.
    const Case cases[] = {
        {"all", none, none, nullptr, {0, 500, 1000, 1500, 2000, 2500, 3000, 3500}},
        {"since, inclusive", 2500, none, nullptr, {2500, 3000, 3500}},
        {"until, inclusive", none, 1000, nullptr, {0, 500, 1000}},
        {"a range of one unit by address", 1000, 3000, "1", {1000, 2000, 3000}},
        {"a unit by name", none, 1500, "roof", {500, 1500}},
        {"a unit by address, named", none, 600, "7", {500}},
        {"no such unit", none, none, "9", {}},
    };
    for (const Case& c : cases) {
        HistoryFilter f;
        if (c.since != none) f.since_ms = kT0 + c.since;
        if (c.until != none) f.until_ms = kT0 + c.until;
        if (c.unit != nullptr) f.unit = c.unit;
        std::vector<std::int64_t> times;
        for (const HistoryRound& r : rounds_of(db.path(), f)) times.push_back(r.time_ms - kT0);
        EXPECT_EQ(times, c.times) << c.what;
    }
}

TEST(History, ASecondRunAppendsAndCarriesTheAlarmsOn) {
    const TempDb db("append.db");
    const UnitInfo unit{1, "", "/dev/pts/3"};
    {
        HistorySink first(db.path(), "t", "p");
        publish(first, unit, 1, kT0, record_with(1, {"glacio8000_7"}));
        EXPECT_EQ(first.run_id(), 1);
    }
    // The second run's simulator has another pseudo-terminal: the unit is
    // known by its address and name.
    const UnitInfo again{1, "", "/dev/pts/9"};
    {
        HistorySink second(db.path(), "t", "p");
        EXPECT_EQ(second.run_id(), 2);
        // The alarm was already active at the end of the first run, so this round, id 2, records
        // no second rise. The clearing follows in the round with id 3.
        publish(second, again, 1, kT0 + 60000, record_with(2, {"glacio8000_7"}));
        publish(second, again, 2, kT0 + 61000, record_with(2, {}));
    }
    const std::vector<HistoryRound> rounds = rounds_of(db.path());
    ASSERT_EQ(rounds.size(), 3u);
    EXPECT_EQ(rounds[0].run, 1);
    EXPECT_EQ(rounds[1].run, 2);
    // Round numbers start again at 1 in each run, so run and round are needed together to name
    // one.
    EXPECT_EQ(rounds[1].round, 1);
    EXPECT_EQ(changes_of(db.path()),
              (std::vector<std::string>{"1 glacio8000_7 active", "3 glacio8000_7 cleared"}));
}

// Two runs writing to one file at once take turns: every round of each is there.
TEST(History, TwoWritersOnOneFileTakeTurns) {
    const TempDb db("two.db");
    // Both units have address 1, so only the names tell their rounds apart when they are counted.
    const UnitInfo a{1, "a", "p1"}, b{1, "b", "p2"};
    {
        // Both sinks stay open on the file throughout, while their rounds alternate. One that held
        // on to its lock after a round would block the other.
        HistorySink one(db.path(), "t", "p");
        HistorySink two(db.path(), "t", "p");
        for (unsigned i = 1; i <= 20; ++i) {
            publish(one, a, i, kT0 + i, record_with(1, {}));
            publish(two, b, i, kT0 + i, record_with(2, {}));
        }
    }
    EXPECT_EQ(integrity(db.path()), "ok");
    unsigned of_a = 0, of_b = 0;
    // The conditional expression selects the counter itself, so the increment goes to one of the
    // two variables.
    for (const HistoryRound& r : rounds_of(db.path())) (r.name == "a" ? of_a : of_b) += 1;
    EXPECT_EQ(of_a, 20u);
    EXPECT_EQ(of_b, 20u);
}

// Two runs start on one new file: the first has made the layout (in the
// rollback journal, as a new file is) and switches the file to WAL, while
// the second holds that journal's write lock to look for the layout. SQLite
// refuses the first run's switch at once, not after the busy timeout; the
// run waits for the other's lock as it does for a write, and opens the file.
TEST(History, ARunSwitchingANewFileToWalWaitsForAnotherRunsLock) {
    const TempDb db("switch.db");
    { const HistoryDb made(db.path(), HistoryDb::Write); }
    sql(db.path(), "PRAGMA journal_mode=DELETE");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::future<std::string> opened = std::async(std::launch::async, [&db] {
        try {
            const HistorySink sink(db.path(), "t", "p");
            return std::string();
        } catch (const HistoryError& e) {
            return std::string(e.what());
        }
    });
    // Long enough for the run to reach its switch, far within its wait.
    opened.wait_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(opened.get(), "");
    EXPECT_EQ(count(db.path(), "runs"), 1);
    EXPECT_EQ(integrity(db.path()), "ok");
}

// Files that are not a history of this layout are refused with a line that
// names them, and are left byte for byte as they were.
TEST(History, RefusesWhatIsNotItsOwnAndLeavesItAlone) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        HistoryDb::Mode mode;
        const char* message;
    };
    const Case cases[] = {
        {"another layout version",
         [](const std::string& p) {
             { const HistoryDb created(p, HistoryDb::Write); }
             sql(p, "PRAGMA journal_mode=DELETE; UPDATE schema_version SET version = 3");
         },
         HistoryDb::Write,
         "a history of layout version 3; this glacio-host reads and writes versions 1 and 2 only"},
        {"another layout version, read",
         [](const std::string& p) {
             { const HistoryDb created(p, HistoryDb::Write); }
             sql(p, "PRAGMA journal_mode=DELETE; UPDATE schema_version SET version = 0");
         },
         HistoryDb::Read, "layout version 0"},
        {"a version table without a version",
         [](const std::string& p) {
             { const HistoryDb created(p, HistoryDb::Write); }
             sql(p, "PRAGMA journal_mode=DELETE; DELETE FROM schema_version");
         },
         HistoryDb::Write, "holds no version"},
        {"another program's database",
         [](const std::string& p) { sql(p, "CREATE TABLE readings (t INTEGER, v REAL)"); },
         HistoryDb::Write, "not a glacio-host history"},
        {"a text file",
         [](const std::string& p) { std::ofstream(p) << "{\"alarms\": []}\n" << std::string(600, 'x'); },
         HistoryDb::Write, "file is not a database"},
        {"a directory", [](const std::string& p) { fs::create_directory(p); }, HistoryDb::Write,
         "is a directory"},
        {"nothing there, read", [](const std::string&) {}, HistoryDb::Read, "cannot open"},
        {"an empty file, read", [](const std::string& p) { std::ofstream{p}; }, HistoryDb::Read,
         "an empty database"},
    };
    for (const Case& c : cases) {
        const TempDb db("refused.db");
        c.make(db.path());
        const bool is_dir = fs::is_directory(db.path());
        const std::string before = is_dir ? "" : db.content();
        try {
            HistoryDb open(db.path(), c.mode);
            ADD_FAILURE() << c.what << ": opened";
        } catch (const HistoryError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(db.path() + ": ", 0), 0u) << c.what << ": " << text;
            EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
            EXPECT_EQ(text.find('\n'), std::string::npos) << c.what;
        }
        if (is_dir)
            fs::remove(db.path());
        else
            EXPECT_EQ(db.content(), before) << c.what << ": changed";
    }
}

// SQLite says "unable to open database file" for all of these: the history
// says which folder and what to do.
TEST(History, AFolderItCannotWriteInIsNamedWithTheFix) {
    const std::string missing =
        ::testing::TempDir() + "glacio_no_such_folder_" + std::to_string(getpid());
    try {
        HistoryDb open(missing + "/h.db", HistoryDb::Write);
        ADD_FAILURE() << "opened";
    } catch (const HistoryError& e) {
        EXPECT_EQ(std::string(e.what()),
                  missing + "/h.db: the folder " + missing +
                      " is missing (No such file or directory): make it (mkdir -p " + missing +
                      ") or choose another");
    }
    if (!test_support::can_drop_privileges()) GTEST_SKIP() << "needs root to run as another user";
    const std::string folder =
        ::testing::TempDir() + "glacio_roots_folder_" + std::to_string(getpid());
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const std::string said = test_support::as_nobody([&] {
        try {
            HistoryDb open(folder + "/h.db", HistoryDb::Write);
            return std::string("opened");
        } catch (const HistoryError& e) {
            return std::string(e.what());
        }
    });
    fs::remove_all(folder);
    EXPECT_EQ(said,
              folder + "/h.db: this run cannot make files in the folder " + folder +
                  ": Permission denied; the folder " + folder +
                  " is root:root drwxr-xr-x and this run is user nobody (uid 65534) in group " +
                  tool::group_name(65534) + "; give it to the user (chown nobody " + folder +
                  ") or choose one nobody may read and write");
}

TEST(History, RecordOfARoundThatHasNone) {
    const TempDb db("none.db");
    const UnitInfo unit{1, "", "p"};
    {
        HistorySink sink(db.path(), "t", "p");
        abandon(sink, unit, 1, kT0);
    }
    // Row id 1 exists without a record and id 2 does not exist; the two messages differ, and the
    // second names the range of ids. The first pair spells out its type because the loop takes the
    // element type of the list from it.
    for (const auto& [id, message] :
         {std::pair<std::int64_t, const char*>{1, "round 1 was abandoned (timeout) and has no record"},
          {2, "no round 2 (rounds 1 to 1)"}}) {
        try {
            history_record(db.path(), id);
            ADD_FAILURE() << id;
        } catch (const HistoryError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(HistoryTime, Iso8601) {
    // Local times are read in a zone of UTC+05:30, which needs no zone files.
    const char* old = std::getenv("TZ");
    // The text is copied, since the setenv below may invalidate the pointer from getenv.
    const std::string saved = old != nullptr ? old : "";
    // The sign in a POSIX TZ value is reversed: -05:30 means 5 hours 30 minutes ahead of UTC.
    setenv("TZ", "XST-05:30", 1);
    tzset();
    struct Case {
        const char* text;
        std::int64_t ms;
    };
    constexpr std::int64_t day = 1797552000000;  // 2026-12-18T00:00:00Z
    // An offset is subtracted to reach UTC: 17:20:01 at +01:00 is 16:20:01, and at -0130 it is
    // 18:50:01. Digits beyond milliseconds are cut off, so .123456 gives 123. A date without a
    // zone is local midnight, here five and a half hours before the UTC day starts.
    const Case valid[] = {
        {"2026-12-18T00:00:00Z", day},
        {"2026-12-18T17:20:01.123+01:00", day + ((16 * 60 + 20) * 60 + 1) * 1000 + 123},
        {"2026-12-18T17:20:01,5-0130", day + ((18 * 60 + 50) * 60 + 1) * 1000 + 500},
        {"2026-12-18 05:30+05", day + 30 * 60 * 1000},
        {"2026-12-18T05:30:00.123456z", day + (5 * 60 + 30) * 60 * 1000 + 123},
        {"2026-12-18", day - (5 * 60 + 30) * 60 * 1000},
        {"2026-12-18T05:30", day},
        {"2024-02-29T00:00Z", 1709164800000},
    };
    for (const Case& c : valid) {
        std::string why;
        const auto ms = parse_iso_time(c.text, why);
        ASSERT_TRUE(ms.has_value()) << c.text << ": " << why;
        EXPECT_EQ(*ms, c.ms) << c.text;
    }
    // These include a day that exists only in leap years, hour 24, minute 60, an offset with one
    // digit, text after the zone and a fraction with too many digits.
    const char* invalid[] = {
        "", "yesterday", "2026-12-18T", "2026-12-1", "2026-12-18T17", "2026-12-18T17:2",
        "2026-13-01", "2026-02-29", "2026-12-18T24:00", "2026-12-18T17:60", "2026-12-18T17:20:01.",
        "2026-12-18T17:20+1", "2026-12-18T17:20+24:00", "2026-12-18T17:20:01Zjunk",
        "2026-12-18T17:20:01.0000000000000000000000000000000",
    };
    for (const char* text : invalid) {
        std::string why;
        EXPECT_FALSE(parse_iso_time(text, why).has_value()) << text;
        // A refusal has to come with a reason for the user, not just an empty result.
        EXPECT_FALSE(why.empty()) << text;
    }
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library reads TZ again only when told to, so the call is needed after the restoring as
    // well.
    tzset();
}

TEST(HistoryTime, DurationsAndTimesBackFromNow) {
    const struct {
        const char* text;
        std::int64_t ms;  // 0: refused
    } cases[] = {
        {"45s", 45000}, {"90m", 90 * 60000}, {"12h", 12 * 3600000LL}, {"30d", 30 * 86400000LL},
        {"36500d", 36500 * 86400000LL}, {"0d", 0}, {"d", 0}, {"5", 0}, {"5w", 0}, {"-5m", 0},
        {"1.5h", 0}, {"99999999999999d", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto ms = parse_duration_ms(c.text, why);
        EXPECT_EQ(ms.value_or(0), c.ms) << c.text;
        // The reason is filled exactly when the duration is refused.
        EXPECT_EQ(why.empty(), c.ms != 0) << c.text << ": " << why;
    }
    std::string why;
    // A leading minus makes it a time back from the given now, so -2h is 7200000 ms before kT0.
    // Without the minus "2h" is refused, and so is "-2", which lacks a unit.
    EXPECT_EQ(parse_history_time("-2h", kT0, why), kT0 - 2 * 3600000);
    EXPECT_EQ(parse_history_time("-30m", kT0, why), kT0 - 30 * 60000);
    EXPECT_EQ(parse_history_time("2026-12-18T00:00:00Z", kT0, why), 1797552000000);
    EXPECT_FALSE(parse_history_time("-2", kT0, why).has_value());
    EXPECT_NE(why.find("-30m"), std::string::npos) << why;
    EXPECT_FALSE(parse_history_time("2h", kT0, why).has_value());
}

// A file is made of 1 KB pages, which make a round's commit cheaper; a file
// made before of 4 KB pages keeps them, and takes the next runs' rounds.
TEST(History, ANewFileHasSmallPagesAndAnOlderOneKeepsItsOwn) {
    const TempDb made("pages_new.db"), older("pages_old.db");
    const UnitInfo unit{1, "", "p"};
    for (const TempDb* db : {&made, &older}) {
        HistorySink sink(db->path(), "t", "p");
        publish(sink, unit, 1, kT0, record_with(1, {"glacio8000_7"}));
    }
    EXPECT_EQ(pragma(made.path(), "page_size"), 1024);
    sql(older.path(), "PRAGMA journal_mode=DELETE; PRAGMA page_size=4096; VACUUM");
    ASSERT_EQ(pragma(older.path(), "page_size"), 4096);
    {
        HistorySink sink(older.path(), "t", "p");
        for (unsigned i = 2; i <= 200; ++i) publish(sink, unit, i, kT0 + 1000 * i, record_with(1, {}));
    }
    EXPECT_EQ(pragma(older.path(), "page_size"), 4096);
    EXPECT_EQ(integrity(older.path()), "ok");
    const std::vector<HistoryRound> rounds = rounds_of(older.path());
    ASSERT_EQ(rounds.size(), 200u);
    EXPECT_EQ(rounds.back().round, 200);
    EXPECT_EQ(changes_of(older.path()),
              (std::vector<std::string>{"1 glacio8000_7 active", "2 glacio8000_7 cleared"}));
}

// A file of `n` rounds of one unit a second apart from `from`, an alarm
// rising at the first and clearing at the last; at each tenth a record
// published twice (the earlier one a row of its own), a control command and
// a stale period.
void fill(const std::string& path, int n, std::int64_t from = kT0) {
    const UnitInfo unit{1, "", "p"};
    HistorySink sink(path, "t", "p");
    const ControlRequest req{100, 0, "100"};
    const Record earlier = record_with(0, {});
    for (int i = 0; i < n; ++i) {
        const std::int64_t t = from + 1000LL * i;
        if (i % 10 == 0)
            sink.record(at(t, &unit), {RecordEvent::Published, earlier.data(), earlier.size()});
        publish(sink, unit, static_cast<unsigned>(i + 1), t,
                record_with(1, i + 1 < n ? std::vector<const char*>{"VQZ_Glacio8000_2"}
                                         : std::vector<const char*>{}));
        if (i % 10 == 0) {
            ControlEvent c;
            c.request = &req;
            sink.control(at(t + 1, &unit), c);
            sink.unit(at(t + 2, &unit), {UnitEvent::Stale, 1, 3});
            sink.round_end();
        }
    }
}

// Pruning deletes what is older than the time and nothing newer, a batch
// of at most the rows asked at a time, leaves a sound file whose later
// rounds read back whole, and gives the pages back to the file system.
TEST(HistoryPrune, DeletesInBoundedStepsWhatIsOlderAndKeepsTheRest) {
    const TempDb db("prune.db");
    fill(db.path(), 600);
    EXPECT_EQ(pragma(db.path(), "auto_vacuum"), 2);  // incremental from its creation
    const auto size = [&db] { return fs::file_size(db.path()); };
    {
        // A run's connection has checkpointed and gone: the sizes are the file's.
        HistoryDb w(db.path(), HistoryDb::Write);
        w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const auto full = size();
    const std::int64_t before = kT0 + 1000LL * 550;  // rounds 1 to 550
    {
        HistoryDb w(db.path(), HistoryDb::Write);
        const PruneCount first = prune_step(w, before, 100);
        EXPECT_EQ(first.rounds, 100);
        EXPECT_EQ(first.controls, 55);
        EXPECT_EQ(first.events, 55);
        std::int64_t rounds = first.rounds, steps = 1;
        for (PruneCount n; (n = prune_step(w, before, 100)).any(); ++steps) {
            EXPECT_LE(n.rounds, 100);
            rounds += n.rounds;
        }
        EXPECT_EQ(rounds, 550);
        EXPECT_EQ(steps, 6);
        EXPECT_EQ(drop_empty_runs(w, before), 0);  // it still has rounds
        w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    EXPECT_EQ(integrity(db.path()), "ok");
    EXPECT_LT(size(), full / 2) << full;
    const std::vector<HistoryRound> left = rounds_of(db.path());
    ASSERT_EQ(left.size(), 50u);
    EXPECT_EQ(left.front().round, 551);
    EXPECT_EQ(left.front().published.size(), glacio::kRecordSize);
    EXPECT_EQ(count(db.path(), "earlier_records"), 5);
    EXPECT_EQ(count(db.path(), "controls"), 5);
    // The rise went with its round; the clearing at the last round stays.
    EXPECT_EQ(changes_of(db.path()), std::vector<std::string>{"600 VQZ_Glacio8000_2 cleared"});

    HistoryDb w(db.path(), HistoryDb::Write);
    while (prune_step(w, kT0 + 1000LL * 600, 100).any()) {
    }
    EXPECT_EQ(drop_empty_runs(w, kT0 + 1000LL * 600), 0);  // a run started now is younger
    EXPECT_EQ(drop_empty_runs(w, std::numeric_limits<std::int64_t>::max()), 1);
    EXPECT_FALSE(reclaim_space(w));
    EXPECT_EQ(count(db.path(), "rounds"), 0);
    EXPECT_EQ(count(db.path(), "earlier_records"), 0);
    EXPECT_EQ(integrity(db.path()), "ok");
}

// A file made before the layout asked for incremental vacuum is rewritten
// once, keeping what it holds, and is incremental from then on.
TEST(HistoryPrune, AnOlderFileIsRewrittenOnceToGiveSpaceBack) {
    const TempDb db("prune_old.db");
    fill(db.path(), 50);
    {
        HistoryDb w(db.path(), HistoryDb::Write);
        // For an existing database a change between no and incremental vacuum takes effect only
        // with the VACUUM that follows, which rewrites the file. The assertion after the block
        // confirms the starting state.
        w.exec("PRAGMA auto_vacuum=NONE");
        w.exec("VACUUM");
    }
    ASSERT_EQ(pragma(db.path(), "auto_vacuum"), 0);
    {
        HistoryDb w(db.path(), HistoryDb::Write);
        // Removes rounds 1 to 25, so that the rewrite has free pages to give back and 25 rounds to
        // keep.
        prune_step(w, kT0 + 1000LL * 25, 100);
        // The first call rewrites the file and returns true; the second finds it incremental and
        // has nothing to rewrite.
        EXPECT_TRUE(reclaim_space(w));
        EXPECT_FALSE(reclaim_space(w));
    }
    EXPECT_EQ(pragma(db.path(), "auto_vacuum"), 2);
    EXPECT_EQ(rounds_of(db.path()).size(), 25u);
    EXPECT_EQ(integrity(db.path()), "ok");
}

// Every reader opens the file as the history command does and leaves no
// -wal or -shm beside it; after a prune before a time past every row, each
// of them finds nothing, in a sound file.
TEST(HistoryPrune, ReadersLeaveNoJournalAndAPruneOfEverythingLeavesThemNothing) {
    const TempDb db("read_prune.db");
    fill(db.path(), 30);
    const auto read_each = [&] {
        HistoryDb read(db.path(), HistoryDb::Read);
        const HistoryFilter all;
        const auto any = [](const auto&) { return true; };
        return std::vector<std::size_t>{
            read_rounds(read, all, any), read_alarm_changes(read, all, any),
            read_controls(read, all, any), read_unit_events(read, all, any)};
    };
    for (const std::size_t n : read_each()) EXPECT_GT(n, 0u);
    EXPECT_FALSE(fs::exists(db.path() + "-wal"));
    EXPECT_FALSE(fs::exists(db.path() + "-shm"));
    {
        HistoryDb w(db.path(), HistoryDb::Write);
        for (int steps = 0; prune_step(w, kT0 + 1000LL * 3600, 500).any(); ++steps)
            ASSERT_LT(steps, 10);
    }
    EXPECT_EQ(read_each(), std::vector<std::size_t>(4, 0u));
    EXPECT_EQ(integrity(db.path()), "ok");
}

// A run that keeps a day prunes the old rounds at the end of its rounds,
// no more of them at a time than a step takes, and none of its own.
TEST(HistoryPrune, ASinkThatRetainsPrunesAStepAtATime) {
    const TempDb db("retain.db");
    constexpr std::int64_t kLongAgo = 1500000000000;  // 2017-07
    fill(db.path(), 250, kLongAgo);
    const UnitInfo unit{2, "", "p"};
    const auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Checks the premise of the test: even the newest old round is more than a day, 86400000 ms,
    // behind the clock.
    ASSERT_LT(kLongAgo + 1000LL * 250, now_ms() - 86400000);
    HistorySink sink(db.path(), "t", "p");
    sink.retain(86400000);
    for (unsigned i = 1; i <= 4; ++i) {
        // Uses the real time, so that the sink's own rounds lie within the day it keeps.
        publish(sink, unit, i, now_ms(), record_with(1, {}));
        // Each round that ends removes at most kPruneRows old rounds. The minimum stops the
        // expected number at 0 once the 250 are used up.
        const std::int64_t old_left = 250 - std::min<std::int64_t>(250, HistorySink::kPruneRows * i);
        // The sink's own i rounds are counted on top of the old ones, so pruning one of them would
        // show as well.
        EXPECT_EQ(count(db.path(), "rounds"), old_left + i) << "after round " << i;
    }
    EXPECT_EQ(integrity(db.path()), "ok");
}

}  // namespace
