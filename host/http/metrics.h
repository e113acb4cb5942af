// What glacio-host run shows over HTTP: a sink that keeps the state of every
// unit and line from the event stream and, at the end of each round,
// publishes what the round changed. The poll loop copies only the unit and
// line a round changed; a scrape builds its snapshot from what was last
// published, so no client can hold up a line for longer than that copy.
//
// The snapshot is rendered three ways: the Prometheus text exposition format
// (or OpenMetrics, when the scraper asks for it), the JSON of /api/status,
// and the reading history behind the status page's charts.
#pragma once

#include "glacio8000/record.h"
#include "host/events/events.h"
#include "host/events/sink_plug.h"
#include "host/options/options.h"
#include "host/options/shown_reading.h"
#include "host/record/reader.h"
#include "host/series/buckets.h"

#include <json/value.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tool {

// What the run is, for the info metric.
struct RunInfo {
    RunInfo() = default;
    RunInfo(std::string version_, std::string plugin_, std::string plugin_version_,
            std::string site_ = {}, std::string host_ = {}, FieldLabels fields_ = {})
        : version(std::move(version_)), plugin(std::move(plugin_)),
          plugin_version(std::move(plugin_version_)), site(std::move(site_)),
          host(std::move(host_)), fields(std::move(fields_)) {}
    std::string version;         // the tool's
    std::string plugin;          // the plugin's path
    std::string plugin_version;  // "" when the plugin was not built with this tool
    std::string site;            // "" when not named
    std::string host;            // the machine's name
    FieldLabels fields;          // the readings' names and units; empty for none
    // Whether the last reload took the configuration, and when one last did
    // (the run's start before any), seconds since the epoch.
    bool reload_successful = true;
    double reload_success_time = 0;
};

// One unit polled, as the sink is told about it before the run starts.
struct WatchedUnit {
    const UnitInfo* unit = nullptr;
    int baud = 0;
};

// The readings of a record, by the driver's layout table: every float, byte
// and status bit field, each element with its index. The data id and the
// time stamp are not readings. A float is as `shown` shows it, with the
// site's name and unit.
struct Reading {
    const char* field;
    unsigned index;
    double value;
    bool whole;  // a byte or a bit, not a float
    std::string_view name, unit;  // a float's; "" for none
};
std::vector<Reading> readings_of(const unsigned char* record,
                                 const ShownReadings& shown = ShownReadings());

struct UnitSnapshot {
    std::string label;  // UnitInfo::label()
    std::string name;
    std::string port;
    int address = 0;
    int baud = 0;
    bool line_up = true;
    bool stale = false;
    bool published_once = false;
    // 1 while rounds publish: 0 while stale, with the line lost, or before
    // the first published round.
    bool up() const { return line_up && published_once && !stale; }
    // How the last kRecentRounds rounds ended (Published or not), the
    // newest last.
    static constexpr std::size_t kRecentRounds = 20;
    std::deque<bool> recent;
    std::size_t recent_failed() const {
        return static_cast<std::size_t>(std::count(recent.begin(), recent.end(), false));
    }
    // Up, but more than a fifth of the recent rounds (of at least five)
    // failed.
    bool failing_often() const {
        return up() && recent.size() >= 5 && recent_failed() * 5 > recent.size();
    }
    // "up", "warning", "line lost", "stale" or "waiting": the cause before
    // the symptom, so a unit whose line is lost is "line lost" though it
    // went stale with it.
    const char* state() const;
    std::array<unsigned char, glacio::kRecordSize> record{};  // the last published
    double last_published = 0;  // seconds since the epoch; 0 before the first
    std::uint64_t rounds[kRoundOutcomeCount] = {};     // by RoundEvent::Outcome
    std::uint64_t requests[kRequestResultCount] = {};  // by RequestResult
    std::uint64_t controls_carried_out = 0;
    std::uint64_t controls_failed = 0;
    struct LastControl {
        bool any = false;
        int code = 0;
        int value = 0;
        bool with_value = false;
        bool sent = false;
        bool answered = false;
        bool have_status = false;
        std::int32_t status = 0;
        std::string why;
        double time = 0;
    } last_control;
};

