// glacio-host plot (FILE.db | CAPTURE) -o FILE.svg: what a unit did over a
// time, drawn from a history database (run --history) or a wire capture
// (run --capture).
#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/capture/reader.h"
#include "host/commands/commands.h"
#include "host/common/json_writer.h"
#include "host/common/text.h"
#include "host/common/user_error.h"
#include "host/events/events.h"
#include "host/history/filter.h"
#include "host/history/reader.h"
#include "host/history/series_reader.h"
#include "host/history/time.h"
#include "host/input/run_files.h"
#include "host/options/config.h"
#include "host/options/shown_reading.h"
#include "host/plot/svg.h"
#include "host/record/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tool {

namespace {

constexpr const char* kProgram = "glacio-host plot";
// More rounds than a plot can show apart (a fortnight at one a second is a
// million): the range must be narrowed.
constexpr std::size_t kMaxPlotRounds = 200000;

class PlotError : public UserError {
public:
    using UserError::UserError;
};

struct PlotArgs {
    std::string input, output, since, until, unit, address, fields;
};

// The site's names and units of the readings (--fields), read when first
// asked for: after the input's own errors.
using FieldsOf = std::function<const FieldLabels&()>;

// The site's names and units into `d`.
void label_frame(PlotData& d, const ShownReadings& shown) {
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        const ShownReading r = shown.label(i);
        d.names[i] = r.name;
        d.units[i] = r.unit;
    }
}

// The readings the site scales (its fields), found once for many rounds:
// the others are shown as the record holds them.
class ShownRounds {
public:
    explicit ShownRounds(const ShownReadings& shown) : shown_(shown) {
        for (std::size_t i = 0; i < kReadingCount; ++i) scaled_[i] = shown.label(i).scaled;
    }
    // The round's readings as shown.
    void show(PlotRound& r) const {
        for (std::size_t i = 0; i < kReadingCount; ++i)
            if (scaled_[i])
                r.readings[i] = static_cast<float>(shown_.reading(i, r.readings[i]).value);
    }

private:
    const ShownReadings& shown_;
    std::array<bool, kReadingCount> scaled_{};
};

// The site's names and units into `d`, each reading as shown.
void label_readings(PlotData& d, const FieldLabels& fields) {
    const ShownReadings shown(fields);
    label_frame(d, shown);
    const ShownRounds rounds(shown);
    for (PlotRound& r : d.rounds) rounds.show(r);
}

// The rounds drawn at once (plot_svg()), when they are no more than the
// plot's pixel columns.
std::string draw_whole(PlotData& d, const PlotData& frame, const FieldsOf& fields) {
    d.has_since = frame.has_since;
    d.has_until = frame.has_until;
    d.since_ms = frame.since_ms;
    d.until_ms = frame.until_ms;
    label_readings(d, fields());
    return plot_svg(d);
}

std::string too_many(const std::string& path) {
    return path + ": more than " + std::to_string(kMaxPlotRounds) +
           " rounds in the range; narrow it with --since and --until";
}

// `r` as the round at `time_ms` with this record (kRecordSize bytes; null
// for a round that published none); the room of its alarms kept.
void set_round(PlotRound& r, std::int64_t time_ms, const unsigned char* record) {
    r.time_ms = time_ms;
    r.published = record != nullptr;
    if (record == nullptr) return;
    const RecordReader reader(record);
    r.readings = reader.readings();
    reader.alarm_states(r.alarms);
}

PlotRound round_of(std::int64_t time_ms, const std::vector<unsigned char>& record) {
    PlotRound r;
    set_round(r, time_ms, record.size() == glacio::kRecordSize ? record.data() : nullptr);
    return r;
}

// A stale period or a line loss as the history reports it: from its event
// to the event that reports its end, or to `end` when none does.
struct ReportedPeriod {
    PlotPeriod::Kind kind;
    std::int64_t from_ms, end_ms;
};

