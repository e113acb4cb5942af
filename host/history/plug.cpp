// run --history: every round kept in an SQLite file.
#include "host/history/plug.h"

#include "host/common/round_outcome.h"
#include "host/history/reader.h"
#include "host/history/sink.h"

#include <chrono>
#include <cstdint>

namespace tool {

namespace {

class HistoryPlug : public SinkPlug, public KeptRounds {
public:
    bool wanted(const RunOptions& o) const override { return !o.history.empty(); }

    // Opened before any line is, so that a file that cannot be used stops
    // the run before it polls. Throws HistoryError, a UserError.
    void prepare(RunContext& run) override {
        const RunOptions& o = run.options();
        sink_ = std::make_unique<HistorySink>(o.history, "glacio-host " + run.version(), o.plugin);
        if (o.history_retain_ms != 0) sink_->retain(o.history_retain_ms);
    }

    void make(RunContext& run) override { run.add_guarded(*sink_); }

    // The published rounds of `units` (matched by port, address and name)
    // of the last `seconds`, read through the history's reader.
    void published_since(const RunOptions& o, const std::vector<RunUnit>& units, double seconds,
                         const RunContext::Kept& each) const override {
        HistoryDb db(o.history, HistoryDb::Read);
        HistoryFilter since;
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        since.since_ms = static_cast<std::int64_t>((now - seconds) * 1000);
        read_rounds(db, since, [&](const HistoryRound& r) {
            if (r.outcome != round_outcome_row(RoundEvent::Published).history ||
                r.published.size() != glacio::kRecordSize)
                return true;
            for (const RunUnit& u : units)
                if (u.info->port == r.port && u.info->address == r.address &&
                    u.info->name == r.name)
                    each(*u.info, static_cast<double>(r.time_ms) / 1000, r.published.data());
            return true;
        });
    }

    // Read through a connection of its own, so that any thread may.
    void published_after(const RunOptions& o, const KeptUnit& unit, std::int64_t after_ms,
                         std::size_t most, const KeptEach& each) const override {
        if (most == 0) return;
        HistoryDb db(o.history, HistoryDb::Read);
        HistoryFilter after;
        after.since_ms = after_ms + 1;
        std::size_t handed = 0;
        read_rounds(db, after, [&](const HistoryRound& r) {
            if (r.outcome != round_outcome_row(RoundEvent::Published).history ||
                r.published.size() != glacio::kRecordSize || r.address != unit.address ||
                r.name != unit.name)
                return true;
            return each(r.time_ms, r.round, r.published.data()) && ++handed < most;
        });
    }

private:
    std::unique_ptr<HistorySink> sink_;
};

}  // namespace

std::unique_ptr<SinkPlug> history_plug() { return std::make_unique<HistoryPlug>(); }

}  // namespace tool
