#include "host/history/db.h"

#include "host/common/access.h"
#include "host/common/text.h"
#include "host/events/events.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <new>

namespace tool {

namespace {

// The library's message as one bounded line: it may quote the file's own
// schema text, line feeds and all.
std::string library_message(const char* message) {
    return shown(message != nullptr ? message : "", 200);
}

// The words of one column of a table, quoted for SQL, in the table's
// order: 'published', 'abandoned'. A row without a word there is left out.
template <typename Row, std::size_t N>
std::string check_words(const Row (&rows)[N], const char* Row::*column) {
    std::string out;
    for (const Row& row : rows) {
        if (row.*column == nullptr) continue;
        if (!out.empty()) out += ", ";
        out += '\'' + std::string(row.*column) + '\'';
    }
    return out;
}

// A unit's rounds by time, for the readers' --unit: added to a file of
// either version when a writer opens one without it, as its layout is the
// same with or without (readers of files without it scan).
constexpr const char* kUnitIndex =
    "CREATE INDEX IF NOT EXISTS rounds_by_unit ON rounds(address, name, time_ms)";

// The layout of version 2. Times are kept twice: as the ISO 8601 text the
// run printed, and as milliseconds since 1970 (UTC) for ranges and order.
// Version 1 had no `published` and `stored` in `rounds` and kept every
// record in `records` (the columns of `earlier_records`). The CHECK lists
// are the words of the tables the sink writes from; files of either version
// hold them as they are here, in these tables' order.
const std::string& schema() {
    static const std::string text =
        std::string(R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
CREATE TABLE runs (
  id INTEGER PRIMARY KEY,
  started TEXT NOT NULL,
  started_ms INTEGER NOT NULL,
  tool TEXT NOT NULL,
  plugin TEXT NOT NULL);
CREATE TABLE rounds (
  id INTEGER PRIMARY KEY,
  run INTEGER NOT NULL REFERENCES runs(id),
  time TEXT NOT NULL,
  time_ms INTEGER NOT NULL,
  address INTEGER NOT NULL,
  name TEXT NOT NULL,
  port TEXT NOT NULL,
  round INTEGER NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ()sql" +
                    check_words(kRoundOutcomeRows, &RoundOutcomeRow::history) + R"sql()),
  ms INTEGER NOT NULL,
  request TEXT NOT NULL,
  why TEXT NOT NULL,
  published BLOB,
  stored BLOB);
CREATE INDEX rounds_by_time ON rounds(time_ms);
)sql" + std::string(kUnitIndex) +
                    R"sql(;
CREATE TABLE earlier_records (
  round INTEGER NOT NULL REFERENCES rounds(id),
  seq INTEGER NOT NULL,
  call TEXT NOT NULL CHECK (call IN ()sql" +
                    check_words(kRecordCalls, &RecordCallRow::history) + R"sql()),
  record BLOB NOT NULL,
  PRIMARY KEY (round, seq));
CREATE TABLE alarm_changes (
  id INTEGER PRIMARY KEY,
  round INTEGER NOT NULL REFERENCES rounds(id),
  key TEXT NOT NULL,
  alarm_id TEXT NOT NULL,
  level INTEGER NOT NULL,
  name TEXT NOT NULL,
  change TEXT NOT NULL CHECK (change IN ()sql" +
                    check_words(kAlarmChanges, &AlarmChangeRow::history) + R"sql()));
CREATE TABLE controls (
  id INTEGER PRIMARY KEY,
  run INTEGER NOT NULL REFERENCES runs(id),
  time TEXT NOT NULL,
  time_ms INTEGER NOT NULL,
  address INTEGER NOT NULL,
  name TEXT NOT NULL,
  port TEXT NOT NULL,
  code INTEGER NOT NULL,
  value INTEGER NOT NULL,
  command TEXT NOT NULL,
  sent INTEGER NOT NULL,
  answered INTEGER NOT NULL,
  status INTEGER,
  result TEXT NOT NULL,
  why TEXT NOT NULL,
  ms INTEGER NOT NULL);
CREATE TABLE unit_events (
  id INTEGER PRIMARY KEY,
  run INTEGER NOT NULL REFERENCES runs(id),
  time TEXT NOT NULL,
  time_ms INTEGER NOT NULL,
  address INTEGER,
  name TEXT NOT NULL,
  port TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ()sql" +
                    check_words(kUnitEvents, &UnitEventRow::history) + ", " +
                    check_words(kLineEvents, &LineEventRow::history) + R"sql()),
  detail TEXT NOT NULL);
)sql");
    return text;
}

// What one text or blob may hold when read back: far more than anything a
// run writes, little enough that a crafted file cannot exhaust memory.
constexpr int kMaxValueBytes = 1 << 20;
// What a reader maps of the file: SQLite caps it at its own limit; a 32-bit
// process keeps room for the rest.
constexpr std::int64_t kReadMapBytes = sizeof(void*) >= 8 ? std::int64_t(1) << 32 : 256 << 20;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The literal's closing zero byte is the 16th byte compared, so 15 matching characters alone do
// not pass. A missing file, or one shorter than 16 bytes, gives false.
bool is_sqlite_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    return in.gcount() == sizeof head && std::memcmp(head, "SQLite format 3", sizeof head) == 0;
}

namespace {

// Why this run cannot write the history at `path`, in words with the fix;
// "" when it can as far as the file system says. SQLite's own text for all
// of these is "unable to open database file". The folder must take new
// files too: the -wal and -shm files beside the history.
std::string unwritable(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const auto refused = [](const std::string& what, const std::string& where) {
        const int error = errno;
        if (error == EROFS)
            return what + " is on a read-only file system: choose a folder that is not";
        const std::string advice =
            error == EACCES || error == EPERM ? access_advice(what, where, true) : "";
        return what + ": " + std::strerror(error) + (advice.empty() ? "" : "; " + advice);
    };
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return "the folder " + folder + " is missing (" + std::strerror(errno) +
               "): make it (mkdir -p " + folder + ") or choose another";
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "this run cannot make files in " + refused("the folder " + folder, folder);
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0)
        return "this run cannot write " + refused("the file", path);
    return "";
}

}  // namespace

HistoryDb::HistoryDb(const std::string& path, Mode mode) : path_(path) {
    // SQLite counts every allocation under a lock of its own for
    // sqlite3_status(), which nothing here reads; that is a twentieth of a
    // round's rows. It can be turned off before the library's first use
    // only (else the call fails and changes nothing): the program uses the
    // library through this class alone, so the first connection's opening,
    // here, comes first.
    static const int no_memory_counts = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    static_cast<void>(no_memory_counts);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw HistoryError(path + ": is a directory");
    } else if (mode == Read) {
        throw HistoryError(path + ": cannot open: " + std::strerror(errno));
    }
    if (mode != Read) {
        const std::string why = unwritable(path);
        if (!why.empty()) throw HistoryError(path + ": " + why);
    }
    // A read-only connection to a WAL file makes its -wal and -shm files and
    // cannot remove them. When no other connection has them (none is
    // there), the reader opens for writing but writes nothing (query_only),
    // and its close, the last, removes them as a writer's does.
    const bool query_only = mode == Read && !exists(path + "-wal") && !exists(path + "-shm") &&
                            ::access(path.c_str(), W_OK) == 0;
    const int flags = (mode != Read ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                       : query_only  ? SQLITE_OPEN_READWRITE
                                     : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = library_message(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close(db_);
        db_ = nullptr;
        throw HistoryError(path + ": cannot open: " + message);
    }
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    try {
        if (query_only) exec("PRAGMA query_only=ON");
        // A reader of one unit's rounds takes a row from each of as many
        // pages: mapped, they cost no read() each. SQLite reads what lies
        // past the mapping, or all of the file where it cannot be mapped.
        if (mode == Read) exec(("PRAGMA mmap_size=" + std::to_string(kReadMapBytes)).c_str());
        check_schema(mode);
        if (mode != Read) {
            // A killed run loses at most the transaction it had open; NORMAL
            // syncs at checkpoints, which a crash of the program (not of the
            // machine) never needs.
            switch_to_wal();
            exec("PRAGMA synchronous=NORMAL");
        }
        if (mode == Append)
            exec("PRAGMA ignore_check_constraints=ON");
        else
            exec("PRAGMA foreign_keys=ON");
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

// sqlite3_close refuses to close while a statement is unfinalized, so a HistoryStatement that
// outlives this object would keep the connection open.
HistoryDb::~HistoryDb() { sqlite3_close(db_); }

void HistoryDb::check_schema(Mode mode) {
    const auto table_count = [this] {
        HistoryStatement s = prepare("SELECT count(*) FROM sqlite_master");
        s.step();
        return s.integer(0);
    };
    if (table_count() == 0) {
        if (mode == Read) throw HistoryError(path_ + ": an empty database, not a history");
        // A round changes a leaf of each table and index, and a commit
        // writes each changed page whole to the log and checksums it: small
        // pages make a round's commit cheaper. A file made before keeps the
        // page size it has.
        exec("PRAGMA page_size=1024");
        // Only a file with no tables yet takes it: pruned pages are handed
        // back to the file system as the run goes (prune_step).
        exec("PRAGMA auto_vacuum=INCREMENTAL");
        // Another run may be creating the layout at the same moment: the
        // write lock decides who does.
        exec("BEGIN IMMEDIATE");
        try {
            if (table_count() == 0) {
                exec(schema().c_str());
                exec(("INSERT INTO schema_version VALUES (" +
                      std::to_string(kHistorySchemaVersion) + ")")
                         .c_str());
            }
            exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    HistoryStatement has = prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
    has.step();
    if (has.integer(0) == 0)
        throw HistoryError(path_ + ": a database, but not a glacio-host history (it has no "
                                   "schema_version table); left as it is");
    HistoryStatement version = prepare("SELECT version FROM schema_version");
    if (!version.step() || version.is_null(0))
        throw HistoryError(path_ + ": its schema_version table holds no version; left as it is");
    const std::int64_t v = version.integer(0);
    if (v < kHistoryOldestSchemaVersion || v > kHistorySchemaVersion)
        throw HistoryError(path_ + ": a history of layout version " + std::to_string(v) +
                           "; this glacio-host reads and writes versions " +
                           std::to_string(kHistoryOldestSchemaVersion) +
                           (kHistorySchemaVersion == kHistoryOldestSchemaVersion + 1 ? " and "
                                                                                    : " to ") +
                           std::to_string(kHistorySchemaVersion) + " only; left as it is");
    version_ = static_cast<int>(v);
    const auto has_index = [this] {
        HistoryStatement s = prepare(
            "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'rounds_by_unit'");
        s.step();
        return s.integer(0) != 0;
    };
    unit_index_ = has_index();
    if (unit_index_ || mode == Read) return;
    exec("BEGIN IMMEDIATE");
    try {
        exec(kUnitIndex);
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    unit_index_ = true;
}

void HistoryDb::switch_to_wal() {
    // The switch reads the file's header, then writes it while the file is
    // still in its rollback journal, as a new one is. When another run holds
    // that journal's write lock meanwhile (looking for the layout of the
    // same new file, or switching it too), SQLite refuses the write at once,
    // without the busy timeout's wait: this connection's read would keep the
    // other's commit waiting on it. The refused switch has let its read go;
    // it is tried again after a pause, for as long as a write waits. Once
    // the other run's switch is through, the header reads WAL and the switch
    // writes nothing.
    const char* const what = "cannot switch the journal to WAL mode";
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr) != SQLITE_OK)
                fail(what);
            const HistoryStatement wal(*this, stmt);
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                if (wal.text(0) == "wal") return;
                throw HistoryError(path_ + ": " + what);
            }
            if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up)
                fail(what);
        }
        sqlite3_sleep(5);
    }
}

std::string HistoryDb::last_record_sql(bool published) const {
    if (records_in_round_row()) return published ? "r.published" : "r.stored";
    return std::string("(SELECT c.record FROM records c WHERE c.round = r.id AND c.call = '") +
           record_call_row(published ? RecordEvent::Published : RecordEvent::Stored).history +
           "' ORDER BY c.seq DESC LIMIT 1)";
}

const char* HistoryDb::records_table() const {
    return records_in_round_row() ? "earlier_records" : "records";
}

// Takes several statements separated by semicolons and discards rows. If one fails, those before
// it stay in effect unless the caller has a transaction open.
void HistoryDb::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = library_message(message != nullptr ? message : sqlite3_errmsg(db_));
        sqlite3_free(message);
        throw HistoryError(path_ + ": " + text);
    }
}