std::vector<ReportedPeriod> reported_periods(HistoryDb& db, const HistoryFilter& filter,
                                             std::int64_t end) {
    HistoryFilter all = filter;
    all.since_ms.reset();
    all.until_ms.reset();
    std::vector<HistoryUnitEvent> events;
    read_unit_events(db, all, [&](const HistoryUnitEvent& e) {
        events.push_back(e);
        return events.size() < kMaxPlotRounds;
    });
    std::vector<ReportedPeriod> periods;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const HistoryUnitEvent& e = events[i];
        const bool stale = e.kind == unit_event_row(UnitEvent::Stale).history;
        if (!stale && e.kind != line_event_row(LineEvent::Lost).history) continue;
        std::int64_t to = end;
        for (std::size_t j = i + 1; j < events.size(); ++j)
            if (events[j].kind == (stale ? unit_event_row(UnitEvent::Reestablished).history
                                         : line_event_row(LineEvent::Reopened).history) &&
                (stale ? events[j].address == e.address : events[j].port == e.port)) {
                to = events[j].time_ms;
                break;
            }
        periods.push_back({stale ? PlotPeriod::Stale : PlotPeriod::LineLost, e.time_ms, to});
    }
    return periods;
}

// Whether a period from `from` to `to` is one to draw within the filter's range.
bool drawn(const HistoryFilter& filter, std::int64_t from, std::int64_t to) {
    return to > from && (!filter.since_ms || to >= *filter.since_ms) &&
           (!filter.until_ms || from <= *filter.until_ms);
}

// A stale period or a line loss lasts until its end is reported, or the unit
// published again (a later run), or the plot ends.
void add_periods(HistoryDb& db, const HistoryFilter& filter, PlotData& d, std::int64_t end) {
    for (const ReportedPeriod& p : reported_periods(db, filter, end)) {
        std::int64_t to = p.end_ms;
        for (const PlotRound& r : d.rounds)
            if (r.published && r.time_ms > p.from_ms) {
                to = std::min(to, r.time_ms);
                break;
            }
        if (drawn(filter, p.from_ms, to)) d.periods.push_back({p.kind, p.from_ms, to});
    }
}

// Many rounds of a history database, a column at a time, their span
// known (from their times, for the axis and the usual interval): the
// rounds in time order with their records, each also handed to `places`.
// A stale period or a line loss ends as add_periods() ends it; it is known
// to cover an abandoned round once the round is read.
std::string draw_history_columns(HistoryDb& db, const HistoryFilter& filter, PlotData frame,
                                 const PlotSpan& span, const FieldsOf& fields, UnitPlaces& places) {
    const ShownReadings shown(fields());
    const ShownRounds shown_rounds(shown);
    label_frame(frame, shown);
    PlotColumns columns(frame, span);

    using Start = ReportedPeriod;
    std::vector<Start> starts = reported_periods(db, filter, filter.until_ms.value_or(span.last_ms));
    std::stable_sort(starts.begin(), starts.end(),
                     [](const Start& a, const Start& b) { return a.from_ms < b.from_ms; });
    const auto period = [&](const Start& s, std::int64_t to) {
        if (drawn(filter, s.from_ms, to)) columns.add(PlotPeriod{s.kind, s.from_ms, to});
    };
    // The periods begun by the rounds read so far that no published round
    // has ended yet.
    std::vector<Start> open;
    std::size_t next = 0;
    PlotRound r;
    read_round_records(db, filter, [&](const SeriesRound& row) {
        places.add(row.id, row.address, row.port, row.time_ms);
        const std::int64_t t = row.time_ms;
        while (next < starts.size() && starts[next].from_ms <= t) open.push_back(starts[next++]);
        set_round(r, t, row.published);
        shown_rounds.show(r);
        // A published round ends those begun before it; an abandoned one is
        // inside those whose end is not yet reported.
        const auto ends = [&](const Start& s) {
            const bool over = r.published ? s.from_ms < t : s.end_ms < t;
            if (over) period(s, std::min(s.end_ms, t));
            return over;
        };
        open.erase(std::remove_if(open.begin(), open.end(), ends), open.end());
        columns.add(r, !r.published && !open.empty());
    });
    for (const Start& s : open) period(s, s.end_ms);
    for (; next < starts.size(); ++next) period(starts[next], starts[next].end_ms);
    return columns.svg();
}

