// The readers' filters of the rounds (round_filter.h), through the index by
// unit or without it, against the query every reader made before: the
// same rows in the same order, for a table of filters over a file of many
// units, a unit renamed, a unit named as another's address and a clock
// that jumped back.
#include "host/history/series_reader.h"
#include "tests/history/fixture.h"

#include <memory>
#include <optional>

namespace history_fixture {
namespace {

constexpr std::int64_t kNone = -1;

struct Filter {
    std::int64_t since, until;  // offsets from kT0, or kNone
    const char* unit;           // or null
};

HistoryFilter filter_of(const Filter& f) {
    HistoryFilter h;
    if (f.since != kNone) h.since_ms = kT0 + f.since;
    if (f.until != kNone) h.until_ms = kT0 + f.until;
    if (f.unit != nullptr) h.unit = f.unit;
    return h;
}

// The conditions as written out by hand, apart from the code under test.
std::string reference_where(const Filter& f) {
    std::string w = " WHERE 1";
    if (f.since != kNone) w += " AND r.time_ms >= " + std::to_string(kT0 + f.since);
    if (f.until != kNone) w += " AND r.time_ms <= " + std::to_string(kT0 + f.until);
    if (f.unit != nullptr)
        w += std::string(" AND (CAST(r.address AS TEXT) = '") + f.unit + "' OR r.name = '" +
             f.unit + "')";
    return w;
}

std::vector<std::string> column(HistoryDb& db, const std::string& sql) {
    HistoryStatement s = db.prepare(sql.c_str());
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return out;
}

class RoundFilters : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        file_ = new TempDb("filters.db");
        const UnitInfo units[] = {{1, "", "/dev/ttyS1"},        {2, "hall", "/dev/ttyS1"},
                                  {3, "", "/dev/ttyS1"},        {3, "roof", "/dev/ttyS2"},
                                  {5, "3", "/dev/ttyS1"},       {12, "", "/dev/ttyS2"},
                                  {200, "cellar", "/dev/ttyS2"}};
        // Closed before the file is copied: the rounds still in its log are
        // in the file then.
        auto sink = std::make_unique<HistorySink>(file_->path(), "t", "p");
        unsigned n = 0;
        const auto round = [&](const UnitInfo& u, std::int64_t offset) {
            const std::int64_t ms = kT0 + offset;
            ++n;
            if (n % 7 == 0)
                abandon(*sink, u, n, ms);
            else
                publish(*sink, u, n, ms,
                        record_with(1, n % 5 < 2 ? std::vector<const char*>{"VQZ_Glacio8000_2"}
                                                 : std::vector<const char*>{}));
        };
        for (int i = 0; i < 60; ++i)
            for (const UnitInfo& u : units) round(u, 1000 * i + 10 * (&u - units));
        // The clock jumps back half a minute and goes on from there.
        for (int i = 30; i < 50; ++i)
            for (const UnitInfo& u : units) round(u, 1000 * i + 5);
        sink.reset();
        no_index_ = new TempDb("filters_no_index.db");
        std::ofstream(no_index_->path(), std::ios::binary) << file_->content();
        sql(no_index_->path(), "DROP INDEX rounds_by_unit");
    }
    static void TearDownTestSuite() {
        delete file_;
        delete no_index_;
    }