// The control commands counted by whether the unit carried them out: the
// `outcome` label of glacio_controls and the status JSON's `controls` member.
struct ControlCount {
    const char* name;
    std::uint64_t UnitSnapshot::*count;
};
inline constexpr ControlCount kControlCounts[] = {
    {"carried_out", &UnitSnapshot::controls_carried_out},
    {"not_carried_out", &UnitSnapshot::controls_failed},
};

struct LineSnapshot {
    std::string port;
    bool up = true;
    // While lost: why (the system's text) and since when, in seconds since
    // the epoch.
    std::string error;
    double lost_since = 0;
    std::uint64_t losses = 0;
    std::uint64_t late = 0;
    std::uint64_t refused[kRefusedReasonCount] = {};  // by RefusedReason
};

struct Snapshot {
    RunInfo info;
    double time = 0;  // when it was published, seconds since the epoch
    std::vector<UnitSnapshot> units;
    std::vector<LineSnapshot> lines;
};

// A point of a unit's chart: the float readings at a time, NaN where the
// reading was no number.
struct HistoryPoint {
    double time = 0;
    std::vector<float> values;  // in the order of history_series()
};

// The chart series: "analog_42[0]", ... (the record's float readings).
std::vector<std::string> history_series();

// A unit's readings of the last hour for its charts, in buckets of time: a
// chart of an hour is some 550 pixel columns wide, and a line through the
// lowest and highest point of each bucket draws there what a line through
// every round draws.
class ChartHistory {
public:
    static constexpr double kBucketSeconds = 15;
    static constexpr double kSeconds = 3600;

    // A published round's readings; `time` in seconds since the epoch. One
    // before the last taken is dropped, as are buckets an hour older than
    // the last.
    void add(double time, const Readings& readings);
    // One point per bucket where each reading held one value throughout,
    // else two, at the bucket's first and last round: each reading's
    // lowest and highest, the earlier of the two first.
    std::vector<HistoryPoint> points() const;
    bool empty() const { return buckets_.empty(); }

private:
    struct Bucket {
        std::int64_t index = 0;
        double first = 0, last = 0;  // the times of its first and last round
        std::array<SeriesBucket, kReadingCount> readings;
    };
    BucketClock clock_{0, kBucketSeconds};
    std::deque<Bucket> buckets_;
};

class MetricsSink : public Sink {
public:
    // The charts' history: an hour, in buckets (ChartHistory).
    static constexpr double kHistorySeconds = ChartHistory::kSeconds;

    MetricsSink(RunInfo info, const std::vector<WatchedUnit>& units);

    // The units polled from now on (after a reload), while no line is
    // polled, each line to be polled by a new thread: a unit still polled
    // keeps its counts and history, a line still polled its counts; then a
    // snapshot is published.
    void set_units(const std::vector<WatchedUnit>& units);
    // Where the other sinks' figures are found at each scrape.
    void set_figures(std::function<std::vector<const FigureSource*>()> sources) {
        sources_ = std::move(sources);
    }
    // Their figures and overview lines now; from any thread.
    std::vector<Figure> figures() const;
    std::vector<std::string> overviews() const;
    // The site's name from now on (a reload), while no line is polled; the
    // next snapshot carries it.
    void set_site(const std::string& site) {
        const std::lock_guard<std::mutex> lock(snapshot_mutex_);
        info_.site = site;
        snapshot_.reset();
    }
    // How the last reload went, as RunInfo says; the next snapshot carries it.
    void set_reload(bool successful, double success_time) {
        const std::lock_guard<std::mutex> lock(snapshot_mutex_);
        info_.reload_successful = successful;
        info_.reload_success_time = success_time;
        snapshot_.reset();
    }

