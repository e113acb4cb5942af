// glacio-host run --history FILE.db: what every unit did, kept in a history
// database (history_db.h) as the run goes: each round with its outcome and
// the records the plugin published (SendSP) and stored (SaveDeviceHistory),
// the alarms that became active or cleared from one published record to the
// next, control commands with their results, and the units' stale periods and
// the lines' losses.
//
// A round handed over (round()) is queued, and written by round_kept(),
// which Sinks calls outside its lock: the rounds the lines queued meanwhile
// are written and committed together by the first to ask, the others wait
// for that commit. So a sink added before the printing sinks has every round
// in the file before its line is printed (and, guarded, once it failed no
// round is printed: keeps_rounds()). A unit's stale period, a control
// command and a line's loss or reopening are committed at once, with the
// rounds queued before them.
#pragma once

#include "host/events/events.h"
#include "host/history/db.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tool {

class HistorySink : public Sink {
public:
    // Opens or creates the file and enters this run into it. `tool`: the
    // program and its version; `plugin`: the plugin's path.
    HistorySink(const std::string& path, const std::string& tool, const std::string& plugin);
    ~HistorySink() override;

    // Kept for the unit's next round event.
    void record(const Stamp& t, const RecordEvent& e) override;
    void line(const Stamp& t, const LineEvent& e) override;
    // Queued; in the file once round_kept() for its unit returned, or at
    // the latest when the sink is destroyed.
    void round(const Stamp& t, const RoundEvent& e) override;
    void round_kept(const Stamp& t) override;
    void unit(const Stamp& t, const UnitEvent& e) override;
    void control(const Stamp& t, const ControlEvent& e) override;
    void round_end() override;
    bool keeps_rounds() const override { return true; }
    bool takes_frames() const override { return false; }
    bool takes_raw() const override { return false; }

    std::int64_t run_id() const { return run_; }

    // run --history-retain: from now on, rounds, control commands and unit
    // events older than `ms` are deleted as the run goes, a small batch
    // after the rounds written or at the end of a round's events
    // (prune_step in db.h).
    void retain(std::int64_t ms);

    // The most rows of each table one pruning step deletes: few enough that
    // the write lock is held about as long as for a round.
    static constexpr int kPruneRows = 100;
    // The size of the file's log that has its pages copied into the file:
    // sixteen times SQLite's own (1,000 pages of 1 KiB), since each copy
    // ends with the rounds held for two syncs of the disk. The log is
    // bounded by this and what is written while the copy goes.
    static constexpr std::int64_t kCheckpointBytes = std::int64_t{16} << 20;

private:
    // What is known of a unit between its rounds.
    struct UnitState {
        const UnitInfo* unit = nullptr;
        // Its records since its last round: the first `kept` of `records`,
        // whose buffers are kept for the next round's.
        struct Kept {
            RecordEvent::Call call;
            std::vector<unsigned char> bytes;
        };
        std::vector<Kept> records;
        std::size_t kept = 0;
        // The alarms active in its last published record: from this run,
        // else from the file's last record of the unit; none at first.
        // Bit i for row i of the alarm table.
        std::optional<std::uint32_t> alarms;
        // Its round queued and not written yet: its place in the queue's
        // order (0: none), when it ended, and the round.
        std::uint64_t queued = 0;
        std::chrono::system_clock::time_point wall;
        RoundEvent round;
    };

    // With `lock` held: the state of `unit`, its last round written first
    // if it is still queued (a caller that asked for no round_kept()).
    UnitState& settled(std::unique_lock<std::mutex>& lock, const UnitInfo* unit);
    // With `lock` held, once no other thread writes: every round queued,
    // then `also` (the rows of another event), in one transaction; returns
    // with `lock` let go. Throws what failed, which fails the sink.
    void write_queued(std::unique_lock<std::mutex>& lock, const std::function<void()>& also = {});
    // Once no other thread writes: the rounds queued and `rows` committed
    // at once.
    void write_now(const std::function<void()>& rows);
    // With `lock` held and writing_ set by this thread: a pruning step, then
    // writing_ cleared; returns with `lock` let go. Throws what failed,
    // which fails the sink.
    void prune_writing(std::unique_lock<std::mutex>& lock);
    // With `lock` held: whether a thread may write now, and a wait until it
    // may.
    bool free_to_write() const { return !writing_ && !checkpoint_turn_; }
    void wait_turn(std::unique_lock<std::mutex>& lock);
    // The thread that copies the log's pages into the file.
    void checkpoints();
    void write_round(UnitState& state);
    void begin();
    void commit();
    void prune();
    std::uint32_t last_alarms(const UnitInfo& unit);
    void unit_event(const Stamp& t, const std::string& kind, const std::string& detail,
                    const std::string& port);

    std::mutex mutex_;
    // Under mutex_: the rounds queued, in the order handed over; how many
    // were, and how many of those are committed; whether a thread writes
    // (the connection and the states of the rounds it took are its own
    // then); what failed, after which nothing is written.
    std::vector<UnitState*> queue_;
    std::uint64_t queued_ = 0, written_ = 0;
    bool writing_ = false;
    std::exception_ptr failure_;
    std::condition_variable written_cv_;
    // Under mutex_: the log is long enough to be copied; its last pages are
    // being copied, and nothing is written meanwhile; the sink is going.
    bool checkpoint_asked_ = false, checkpoint_turn_ = false, closing_ = false;
    int log_pages_ = 0;  // in the log after the last commit
    std::condition_variable checkpoint_cv_;
    std::map<const UnitInfo*, UnitState> units_;
    std::optional<std::int64_t> retain_ms_;
    bool pruned_ = false;                 // a step was taken since the last round's end
    std::atomic<bool> retaining_{false};  // retain_ms_ is set

    // The writing thread's own.
    std::vector<UnitState*> batch_;
    HistoryDb db_;
    // Prepared once, when the file is opened: preparing is most of what a
    // round's rows would cost. Declared after db_, so finalized before it
    // closes.
    HistoryStatement begin_, commit_;
    HistoryStatement insert_round_, insert_record_, insert_change_, insert_unit_event_,
        insert_control_;
    IsoTimeWriter clock_;  // a round's time, written without allocating
    std::int64_t run_ = 0;
    bool in_transaction_ = false;
    // When a step found nothing to delete, the next waits until then.
    std::chrono::steady_clock::time_point next_prune_{};

    // The checkpoints' own, so that a round's commit never waits for one.
    HistoryDb checkpoint_db_;
    int checkpoint_pages_ = 0;  // kCheckpointBytes in the file's pages
    std::thread checkpointer_;
};

}  // namespace tool