std::string from_history(const std::string& path, const HistoryFilter& filter, const PlotData& frame,
                         const FieldsOf& fields) {
    HistoryDb db(path, HistoryDb::Read);
    const std::vector<std::string> units = history_units(db, filter);
    if (units.empty())
        throw PlotError(path + ": no rounds to plot" +
                        (filter.since_ms || filter.until_ms || filter.unit
                             ? std::string(" in the range and unit given")
                             : std::string()));
    if (units.size() > 1 && !filter.unit) {
        std::string list;
        for (const std::string& u : units) list += (list.empty() ? "" : ", ") + u;
        throw PlotError(path + ": holds rounds of units " + list +
                        "; choose one with --unit (its address or name)");
    }
    // A name two units had in turn: where its rounds were polled is found
    // as they are read, or, when they are too many to read, looked up.
    const bool one_place = filter.unit && !filter.address;
    const auto refuse_places = [&](const std::vector<HistoryUnitPlace>& places) {
        if (one_place && places.size() > 1)
            throw PlotError(path + ": " + unit_places_text(*filter.unit, places) +
                            "; choose one with --address");
    };
    PlotSpanCounter counter;
    std::size_t counted = 0;
    const std::size_t rounds = read_round_times(db, filter, [&](std::int64_t t) {
        if (counted++ == kMaxPlotRounds) return false;
        counter.add(t);
        return true;
    });
    if (rounds > kMaxPlotRounds) {
        if (one_place) refuse_places(history_unit_places(db, filter));
        throw PlotError(too_many(path));
    }
    PlotData d;
    d.title = path + ", unit " + units.front();
    UnitPlaces places;
    if (rounds > kPlotColumns) {
        PlotData columns = frame;
        columns.title = d.title;
        const std::string svg =
            draw_history_columns(db, filter, columns, counter.span(), fields, places);
        refuse_places(places.places());
        return svg;
    }
    std::size_t n = 0;
    read_rounds(db, filter, [&](const HistoryRound& r) {
        if (++n > kMaxPlotRounds) return false;
        places.add(r.id, r.address, r.port, r.time_ms);
        d.rounds.push_back(round_of(r.time_ms, r.published));
        return true;
    });
    if (n > kMaxPlotRounds) throw PlotError(too_many(path));
    refuse_places(places.places());
    std::sort(d.rounds.begin(), d.rounds.end(),
              [](const PlotRound& a, const PlotRound& b) { return a.time_ms < b.time_ms; });
    const std::int64_t end =
        filter.until_ms.value_or(d.rounds.empty() ? 0 : d.rounds.back().time_ms);
    add_periods(db, filter, d, end);
    return draw_whole(d, frame, fields);
}