HistoryStatement HistoryDb::prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) fail("cannot read");
    return HistoryStatement(*this, stmt);
}

// Read it right after the insert it is meant for: any later insert on this connection replaces it,
// including those prune_step makes into its temp table.
std::int64_t HistoryDb::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t HistoryDb::changes() const { return sqlite3_changes64(db_); }

// For rollbacks inside a catch block: SQLite may have rolled back already, and that second error
// must not replace the first.
void HistoryDb::exec_quietly(const char* sql) noexcept {
    sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

// Throws on every path; step() relies on this, having no return after the call. The code and
// message are those of the connection's latest call, so call it directly after the failure.
void HistoryDb::fail(const std::string& what) const {
    const int code = sqlite3_errcode(db_);
    std::string text = path_ + ": " + what + ": " + library_message(sqlite3_errmsg(db_));
    if (code == SQLITE_BUSY)
        text += " (another program held it for over " + std::to_string(kBusyTimeoutMs / 1000) +
                " s)";
    throw HistoryError(text);
}

void HistoryDb::leave_checkpoints() {
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int pages) {
            static_cast<HistoryDb*>(self)->wal_pages_ = pages;
            return SQLITE_OK;
        },
        this);
}

int HistoryDb::checkpoint() {
    int pages = 0, copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied);
    // Busy: another program's checkpoint runs.
    if (rc == SQLITE_BUSY) return -1;
    if (rc != SQLITE_OK) fail("cannot write");
    return copied == pages ? pages : -1;
}

