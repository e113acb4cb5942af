// A history database file: a connection to it and its statements, over the
// SQLite C library, each freed by its destructor, every failure thrown as a
// HistoryError that names the file.
//
// The file's layout is ours (schema() in db.cpp), marked with its version in
// the table schema_version. New files are made in the latest version; a
// file of version 1 is read and appended to in its own layout. A file of
// another version, or one that is not a database at all, is refused; it is
// never changed to fit.
#pragma once

#include "host/common/user_error.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace tool {

class HistoryError : public UserError {
public:
    using UserError::UserError;
};

// The layout a new database of this build has. Version 1 kept every record
// a round handed over as a row of `records`; version 2 keeps a round's last
// published and last stored record in its own row (`rounds.published`,
// `rounds.stored`) and only the records before those in `earlier_records`:
// a round's rows are then one insert, not three.
constexpr int kHistorySchemaVersion = 2;
// The oldest layout still read and written.
constexpr int kHistoryOldestSchemaVersion = 1;

// An alarm's change from a unit's published record to its next: the
// history's alarm_changes.change (a CHECK of the layout).
struct AlarmChangeRow {
    bool active;  // became active, else cleared
    const char* history;
};
inline constexpr AlarmChangeRow kAlarmChanges[] = {{true, "active"}, {false, "cleared"}};
inline constexpr const char* alarm_change_word(bool active) {
    return kAlarmChanges[active ? 0 : 1].history;
}

class HistoryStatement;

// True when the file at `path` begins as an SQLite database does.
bool is_sqlite_file(const std::string& path);

class HistoryDb {
public:
    enum Mode {
        // Creates the file (and the layout) when it is missing; WAL journal.
        Write,
        // An existing file only, never written to.
        Read,
        // Write, for a run's own rows (HistorySink): SQLite does not check
        // the layout's CHECK and FOREIGN KEY constraints on each insert, a
        // third of what an insert would cost. Every value such a writer
        // stores is a name from the program's own tables, and every row's
        // parent row was written first. The constraints stay in the file;
        // any other connection is held to them.
        Append,
    };
    // How long a write waits for another connection's write to end before
    // it fails.
    static constexpr int kBusyTimeoutMs = 10000;

    HistoryDb(const std::string& path, Mode mode);
    ~HistoryDb();
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;

    const std::string& path() const { return path_; }
    // Whether the file has the index of the rounds by unit and time
    // (`rounds_by_unit`): every file a writer of this build opened has.
    bool has_unit_index() const { return unit_index_; }
    // From layout version 2 (every new file) a round's last published and stored records are
    // columns of its row (`rounds.published`, `rounds.stored`).
    bool records_in_round_row() const { return version_ >= 2; }
    // The SQL expression, over the file's `rounds` taken as `r`, of the
    // round's last record of one call, null when it made none: the
    // published record (SendSP) or the stored one (SaveDeviceHistory).
    std::string last_record_sql(bool published) const;
    // The table of the records a round keeps besides those of
    // last_record_sql(): "records" in version 1 (all of them),
    // "earlier_records" after.
    const char* records_table() const;

    // Runs statements that return no rows.
    void exec(const char* sql);
    HistoryStatement prepare(const char* sql);
    std::int64_t last_insert_id() const;
    // The rows the last statement inserted, changed or deleted.
    std::int64_t changes() const;
    // Runs a statement whose failure changes nothing (a ROLLBACK).
    void exec_quietly(const char* sql) noexcept;

    // "PATH: what failed: the library's message".
    [[noreturn]] void fail(const std::string& what) const;

    // From now on this connection's commits leave the log's pages to
    // checkpoint() of another connection, and count them: wal_pages(), the
    // pages in the log after the last commit.
    void leave_checkpoints();
    int wal_pages() const { return wal_pages_; }
    // Copies the log's pages into the file, as far as no reader still needs
    // them, without waiting for a lock; the log begins anew at the next
    // commit once all of it is copied. The pages the log held as it began
    // if all of them were copied, else -1.
    int checkpoint();

private:
    void check_schema(Mode mode);
    // PRAGMA journal_mode=WAL, tried again while another run's write lock
    // refuses it.
    void switch_to_wal();