// A capture holds one line's units; its rounds carry the published record.
// Read once, with the rounds kept while they are no more than the plot's
// columns; when there are more, read again and drawn a column at a time.
std::string from_capture(const std::string& path, const HistoryFilter& filter, const PlotData& frame,
                         const FieldsOf& fields) {
    CaptureReader reader(path);
    const CaptureHeader& h = reader.header();
    std::vector<const CaptureUnit*> units;
    for (const CaptureUnit& u : h.units)
        if ((!filter.unit || *filter.unit == std::to_string(u.address) || *filter.unit == u.name) &&
            (!filter.address || *filter.address == u.address))
            units.push_back(&u);
    const auto label = [](const CaptureUnit& u) {
        return std::to_string(u.address) + (u.name.empty() ? "" : " (" + u.name + ")");
    };
    if (units.empty())
        throw PlotError(path + ": " +
                        (filter.unit ? "no unit " + json_quote(one_line(*filter.unit)) + " in it"
                                     : std::string("a capture of no unit")));
    if (units.size() > 1) {
        std::string list;
        for (const CaptureUnit* u : units) list += (list.empty() ? "" : ", ") + label(*u);
        throw PlotError(path + ": holds rounds of units " + list +
                        "; choose one with --unit (its address or name)");
    }
    const int address = units.front()->address;
    PlotData d;
    d.title = path + ", unit " + label(*units.front());

    // Entry times from the capture's own clock: its start and the offsets.
    std::string why;
    const std::optional<std::int64_t> start = parse_iso_time(h.start, why);
    const auto in_range = [&](std::int64_t t) {
        return (!filter.since_ms || t >= *filter.since_ms) &&
               (!filter.until_ms || t <= *filter.until_ms);
    };
    // One reading of the entries: `round(time, published, record, covered)`
    // for each of the unit's rounds in the range (covered: inside a stale
    // period or a line loss begun), `period(p)` for each period.
    const auto pass = [&](CaptureReader& in, const auto& round, const auto& period) {
        std::optional<std::int64_t> stale_from, lost_from;
        const auto close = [&](std::optional<std::int64_t>& from, PlotPeriod::Kind kind,
                               std::int64_t to) {
            if (from && to > *from && (!filter.since_ms || to >= *filter.since_ms) &&
                (!filter.until_ms || *from <= *filter.until_ms))
                period(PlotPeriod{kind, *from, to});
            from.reset();
        };
        CaptureEntry e;
        std::int64_t last = 0;
        while (in.next(e)) {
            std::optional<std::int64_t> t = start
                                                ? std::optional<std::int64_t>(*start + e.us / 1000)
                                                : parse_iso_time(e.time, why);
            if (!t) continue;
            last = std::max(last, *t);
            if (e.kind == CaptureEntry::Round && e.unit == address) {
                // The capture reader keeps the outcome as the line gave it.
                RoundEvent::Outcome outcome = RoundEvent::Abandoned;
                const bool published =
                    round_outcome_of(e.result, &RoundOutcomeRow::capture, outcome) &&
                    outcome == RoundEvent::Published;
                if (published) {
                    close(stale_from, PlotPeriod::Stale, *t);
                    close(lost_from, PlotPeriod::LineLost, *t);
                }
                if (!in_range(*t)) continue;
                round(*t, published, e.bytes, stale_from || lost_from);
            } else if (e.kind == CaptureEntry::Unit && e.unit == address) {
                if (e.result == unit_event_row(UnitEvent::Stale).capture && !stale_from)
                    stale_from = t;
                if (e.result == unit_event_row(UnitEvent::Reestablished).capture)
                    close(stale_from, PlotPeriod::Stale, *t);
            } else if (e.kind == CaptureEntry::Line) {
                if (e.result == line_event_row(LineEvent::Lost).capture && !lost_from)
                    lost_from = t;
                if (e.result == line_event_row(LineEvent::Reopened).capture)
                    close(lost_from, PlotPeriod::LineLost, *t);
            }
        }
        const std::int64_t end = filter.until_ms.value_or(last);
        close(stale_from, PlotPeriod::Stale, end);
        close(lost_from, PlotPeriod::LineLost, end);
    };

    std::size_t n = 0;
    PlotSpanCounter counter;
    pass(
        reader,
        [&](std::int64_t t, bool published, const std::vector<unsigned char>& bytes, bool) {
            if (n == kMaxPlotRounds) throw PlotError(too_many(path));
            ++n;
            counter.add(t);
            if (d.rounds.size() <= kPlotColumns)
                d.rounds.push_back(round_of(t, published ? bytes : std::vector<unsigned char>()));
        },
        [&](const PlotPeriod& p) { d.periods.push_back(p); });
    if (reader.torn()) std::cerr << kProgram << ": " << one_line(reader.torn_note()) << '\n';
    if (d.rounds.empty())
        throw PlotError(path + ": no rounds to plot" +
                        (filter.since_ms || filter.until_ms ? std::string(" in the range given")
                                                            : std::string()));
    if (n <= kPlotColumns) return draw_whole(d, frame, fields);

    PlotData framed = frame;
    framed.title = d.title;
    const ShownReadings shown(fields());
    const ShownRounds shown_rounds(shown);
    label_frame(framed, shown);
    PlotColumns columns(framed, counter.span());
    d = PlotData();
    CaptureReader again(path);
    pass(
        again,
        [&](std::int64_t t, bool published, const std::vector<unsigned char>& bytes, bool covered) {
            PlotRound r = round_of(t, published ? bytes : std::vector<unsigned char>());
            shown_rounds.show(r);
            columns.add(r, covered && !r.published);
        },
        [&](const PlotPeriod& p) { columns.add(p); });
    return columns.svg();
}