namespace {

bool incremental(HistoryDb& db) {
    HistoryStatement s = db.prepare("PRAGMA auto_vacuum");
    return s.step() && s.integer(0) == 2;
}

}  // namespace

PruneCount prune_step(HistoryDb& db, std::int64_t before_ms, int max_rows) {
    PruneCount n;
    db.exec("BEGIN IMMEDIATE");
    try {
        db.exec("CREATE TEMP TABLE IF NOT EXISTS pruned (id INTEGER PRIMARY KEY); "
                "DELETE FROM temp.pruned");
        db.prepare("INSERT INTO temp.pruned SELECT id FROM rounds WHERE time_ms < ? "
                   "ORDER BY time_ms LIMIT ?")
            .bind(1, before_ms)
            .bind(2, std::int64_t{max_rows})
            .run();
        const auto deleted = [&db](const char* sql, bool bounded, std::int64_t before,
                                   int limit) {
            HistoryStatement s = db.prepare(sql);
            if (bounded) s.bind(1, before).bind(2, std::int64_t{limit});
            s.run();
            return static_cast<std::int64_t>(db.changes());
        };
        deleted(("DELETE FROM " + std::string(db.records_table()) +
                 " WHERE round IN (SELECT id FROM temp.pruned)")
                    .c_str(),
                false, 0, 0);
        deleted("DELETE FROM alarm_changes WHERE round IN (SELECT id FROM temp.pruned)", false,
                0, 0);
        n.rounds = deleted("DELETE FROM rounds WHERE id IN (SELECT id FROM temp.pruned)", false,
                           0, 0);
        n.controls = deleted(
            "DELETE FROM controls WHERE id IN "
            "(SELECT id FROM controls WHERE time_ms < ? ORDER BY id LIMIT ?)",
            true, before_ms, max_rows);
        n.events = deleted(
            "DELETE FROM unit_events WHERE id IN "
            "(SELECT id FROM unit_events WHERE time_ms < ? ORDER BY id LIMIT ?)",
            true, before_ms, max_rows);
        db.exec("DELETE FROM temp.pruned");
        // About the pages a step frees, so the file shrinks as fast as
        // it is pruned and no step moves many pages at once.
        if (n.any() && incremental(db)) db.exec("PRAGMA incremental_vacuum(64)");
        db.exec("COMMIT");
    } catch (...) {
        db.exec_quietly("ROLLBACK");
        throw;
    }
    return n;
}

