#include "host/history/sink.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/options/options.h"
#include "host/record/reader.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

namespace tool {

namespace {

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Bit i: row i of the alarm table is active in the record.
std::uint32_t alarms_of(const unsigned char* record) {
    static_assert(glacio::kAlarmCount <= 32, "an alarm a bit");
    const RecordReader reader(record);
    std::uint32_t active = 0;
    for (std::size_t i = 0; i < glacio::kAlarmCount; ++i)
        if (reader.alarm(glacio::kAlarmTable[i])) active |= std::uint32_t{1} << i;
    return active;
}

}  // namespace

HistorySink::HistorySink(const std::string& path, const std::string& tool,
                         const std::string& plugin)
    : db_(path, HistoryDb::Append),
      begin_(db_.prepare("BEGIN IMMEDIATE")),
      commit_(db_.prepare("COMMIT")),
      insert_round_(db_.prepare(
          db_.records_in_round_row()
              ? "INSERT INTO rounds (run, time, time_ms, address, name, port, round, outcome, ms, "
                "request, why, published, stored) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
              : "INSERT INTO rounds (run, time, time_ms, address, name, port, round, outcome, ms, "
                "request, why) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")),
      insert_record_(db_.prepare(("INSERT INTO " + std::string(db_.records_table()) +
                                  " (round, seq, call, record) VALUES (?, ?, ?, ?)")
                                     .c_str())),
      insert_change_(
          db_.prepare("INSERT INTO alarm_changes (round, key, alarm_id, level, name, change) "
                      "VALUES (?, ?, ?, ?, ?, ?)")),
      insert_unit_event_(db_.prepare(
          "INSERT INTO unit_events (run, time, time_ms, address, name, port, kind, detail) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")),
      insert_control_(db_.prepare(
          "INSERT INTO controls (run, time, time_ms, address, name, port, code, value, command, "
          "sent, answered, status, result, why, ms) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")),
      checkpoint_db_(path, HistoryDb::Write) {
    db_.leave_checkpoints();
    HistoryStatement page = db_.prepare("PRAGMA page_size");
    checkpoint_pages_ = static_cast<int>(
        kCheckpointBytes / (page.step() ? std::max<std::int64_t>(page.integer(0), 512) : 1024));
    const auto now = std::chrono::system_clock::now();
    begin();
    db_.prepare("INSERT INTO runs (started, started_ms, tool, plugin) VALUES (?, ?, ?, ?)")
        .bind(1, iso_time(now))
        .bind(2, epoch_ms(now))
        .bind(3, tool)
        .bind(4, plugin)
        .run();
    run_ = db_.last_insert_id();
    commit();
    checkpointer_ = std::thread([this] { checkpoints(); });
}

HistorySink::~HistorySink() {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    checkpoint_cv_.notify_one();
    lock.unlock();
    checkpointer_.join();
    lock.lock();
    wait_turn(lock);
    try {
        if (!failure_ && !queue_.empty()) write_queued(lock);
    } catch (const HistoryError&) {
        // The rows of an unfinished round are lost, as with a killed run.
    }
}

void HistorySink::wait_turn(std::unique_lock<std::mutex>& lock) {
    written_cv_.wait(lock, [this] { return free_to_write(); });
}

void HistorySink::write_now(const std::function<void()>& rows) {
    std::unique_lock<std::mutex> lock(mutex_);
    wait_turn(lock);
    write_queued(lock, rows);
}

void HistorySink::checkpoints() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        checkpoint_cv_.wait(lock, [this] { return checkpoint_asked_ || closing_; });
        if (closing_) return;
        // Most of the pages while rounds go on being written, then those
        // written meanwhile with none written: else the log would never be
        // copied whole, and would grow without end. A checkpoint that
        // fails (a full disk) is tried again at the next ask, as SQLite's
        // own would be; the commits that fail then fail the sink.
        // Rounds committed while it copied are past what it copied: the
        // log cannot begin anew until they are copied too. Each pass copies
        // what the one before left, fewer pages each time, so that the
        // pages copied with writes held are few.
        int copied = -1;
        for (int pass = 0; pass < 3 && !closing_; ++pass) {
            lock.unlock();
            try {
                copied = checkpoint_db_.checkpoint();
            } catch (const HistoryError&) {
                copied = -1;
            }
            lock.lock();
            if (copied >= 0 && log_pages_ <= copied) break;
        }
        if ((copied < 0 || log_pages_ > copied) && !closing_) {
            checkpoint_turn_ = true;
            written_cv_.wait(lock, [this] { return !writing_; });
            lock.unlock();
            try {
                checkpoint_db_.checkpoint();
            } catch (const HistoryError&) {
            }
            lock.lock();
            checkpoint_turn_ = false;
            written_cv_.notify_all();
        }
        checkpoint_asked_ = false;
    }
}