    std::string path_;
    sqlite3* db_ = nullptr;
    int version_ = kHistorySchemaVersion;
    bool unit_index_ = false;
    int wal_pages_ = 0;
};

// What one pruning step deleted.
struct PruneCount {
    std::int64_t rounds = 0;  // with their records and alarm changes
    std::int64_t controls = 0, events = 0, runs = 0;
    bool any() const { return rounds + controls + events + runs != 0; }
};

// One step of pruning, one transaction: deletes up to `max_rows` of the
// oldest rounds before `before_ms` (with their records and alarm changes),
// and as many control commands and unit events each, then hands the pages
// freed back to the file system when its auto_vacuum is incremental. Runs
// are left in `runs` (a row each).
PruneCount prune_step(HistoryDb& db, std::int64_t before_ms, int max_rows);

// Deletes the runs started before `before_ms` that have nothing left in
// the file: a scan of every table, for the pruning by hand.
std::int64_t drop_empty_runs(HistoryDb& db, std::int64_t before_ms);

// Gives the file's free pages back to the file system: at once when its
// auto_vacuum is incremental, else by rewriting the file whole (VACUUM), which
// makes it incremental from then on. True when it was rewritten.
bool reclaim_space(HistoryDb& db);

// A column's value as a row held it, type and all, kept past the row: for
// binding to another statement as it was.
class HistoryValue {
public:
    explicit HistoryValue(const sqlite3_value* v);
    ~HistoryValue();
    HistoryValue(HistoryValue&& other) noexcept : v_(other.v_) { other.v_ = nullptr; }
    HistoryValue(const HistoryValue&) = delete;
    HistoryValue& operator=(const HistoryValue&) = delete;
    HistoryValue& operator=(HistoryValue&&) = delete;
    bool is_null() const;
    const sqlite3_value* get() const { return v_; }

private:
    sqlite3_value* v_;
};

// One prepared statement. Parameters are bound by position from 1; a row is
// read with step() and the column getters, from 0.
class HistoryStatement {
public:
    HistoryStatement(HistoryDb& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
    ~HistoryStatement();
    HistoryStatement(HistoryStatement&& other) noexcept;
    HistoryStatement(const HistoryStatement&) = delete;
    HistoryStatement& operator=(const HistoryStatement&) = delete;
    HistoryStatement& operator=(HistoryStatement&&) = delete;

    HistoryStatement& bind(int i, std::int64_t v);
    HistoryStatement& bind(int i, const std::string& v);
    HistoryStatement& bind(int i, const std::vector<unsigned char>& blob);
    HistoryStatement& bind_null(int i);
    HistoryStatement& bind(int i, const HistoryValue& v);
    // Bound without a copy: the bytes must stay as they are until the
    // statement has run (run() returns); cheaper than a copy for the rows a
    // round writes.
    HistoryStatement& bind_static(int i, std::string_view v);
    HistoryStatement& bind_static(int i, const unsigned char* data, std::size_t size);

    // True with a row to read, false when done.
    bool step();
    // Runs a statement that returns no rows, and makes it ready to run again.
    void run();
    // Runs it as HistoryDb::exec runs a text, for the statements that
    // begin and end a transaction: a failure reads "PATH: the library's
    // message".
    void execute();
    void reset();

    bool is_null(int col) const;
    std::int64_t integer(int col) const;
    std::string text(int col) const;
    std::vector<unsigned char> blob(int col) const;
    // Without a copy, for the readers of many rows: the bytes stay valid
    // until the next step(), reset() or getter of the same column.
    std::string_view text_view(int col) const;
    // A blob's bytes (null for a null value) and their number.
    const unsigned char* blob_data(int col, std::size_t& size) const;
    HistoryValue value(int col) const;

private:
    HistoryDb* db_;
    sqlite3_stmt* stmt_;
};

}  // namespace tool