// A run that started at or after before_ms stays even when empty, as it may not have written yet.
// The run columns are NOT NULL, which NOT IN depends on: a single NULL in a subquery would keep
// every run.
std::int64_t drop_empty_runs(HistoryDb& db, std::int64_t before_ms) {
    HistoryStatement s = db.prepare(
        "DELETE FROM runs WHERE started_ms < ? "
        "AND id NOT IN (SELECT run FROM rounds) AND id NOT IN (SELECT run FROM controls) "
        "AND id NOT IN (SELECT run FROM unit_events)");
    s.bind(1, before_ms).run();
    return db.changes();
}

// Returns true when the whole file was rebuilt, false when only its free pages were handed back.
// VACUUM cannot run inside a transaction, so call this outside one.
bool reclaim_space(HistoryDb& db) {
    if (incremental(db)) {
        db.exec("PRAGMA incremental_vacuum");
        return false;
    }
    // On a file that has tables the new mode takes effect only through the VACUUM that follows, so
    // the order matters. Later prune steps can then shrink the file.
    db.exec("PRAGMA auto_vacuum=INCREMENTAL");
    db.exec("VACUUM");
    return true;
}

HistoryStatement::~HistoryStatement() { sqlite3_finalize(stmt_); }

HistoryStatement::HistoryStatement(HistoryStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_) {
    // Leaves one owner; finalizing the null pointer in the moved-from object does nothing.
    other.stmt_ = nullptr;
}