    void line(const Stamp&, const LineEvent&) override;
    void frame(const Stamp&, const FrameEvent&) override;
    bool takes_raw() const override { return false; }
    void request(const Stamp&, const RequestEvent&) override;
    void late(const Stamp&, const LateEvent&) override;
    void round(const Stamp&, const RoundEvent&) override;
    void unit(const Stamp&, const UnitEvent&) override;
    void control(const Stamp&, const ControlEvent&) override;
    // Copies the units and lines the round changed to what scrapes read.
    void round_end() override;

    // A published record of `unit` from before the run (the caller reads
    // it from a history database), for the charts; `time` in seconds since
    // the epoch. Older than the history keeps, or before the unit's last
    // point, it is dropped.
    void add_history(const UnitInfo* unit, double time, const unsigned char* record);

    // The state at the last round's end; never null. Built by the first
    // call after a round ended, kept for the calls until the next.
    std::shared_ptr<const Snapshot> snapshot() const;
    // Each unit's chart points (ChartHistory::points()), in the order of
    // the snapshot's units.
    std::vector<std::vector<HistoryPoint>> history() const;

private:
    struct LineState;
    // The unit's state, marked changed for the round's end; null for a unit
    // not polled.
    UnitSnapshot* state_of(const UnitInfo* unit);
    LineState* line_of(const std::string& port);
    // The line polled by the calling thread, marked changed: events of a
    // whole line carry no unit, and each line is polled by a thread of its
    // own.
    LineState* this_threads_line();
    void learn_thread(const UnitInfo* unit);

    struct LineState {
        LineSnapshot shown;
        bool changed = false;
    };
    struct Counted {
        std::uint64_t late = 0;
        std::uint64_t refused[kRefusedReasonCount] = {};
    };

    RunInfo info_;  // under snapshot_mutex_ once the run polls
    std::function<std::vector<const FigureSource*>()> sources_;
    std::unordered_map<const UnitInfo*, std::size_t> index_;  // into units_
    std::vector<UnitSnapshot> units_;
    std::vector<const UnitInfo*> keys_;  // units_[i] is keys_[i]'s
    // Each unit changed since the last round's end, once.
    std::vector<std::size_t> changed_;
    std::vector<bool> is_changed_;
    std::vector<LineState> lines_;
    std::map<std::thread::id, std::size_t> thread_line_;  // into lines_
    // Counted on a thread before it was known which line it polls.
    std::map<std::thread::id, Counted> unplaced_;

    // What the rounds ended so far published, and the snapshot last built
    // from it.
    mutable std::mutex snapshot_mutex_;
    std::vector<UnitSnapshot> published_units_;
    std::vector<LineSnapshot> published_lines_;
    double published_time_ = 0;
    std::uint64_t published_count_ = 0;
    mutable std::shared_ptr<const Snapshot> snapshot_;
    mutable std::uint64_t snapshot_count_ = 0;

    mutable std::mutex history_mutex_;
    std::vector<ChartHistory> history_;
};

// The Prometheus text exposition format (version 0.0.4), or OpenMetrics 1.0;
// the process metrics (process_stats.h) are read as it is written.
std::string metrics_text(const Snapshot& s, bool openmetrics,
                         const std::vector<Figure>& figures = {});
// What the scraper's Accept header asks for: true for OpenMetrics.
bool wants_openmetrics(const std::string& accept);

// The record's float readings in the order of history_series(), each
// {"key", "field", "index", "name", "unit"}: what the status page names
// them by, in /api/status and /api/history.
Json::Value reading_list(const ShownReadings& shown);

// `overviews`: the other sinks' lines for the overview (FigureSource).
Json::Value status_json(const Snapshot& s, const std::vector<std::string>& overviews = {});
// The body of /api/history, written straight as text: the series, the
// readings by their keys with the site's names and units (reading_list()),
// the site's fields when it named any, and each unit's points with its
// readings as shown, every number as the JSON writer (json_text) writes it.
std::string history_text(const Snapshot& s, const std::vector<std::vector<HistoryPoint>>& h);

}  // namespace tool