    // Every reader of the rounds against its reference query.
    static void check(const std::string& path, const Filter& f) {
        HistoryDb db(path, HistoryDb::Read);
        const HistoryFilter h = filter_of(f);
        const std::string w = reference_where(f);

        std::vector<std::string> ids;
        read_rounds(db, h, [&](const HistoryRound& r) {
            ids.push_back(std::to_string(r.id));
            return true;
        });
        EXPECT_EQ(ids, column(db, "SELECT r.id FROM rounds r" + w + " ORDER BY r.id"));
        rows_read_ += ids.size();

        std::vector<std::string> times;
        const std::size_t timed = read_round_times(db, h, [&](std::int64_t ms) {
            times.push_back(std::to_string(ms));
            return true;
        });
        EXPECT_EQ(times,
                  column(db, "SELECT r.time_ms FROM rounds r" + w + " ORDER BY r.time_ms, r.id"));
        EXPECT_EQ(timed, ids.size());
        std::vector<std::string> records;
        read_round_records(db, h, [&](const SeriesRound& r) {
            records.push_back(std::to_string(r.id) + " " + std::to_string(r.time_ms) + " " +
                              std::to_string(r.address) + " " + std::string(r.port) +
                              (r.published == nullptr ? " -" : " r"));
        });
        EXPECT_EQ(records,
                  column(db,
                         "SELECT r.id || ' ' || r.time_ms || ' ' || r.address || ' ' || r.port || "
                         "CASE WHEN r.published IS NULL THEN ' -' ELSE ' r' END FROM rounds r" +
                             w + " ORDER BY r.time_ms, r.id"));

        std::vector<std::string> places;
        for (const HistoryUnitPlace& p : history_unit_places(db, h))
            places.push_back(std::to_string(p.address) + " " + p.port + " " +
                             std::to_string(p.first_ms) + " " + std::to_string(p.last_ms));
        EXPECT_EQ(places, column(db,
                                 "SELECT r.address || ' ' || r.port || ' ' || min(r.time_ms) || "
                                 "' ' || max(r.time_ms), min(r.id) AS first FROM rounds r" +
                                     w + " GROUP BY r.address, r.port ORDER BY first"));

        std::vector<std::string> units;
        for (const std::string& u : history_units(db, h)) units.push_back(u);
        EXPECT_EQ(units, column(db,
                                "SELECT r.address || CASE r.name WHEN '' THEN '' ELSE ' (' || "
                                "r.name || ')' END, min(r.id) AS first FROM rounds r" +
                                    w + " GROUP BY r.address, r.name ORDER BY first"));

        std::vector<std::string> changes;
        read_alarm_changes(db, h, [&](const HistoryAlarmChange& c) {
            changes.push_back(std::to_string(c.round) + " " + c.key);
            return true;
        });
        EXPECT_EQ(changes, column(db,
                                  "SELECT a.round || ' ' || a.key FROM alarm_changes a JOIN "
                                  "rounds r ON a.round = r.id" +
                                      w + " ORDER BY a.id"));
        if (f.unit != nullptr && f.since == kNone && f.until == kNone) {
            EXPECT_EQ(history_has_unit(db, f.unit), !ids.empty());
        }
    }

    static TempDb* file_;
    static TempDb* no_index_;
    static inline std::size_t rows_read_ = 0;
};
TempDb* RoundFilters::file_ = nullptr;
TempDb* RoundFilters::no_index_ = nullptr;

TEST_F(RoundFilters, ReadTheRowsTheQueryBeforeRead) {
    const Filter filters[] = {
        {kNone, kNone, nullptr},  {40000, kNone, nullptr},  // into the rounds after the jump back
        {kNone, 20000, nullptr},  {31000, 35000, nullptr},  // rounds both before and after the jump
        {70000, kNone, nullptr},                            // after every round
        {kNone, kNone, "1"},      {kNone, kNone, "3"},  // two units at address 3, and one named "3"
        {kNone, kNone, "roof"},   {kNone, kNone, "12"},    {kNone, kNone, "200"},
        {kNone, kNone, "cellar"}, {kNone, kNone, "012"},  // not an address as the file writes it
        {kNone, kNone, "9"},                              // no such unit
        {kNone, kNone, ""},                               // the name of every unnamed unit
        {45000, kNone, "3"},      {kNone, 32000, "hall"},  {31000, 35000, "3"},
        {31000, 35000, "roof"},   {31000, 31000, "1"},
    };
    for (const char* path : {file_->path().c_str(), no_index_->path().c_str()}) {
        for (const Filter& f : filters) {
            SCOPED_TRACE(std::string(path) + ": since " + std::to_string(f.since) + ", until " +
                         std::to_string(f.until) + ", unit " + (f.unit ? f.unit : "none"));
            check(path, f);
        }
    }
    EXPECT_GT(rows_read_, 2000u) << "the filters chose rows";
}

// A file made without the index (by an earlier build, or a version 1 file)
// is read as it is, and a writer that opens it adds the index.
TEST_F(RoundFilters, AWriterAddsTheIndexToAFileWithoutIt) {
    const TempDb copy("filters_added.db");
    std::ofstream(copy.path(), std::ios::binary) << no_index_->content();
    {
        HistoryDb read(copy.path(), HistoryDb::Read);
        EXPECT_FALSE(read.has_unit_index());
    }
    { HistoryDb write(copy.path(), HistoryDb::Append); }
    HistoryDb read(copy.path(), HistoryDb::Read);
    EXPECT_TRUE(read.has_unit_index());
    EXPECT_EQ(integrity(copy.path()), "ok");
    check(copy.path(), {31000, 35000, "3"});
}

}  // namespace
}  // namespace history_fixture