HistoryStatement& HistoryStatement::bind(int i, std::int64_t v) {
    if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) db_->fail("cannot write");
    return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be a temporary. Parameters count
// from 1, columns from 0.
HistoryStatement& HistoryStatement::bind(int i, const std::string& v) {
    if (sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        db_->fail("cannot write");
    return *this;
}

HistoryStatement& HistoryStatement::bind(int i, const std::vector<unsigned char>& blob) {
    if (sqlite3_bind_blob(stmt_, i, blob.data(), static_cast<int>(blob.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        db_->fail("cannot write");
    return *this;
}

HistoryStatement& HistoryStatement::bind_static(int i, std::string_view v) {
    // An empty view may have no bytes at all, which SQLite would take for NULL.
    const char* text = v.data() != nullptr ? v.data() : "";
    if (sqlite3_bind_text(stmt_, i, text, static_cast<int>(v.size()), SQLITE_STATIC) !=
        SQLITE_OK)
        db_->fail("cannot write");
    return *this;
}

HistoryStatement& HistoryStatement::bind_static(int i, const unsigned char* data,
                                                std::size_t size) {
    if (sqlite3_bind_blob(stmt_, i, data, static_cast<int>(size), SQLITE_STATIC) != SQLITE_OK)
        db_->fail("cannot write");
    return *this;
}

HistoryStatement& HistoryStatement::bind_null(int i) {
    if (sqlite3_bind_null(stmt_, i) != SQLITE_OK) db_->fail("cannot write");
    return *this;
}

bool HistoryStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_->fail(sqlite3_stmt_readonly(stmt_) ? "cannot read" : "cannot write");
}

void HistoryStatement::run() {
    // A statement kept for the next time is left ready for it, failed or not.
    // Its parameters keep their values (it is bound whole again before it
    // runs again): clearing them each time is a tenth of a round's insert.
    try {
        while (step()) {
        }
    } catch (...) {
        sqlite3_reset(stmt_);
        throw;
    }
    sqlite3_reset(stmt_);
}

void HistoryStatement::execute() {
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE) {
        // The message is copied before reset. Unlike run(), the error carries SQLite's text alone,
        // without the read or write wording or the note on a busy file.
        const std::string text = library_message(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
        reset();
        throw HistoryError(db_->path() + ": " + text);
    }
    reset();
}

void HistoryStatement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps bound values; clearing them stops one row's value from slipping into the
    // next.
    sqlite3_clear_bindings(stmt_);
}

HistoryStatement& HistoryStatement::bind(int i, const HistoryValue& v) {
    if (sqlite3_bind_value(stmt_, i, v.get()) != SQLITE_OK) db_->fail("cannot read");
    return *this;
}

HistoryValue HistoryStatement::value(int col) const {
    return HistoryValue(sqlite3_column_value(stmt_, col));
}

HistoryValue::HistoryValue(const sqlite3_value* v) : v_(sqlite3_value_dup(v)) {
    if (v_ == nullptr) throw std::bad_alloc();
}

HistoryValue::~HistoryValue() { sqlite3_value_free(v_); }

bool HistoryValue::is_null() const { return sqlite3_value_type(v_) == SQLITE_NULL; }

// Ask this before reading the value: integer() gives 0 and text() an empty string for NULL, and a
// conversion makes the reported type unreliable.
bool HistoryStatement::is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::int64_t HistoryStatement::integer(int col) const {
    return sqlite3_column_int64(stmt_, col);
}

std::string HistoryStatement::text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    // Asked after the text call, which may convert the value and change its length. The bytes are
    // copied because SQLite's pointer ends with the next step or reset.
    const int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p),
                                                      static_cast<std::size_t>(n));
}

std::vector<unsigned char> HistoryStatement::blob(int col) const {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    // SQLite gives a null pointer for an empty blob as well as for NULL, so both come back as an
    // empty vector.
    return p == nullptr ? std::vector<unsigned char>() : std::vector<unsigned char>(p, p + n);
}

std::string_view HistoryStatement::text_view(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr
               ? std::string_view()
               : std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

const unsigned char* HistoryStatement::blob_data(int col, std::size_t& size) const {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
    size = p == nullptr ? 0 : static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    return p;
}

}  // namespace tool