void HistorySink::write_queued(std::unique_lock<std::mutex>& lock,
                               const std::function<void()>& also) {
    if (failure_) std::rethrow_exception(failure_);
    writing_ = true;
    batch_.swap(queue_);
    const std::uint64_t last = queued_;
    lock.unlock();
    std::exception_ptr failure;
    try {
        begin();
        for (UnitState* state : batch_) write_round(*state);
        if (also) also();
        commit();
    } catch (...) {
        failure = std::current_exception();
        if (in_transaction_) {
            in_transaction_ = false;
            db_.exec_quietly("ROLLBACK");
        }
    }
    lock.lock();
    for (UnitState* state : batch_) state->queued = 0;
    batch_.clear();
    if (failure) {
        failure_ = failure;
    } else {
        written_ = last;
        log_pages_ = db_.wal_pages();
        if (log_pages_ >= checkpoint_pages_ && !checkpoint_asked_) {
            checkpoint_asked_ = true;
            checkpoint_cv_.notify_one();
        }
    }
    // The old rows are pruned before the next rounds are written, and the
    // rounds written handed on meanwhile.
    const bool prune_next = !failure && retain_ms_;
    if (!prune_next) writing_ = false;
    lock.unlock();
    written_cv_.notify_all();
    if (failure) std::rethrow_exception(failure);
    if (prune_next) {
        lock.lock();
        prune_writing(lock);
    }
}

