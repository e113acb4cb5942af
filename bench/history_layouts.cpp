// glacio-history-layouts LAYOUT ROUNDS FILE: writes ROUNDS published rounds
// of one unit (or of eight in turn) to a new FILE as the history sink writes them (a round and
// its two records, bound as the sink binds them), in layout version 1, in
// the alternatives to it that were measured, or in version 2. bench/history_layouts.sh
// runs it under callgrind for two round counts; the difference is what a
// round costs in that layout. Only the tables a published round writes
// without alarm changes are made.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Layout {
    const char* name;
    const char* what;
    bool auto_vacuum;       // incremental, as new files have it
    bool records_in_round;  // the two records as columns of the round's row
    bool records_without_rowid;
    int rounds_a_commit;
    int units = 1;                // at addresses 1 to `units`, in turn
    const char* index = nullptr;  // another index of the rounds, on these columns
};

constexpr Layout kLayouts[] = {
    {"version-1", "layout version 1, a commit a round", true, false, false, 1},
    {"no-auto-vacuum", "no incremental auto-vacuum", false, false, false, 1},
    {"records-without-rowid", "records without a rowid", true, false, true, 1},
    {"commit-every-10", "a commit every 10 rounds", true, false, false, 10},
    {"version-2", "layout version 2: the two records as columns of the round's row", true, true,
     false, 1},
    {"version-2-8-units", "version 2, eight units in turn", true, true, false, 1, 8},
    {"by-address", "and an index on (address, time_ms)", true, true, false, 1, 8,
     "address, time_ms"},
    {"by-unit", "and rounds_by_unit, an index on (address, name, time_ms)", true, true, false, 1, 8,
     "address, name, time_ms"},
};

constexpr const char* kRounds =
    "CREATE TABLE rounds (id INTEGER PRIMARY KEY, run INTEGER NOT NULL, time TEXT NOT NULL, "
    "time_ms INTEGER NOT NULL, address INTEGER NOT NULL, name TEXT NOT NULL, port TEXT NOT NULL, "
    "round INTEGER NOT NULL, outcome TEXT NOT NULL CHECK (outcome IN ('published', 'abandoned', "
    "'interrupted')), ms INTEGER NOT NULL, request TEXT NOT NULL, why TEXT NOT NULL";

sqlite3* db = nullptr;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "glacio-history-layouts: %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
}

void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql.c_str());
}

sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(sql);
    return s;
}

void run(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) fail(sqlite3_sql(s));
    sqlite3_reset(s);
}

void bind_text(sqlite3_stmt* s, int i, const char* text) {
    sqlite3_bind_text(s, i, text, -1, SQLITE_STATIC);
}

int usage() {
    std::fprintf(stderr, "usage: glacio-history-layouts LAYOUT ROUNDS FILE\nlayouts:\n");
    for (const Layout& l : kLayouts) std::fprintf(stderr, "  %-22s %s\n", l.name, l.what);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return usage();
    const Layout* layout = nullptr;
    for (const Layout& l : kLayouts)
        if (std::strcmp(l.name, argv[1]) == 0) layout = &l;
    char* end = nullptr;
    const long rounds = std::strtol(argv[2], &end, 10);
    if (layout == nullptr || *end != '\0' || rounds < 1 || rounds > 10000000) return usage();

    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (sqlite3_open_v2(argv[3], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        fail(argv[3]);
    exec("PRAGMA page_size=1024");
    if (layout->auto_vacuum) exec("PRAGMA auto_vacuum=INCREMENTAL");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA ignore_check_constraints=ON");
    if (layout->records_in_round) {
        exec(std::string(kRounds) + ", published BLOB, stored BLOB)");
    } else {
        exec(std::string(kRounds) + ")");
        exec(std::string("CREATE TABLE records (round INTEGER NOT NULL REFERENCES rounds(id), "
                         "seq INTEGER NOT NULL, call TEXT NOT NULL CHECK (call IN ('SendSP', "
                         "'SaveDeviceHistory')), record BLOB NOT NULL, PRIMARY KEY (round, seq))") +
             (layout->records_without_rowid ? " WITHOUT ROWID" : ""));
    }
    exec("CREATE INDEX rounds_by_time ON rounds(time_ms)");
    if (layout->index != nullptr)
        exec(std::string("CREATE INDEX rounds_by_unit ON rounds(") + layout->index + ")");

    sqlite3_stmt* begin = prepare("BEGIN IMMEDIATE");
    sqlite3_stmt* commit = prepare("COMMIT");
    sqlite3_stmt* round = prepare(
        layout->records_in_round
            ? "INSERT INTO rounds (run, time, time_ms, address, name, port, round, outcome, ms, "
              "request, why, published, stored) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
            : "INSERT INTO rounds (run, time, time_ms, address, name, port, round, outcome, ms, "
              "request, why) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite3_stmt* record =
        layout->records_in_round
            ? nullptr
            : prepare("INSERT INTO records (round, seq, call, record) VALUES (?, ?, ?, ?)");

    unsigned char bytes[81];
    for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 37);
    // A round's time as the run writes it; the seconds move on, the text's
    // length stays.
    char time[] = "2026-12-18T10:00:00.000+00:00";
    long long ms = 1797588000000LL;
    for (long i = 0; i < rounds; ++i) {
        if (i % layout->rounds_a_commit == 0) run(begin);
        ms += 7;
        const long long second = ms / 1000 % 60, milli = ms % 1000;
        time[17] = static_cast<char>('0' + second / 10);
        time[18] = static_cast<char>('0' + second % 10);
        time[20] = static_cast<char>('0' + milli / 100);
        time[21] = static_cast<char>('0' + milli / 10 % 10);
        time[22] = static_cast<char>('0' + milli % 10);
        sqlite3_bind_int64(round, 1, 1);
        bind_text(round, 2, time);
        sqlite3_bind_int64(round, 3, ms);
        sqlite3_bind_int64(round, 4, 1 + i % layout->units);
        bind_text(round, 5, "");
        bind_text(round, 6, "/dev/pts/3");
        sqlite3_bind_int64(round, 7, i + 1);
        bind_text(round, 8, "published");
        sqlite3_bind_int64(round, 9, 5);
        bind_text(round, 10, "");
        bind_text(round, 11, "");
        if (layout->records_in_round) {
            sqlite3_bind_blob(round, 12, bytes, sizeof bytes, SQLITE_STATIC);
            sqlite3_bind_blob(round, 13, bytes, sizeof bytes, SQLITE_STATIC);
        }
        run(round);
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        if (record != nullptr) {
            for (int seq = 1; seq <= 2; ++seq) {
                sqlite3_bind_int64(record, 1, id);
                sqlite3_bind_int64(record, 2, seq);
                bind_text(record, 3, seq == 1 ? "SendSP" : "SaveDeviceHistory");
                sqlite3_bind_blob(record, 4, bytes, sizeof bytes, SQLITE_STATIC);
                run(record);
            }
        }
        if (i % layout->rounds_a_commit == layout->rounds_a_commit - 1 || i == rounds - 1)
            run(commit);
    }
    for (sqlite3_stmt* s : {begin, commit, round, record}) sqlite3_finalize(s);
    return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
}