// Whether the file at `path` may be written over: it is not there, is empty
// or not a regular file, or begins as an SVG file does (one that can be
// drawn again from its input).
bool replaceable(const std::string& path) {
    struct stat st {};
    // A path that stat cannot reach passes here, and the later fopen reports the reason if it
    // cannot be written.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return true;
    std::ifstream in(path, std::ios::binary);
    char head[6] = {};
    in.read(head, sizeof head);
    // Only the bytes actually read are compared, so a very short or unreadable file matches
    // neither start and is left alone.
    const std::string start(head, static_cast<std::size_t>(in.gcount()));
    return start.rfind("<?xml", 0) == 0 || start.rfind("<svg", 0) == 0;
}

int plot(const PlotArgs& a) {
    try {
        if (a.output != "-")
            if (const std::optional<std::string> clash =
                    input::clashing_output({{"input", a.input}, {"--fields", a.fields}},
                                           {{"-o", a.output}}))
                throw PlotError(*clash);
        if (a.output != "-" && !replaceable(a.output))
            throw PlotError(a.output + ": exists and is not an SVG file; not overwritten");
        HistoryFilter filter;
        const std::string bad = make_history_filter(a.since, a.until, a.unit, a.address, filter);
        if (!bad.empty()) throw PlotError(bad);
        PlotData frame;
        frame.has_since = filter.since_ms.has_value();
        frame.has_until = filter.until_ms.has_value();
        frame.since_ms = filter.since_ms.value_or(0);
        frame.until_ms = filter.until_ms.value_or(0);
        std::optional<FieldLabels> labels;
        const FieldsOf fields = [&]() -> const FieldLabels& {
            if (!labels) labels = a.fields.empty() ? FieldLabels() : read_fields_file(a.fields);
            return *labels;
        };
        const std::string svg = is_sqlite_file(a.input) ? from_history(a.input, filter, frame, fields)
                                                        : from_capture(a.input, filter, frame, fields);
        if (a.output == "-") return print_text(svg, kProgram);
        std::FILE* out = std::fopen(a.output.c_str(), "wbe");
        if (out == nullptr)
            throw PlotError(a.output + ": cannot write: " + std::strerror(errno));
        const bool written = std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
        const int saved = errno;
        if (std::fclose(out) != 0 || !written)
            throw PlotError(a.output + ": cannot write: " + std::strerror(written ? errno : saved));
        return 0;
    } catch (const UserError& e) {
        return report_user_error(e, kProgram);
    }
}

}  // namespace

void add_plot_command(CLI::App& app, int& status) {
    auto args = std::make_shared<PlotArgs>();
    CLI::App* cmd = app.add_subcommand(
        "plot",
        "Draw what a unit did, from a history database or a capture, as an SVG file: the\n"
        "analog_42 and analog_47 readings over time, the active alarms as bands under them,\n"
        "abandoned rounds and stale periods marked");
    cmd->add_option("input", args->input,
                    "a history database (run --history FILE.db) or a wire capture (run --capture)")
        ->required();
    cmd->add_option("-o,--output", args->output, "the SVG file to write; - for standard output")
        ->required();
    cmd->add_option("--since", args->since,
                    "from this time (ISO 8601: 2026-12-18T17:20:01, with an offset or local)");
    cmd->add_option("--until", args->until, "up to this time");
    cmd->add_option("--unit", args->unit,
                    "the unit to plot, by address or name (needed when the file holds several)");
    cmd->add_option("--address", args->address,
                    "with --unit NAME: the unit of that name at this address, 1 to 254 (needed\n"
                    "when two units had the name in turn)");
    cmd->add_option("--fields", args->fields,
                    "JSON file naming the readings with their units and scales (run --fields),\n"
                    "or a run configuration with \"fields\"");
    name_values(*cmd, {{"input", "FILE"},
                       {"--output", "FILE.svg"},
                       {"--since", "TIME"},
                       {"--until", "TIME"},
                       {"--unit", "UNIT"},
                       {"--address", "N"},
                       {"--fields", "FILE"}});
    cmd->callback([args, &status] { status = plot(*args); });
}

}  // namespace tool
