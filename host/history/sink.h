// glacio-host run --history FILE.db: what every unit did, kept in a history
// database (history_db.h) as the run goes: each round with its outcome and
// the records the plugin published (SendSP) and stored (SaveDeviceHistory),
// the alarms that became active or cleared from one published record to the
// next, control commands with their results, and the units' stale periods and
// the lines' losses.
//
// A round's rows are committed at its round event, so a sink added before
// the printing sinks has every round in the file before its line is printed
// (and, guarded, once it failed no round is printed: keeps_rounds());
// what follows in the same round (control commands, state changes) is
// committed at round_end(), a line's loss or reopening at once.
#pragma once

#include "host/history/db.h"
#include "host/events/events.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    void round(const Stamp& t, const RoundEvent& e) override;
    void unit(const Stamp& t, const UnitEvent& e) override;
    void control(const Stamp& t, const ControlEvent& e) override;
    void round_end() override;
    bool keeps_rounds() const override { return true; }

    std::int64_t run_id() const { return run_; }

    // run --history-retain: from now on, rounds, control commands and unit
    // events older than `ms` are deleted as the run goes, a small batch at
    // the end of a round's events (prune_step in db.h).
    void retain(std::int64_t ms);

    // The most rows of each table one pruning step deletes: few enough that
    // the write lock is held about as long as for a round.
    static constexpr int kPruneRows = 100;

private:
    // What is known of a unit between its rounds.
    struct UnitState {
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
    };

    void begin();
    void commit();
    void prune();
    std::uint32_t last_alarms(const UnitInfo& unit);
    void unit_event(const Stamp& t, const std::string& kind, const std::string& detail,
                    const std::string& port);

    std::mutex mutex_;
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
    std::map<const UnitInfo*, UnitState> units_;
    std::optional<std::int64_t> retain_ms_;
    // When a step found nothing to delete, the next waits until then.
    std::chrono::steady_clock::time_point next_prune_{};
};

}  // namespace tool