void HistorySink::prune_writing(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::exception_ptr failure;
    try {
        prune();
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    if (failure) failure_ = failure;
    pruned_ = true;
    writing_ = false;
    lock.unlock();
    written_cv_.notify_all();
    if (failure) std::rethrow_exception(failure);
}

HistorySink::UnitState& HistorySink::settled(std::unique_lock<std::mutex>& lock,
                                             const UnitInfo* unit) {
    UnitState& state = units_[unit];
    state.unit = unit;
    while (state.queued != 0) {
        if (failure_) std::rethrow_exception(failure_);
        if (free_to_write()) {
            write_queued(lock);
            lock.lock();
        } else {
            written_cv_.wait(lock);
        }
    }
    return state;
}

void HistorySink::round_kept(const Stamp& t) {
    if (t.unit == nullptr) return;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto it = units_.find(t.unit);
    if (it == units_.end()) return;
    const std::uint64_t ticket = it->second.queued;
    // A failure first: a batch that failed leaves its rounds unqueued, not
    // written.
    for (;;) {
        if (failure_) std::rethrow_exception(failure_);
        if (ticket == 0 || written_ >= ticket) return;
        // Not written, and no other thread writes: it is in the queue.
        if (free_to_write()) return write_queued(lock);
        written_cv_.wait(lock);
    }
}

void HistorySink::begin() {
    if (in_transaction_) return;
    begin_.execute();
    in_transaction_ = true;
}

void HistorySink::commit() {
    if (!in_transaction_) return;
    in_transaction_ = false;
    commit_.execute();
}

void HistorySink::record(const Stamp& t, const RecordEvent& e) {
    if (t.unit == nullptr) return;
    std::unique_lock<std::mutex> lock(mutex_);
    UnitState& state = settled(lock, t.unit);
    if (state.kept == state.records.size()) state.records.emplace_back();
    UnitState::Kept& k = state.records[state.kept++];
    k.call = e.call;
    k.bytes.assign(e.data, e.data + e.size);
}

std::uint32_t HistorySink::last_alarms(const UnitInfo& unit) {
    // The unit's rounds from the newest back, through the index by unit:
    // the first with a record ends it, and a unit the file has not seen is
    // a look-up.
    const std::string record = db_.last_record_sql(true);
    HistoryStatement s =
        db_.prepare(("SELECT " + record +
                     " FROM rounds r WHERE r.address = ? AND r.name = ? AND "
                     "r.outcome = '" +
                     round_outcome_row(RoundEvent::Published).history + "' AND " + record +
                     " IS NOT NULL ORDER BY r.time_ms DESC, r.id DESC LIMIT 1")
                        .c_str());
    s.bind(1, std::int64_t{unit.address}).bind(2, unit.name);
    if (s.step()) {
        const std::vector<unsigned char> record = s.blob(0);
        if (record.size() == glacio::kRecordSize) return alarms_of(record.data());
    }
    return 0;
}

void HistorySink::round(const Stamp& t, const RoundEvent& e) {
    if (t.unit == nullptr) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    UnitState& state = settled(lock, t.unit);
    state.wall = t.wall;
    state.round = e;
    state.queued = ++queued_;
    queue_.push_back(&state);
}

void HistorySink::write_round(UnitState& state) {
    const UnitInfo* unit = state.unit;
    const RoundEvent& e = state.round;
    const bool published = e.outcome == RoundEvent::Published;
    // Read before this round's record is in the file.
    if (published && !state.alarms) state.alarms = last_alarms(*unit);
    // The texts are bound where they are, not copied: each outlives its
    // statement's run.
    char time_text[IsoTimeWriter::kRoom];
    const std::string_view time(
        time_text, static_cast<std::size_t>(clock_.write(state.wall, time_text) - time_text));
    const std::string_view none;
    // The round's last record of each call goes in its row where the
    // layout has it there, and only those before are rows of their own.
    std::size_t last_of[2] = {state.kept, state.kept};  // published, stored
    if (db_.records_in_round_row()) {
        for (std::size_t i = 0; i < state.kept; ++i)
            last_of[state.records[i].call == RecordEvent::Published ? 0 : 1] = i;
        for (int k = 0; k < 2; ++k) {
            if (last_of[k] == state.kept) {
                insert_round_.bind_null(12 + k);
                continue;
            }
            const std::vector<unsigned char>& bytes = state.records[last_of[k]].bytes;
            insert_round_.bind_static(12 + k, bytes.data(), bytes.size());
        }
    }
    insert_round_.bind(1, run_)
        .bind_static(2, time)
        .bind(3, epoch_ms(state.wall))
        .bind(4, std::int64_t{unit->address})
        .bind_static(5, unit->name)
        .bind_static(6, unit->port)
        .bind(7, std::int64_t{e.number})
        .bind_static(8, round_outcome_row(e.outcome).history)
        .bind(9, std::int64_t{e.ms})
        .bind_static(10, published ? none : std::string_view(e.request))
        .bind_static(11, published ? none : std::string_view(e.why))
        .run();
    const std::int64_t round = db_.last_insert_id();

    for (std::size_t i = 0; i < state.kept; ++i) {
        if (i == last_of[0] || i == last_of[1]) continue;
        insert_record_.bind(1, round)
            .bind(2, static_cast<std::int64_t>(i + 1))
            .bind_static(3, record_call_row(state.records[i].call).history)
            .bind_static(4, state.records[i].bytes.data(), state.records[i].bytes.size())
            .run();
    }
    state.kept = 0;

    if (published) {
        const std::uint32_t now = alarms_of(e.record.data());
        const std::uint32_t changed = now ^ *state.alarms;
        for (std::size_t i = 0; i < glacio::kAlarmCount; ++i) {
            const std::uint32_t bit = std::uint32_t{1} << i;
            if ((changed & bit) == 0) continue;
            const glacio::AlarmRow& row = glacio::kAlarmTable[i];
            insert_change_.bind(1, round)
                .bind_static(2, row.key)
                .bind_static(3, row.alarm_id)
                .bind(4, std::int64_t{row.level})
                .bind_static(5, row.name)
                .bind_static(6, alarm_change_word((now & bit) != 0))
                .run();
        }
        state.alarms = now;
    }
}

void HistorySink::unit_event(const Stamp& t, const std::string& kind, const std::string& detail,
                             const std::string& port) {
    HistoryStatement& s = insert_unit_event_;
    s.bind(1, run_).bind(2, iso_time(t.wall)).bind(3, epoch_ms(t.wall));
    if (t.unit != nullptr)
        s.bind(4, std::int64_t{t.unit->address}).bind(5, t.unit->name).bind(6, t.unit->port);
    else
        s.bind_null(4).bind(5, std::string()).bind(6, port);
    s.bind(7, kind).bind(8, detail).run();
}

void HistorySink::line(const Stamp& t, const LineEvent& e) {
    if (e.kind == LineEvent::Opened) return;
    write_now([&] {
        unit_event(t, line_event_row(e.kind).history,
                   e.kind == LineEvent::Lost ? e.error : "attempt " + std::to_string(e.attempt),
                   e.port);
    });
}

void HistorySink::unit(const Stamp& t, const UnitEvent& e) {
    write_now([&] {
        unit_event(t, unit_event_row(e.kind).history,
                   std::to_string(e.failed_rounds) + " failed rounds in a row", {});
    });
}

void HistorySink::control(const Stamp& t, const ControlEvent& e) {
    if (t.unit == nullptr || e.request == nullptr) return;
    write_now([&] {
        HistoryStatement& s = insert_control_;
        s.bind(1, run_)
            .bind(2, iso_time(t.wall))
            .bind(3, epoch_ms(t.wall))
            .bind(4, std::int64_t{t.unit->address})
            .bind(5, t.unit->name)
            .bind(6, t.unit->port)
            .bind(7, std::int64_t{e.request->code})
            .bind(8, std::int64_t{e.request->value})
            .bind(9, e.request->text)
            .bind(10, std::int64_t{e.sent})
            .bind(11, std::int64_t{e.answered});
        if (e.have_status)
            s.bind(12, std::int64_t{e.status});
        else
            s.bind_null(12);
        s.bind(13, std::string(control_result_row(control_result(e)).history))
            .bind(14, e.why)
            .bind(15, std::int64_t{e.ms})
            .run();
    });
}

void HistorySink::retain(std::int64_t ms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    retain_ms_ = ms;
    retaining_ = true;
}

void HistorySink::prune() {
    if (!retain_ms_ || in_transaction_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_prune_) return;
    const std::int64_t before = epoch_ms(std::chrono::system_clock::now()) - *retain_ms_;
    // Once the backlog is gone, a look every second keeps up: a round
    // at most a second older than the limit stays in the file meanwhile.
    if (!prune_step(db_, before, kPruneRows).any()) next_prune_ = now + std::chrono::seconds(1);
}

void HistorySink::round_end() {
    // The rounds written prune as they go (write_queued): a step here only
    // when none did since the last end (the lines are down), and never
    // waited for under the lock of the sinks.
    if (!retaining_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::exchange(pruned_, false) || !free_to_write() || failure_ || !retain_ms_) return;
    writing_ = true;
    prune_writing(lock);
}

}  // namespace tool
