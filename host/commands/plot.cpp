// glacio-host plot (FILE.db | CAPTURE) -o FILE.svg: what a unit did over a
// time, drawn from a history database (run --history) or a wire capture
// (run --capture).
#include "host/capture/reader.h"
#include "host/commands/commands.h"
#include "host/events/events.h"
#include "host/history/filter.h"
#include "host/history/reader.h"
#include "host/history/time.h"
#include "host/input/run_files.h"
#include "host/options/config.h"
#include "host/plot/svg.h"
#include "host/record/reader.h"
#include "host/common/json_writer.h"
#include "host/common/text.h"
#include "host/common/user_error.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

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

// An empty string means the option was not given; an output of "-" stands for standard output.
struct PlotArgs {
    std::string input, output, since, until, unit, fields;
};

// The site's names and units into `d`, each reading multiplied by its scale.
void label_readings(PlotData& d, const FieldLabels& fields) {
    // A reading without an entry in `fields` keeps the name and unit it has. The scale changes the
    // rounds themselves: a reading of 215 with a scale of 0.1 becomes 21.5. So this must run once,
    // after the rounds were collected; a second call would scale them again.
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        const auto it = fields.find(reading_name(i));
        if (it == fields.end()) continue;
        d.names[i] = it->second.name;
        d.units[i] = it->second.unit;
        if (it->second.scale == 1) continue;
        for (PlotRound& r : d.rounds)
            r.readings[i] = static_cast<float>(r.readings[i] * it->second.scale);
    }
}

PlotRound round_of(std::int64_t time_ms, const std::vector<unsigned char>& record) {
    PlotRound r;
    r.time_ms = time_ms;
    // Without a whole record the round carries its time alone, and `published` is not set. That is
    // how an abandoned round reaches the plot.
    if (record.size() != glacio::kRecordSize) return r;
    r.published = true;
    const RecordReader reader(record.data());
    r.readings = reader.readings();
    r.alarms = reader.alarm_states();
    return r;
}

// A stale period or a line loss lasts until its end is reported, or the unit
// published again (a later run), or the plot ends.
void add_periods(HistoryDb& db, const HistoryFilter& filter, PlotData& d, std::int64_t end) {
    // The time bounds are dropped and the unit kept, so that a period which began before --since
    // but reaches into the range is still found.
    HistoryFilter all = filter;
    all.since_ms.reset();
    all.until_ms.reset();
    std::vector<HistoryUnitEvent> events;
    read_unit_events(db, all, [&](const HistoryUnitEvent& e) {
        events.push_back(e);
        // The same limit as for rounds bounds the memory used; reading stops once that many events
        // are held.
        return events.size() < kMaxPlotRounds;
    });
    for (std::size_t i = 0; i < events.size(); ++i) {
        const HistoryUnitEvent& e = events[i];
        const bool stale = e.kind == unit_event_name(UnitEvent::Stale);
        if (!stale && e.kind != line_event_member(LineEvent::Lost)) continue;
        // The search below takes the first matching event after this one, so it relies on the
        // events coming in time order. If none matches, the period runs to the end of the plot.
        std::int64_t to = end;
        for (std::size_t j = i + 1; j < events.size(); ++j)
            if (events[j].kind == (stale ? unit_event_name(UnitEvent::Reestablished)
                                         : line_event_member(LineEvent::Reopened)) &&
                (stale ? events[j].address == e.address : events[j].port == e.port)) {
                to = events[j].time_ms;
                break;
            }
        // The first round published after the start may end the period earlier: stale at 1000,
        // re-established at 9000 and a round at 6000 give 1000 to 6000. The break at the first
        // match needs the rounds sorted by time, which from_history() does before it calls.
        for (const PlotRound& r : d.rounds)
            if (r.published && r.time_ms > e.time_ms) {
                to = std::min(to, r.time_ms);
                break;
            }
        // Keeps a period that overlaps the range, even in part. One from 1000 to 6000 stays with a
        // --since of 5000 and goes with 7000. Its ends are not cut to the range here.
        if (to > e.time_ms && (!filter.since_ms || to >= *filter.since_ms) &&
            (!filter.until_ms || e.time_ms <= *filter.until_ms))
            d.periods.push_back({stale ? PlotPeriod::Stale : PlotPeriod::LineLost, e.time_ms, to});
    }
}

PlotData from_history(const std::string& path, const HistoryFilter& filter) {
    HistoryDb db(path, HistoryDb::Read);
    const std::vector<std::string> units = history_units(db, filter);
    // Checked before units.front() is used for the title below.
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
    PlotData d;
    d.title = path + ", unit " + units.front();
    std::size_t n = 0;
    read_rounds(db, filter, [&](const HistoryRound& r) {
        // Counts one past the limit, so that exactly 200000 rounds are accepted and the next one
        // stops the reading. The error is thrown after the call, once the reader has returned.
        if (++n > kMaxPlotRounds) return false;
        d.rounds.push_back(round_of(r.time_ms, r.published));
        return true;
    });
    if (n > kMaxPlotRounds)
        throw PlotError(path + ": more than " + std::to_string(kMaxPlotRounds) +
                        " rounds in the range; narrow it with --since and --until");
    // add_periods() and the end of the plot below both rely on the rounds being in time order.
    std::sort(d.rounds.begin(), d.rounds.end(),
              [](const PlotRound& a, const PlotRound& b) { return a.time_ms < b.time_ms; });
    // Without --until the plot ends with its last round; the test for an empty list guards back().
    const std::int64_t end =
        filter.until_ms.value_or(d.rounds.empty() ? 0 : d.rounds.back().time_ms);
    add_periods(db, filter, d, end);
    return d;
}

// A capture holds one line's units; its rounds carry the published record.
PlotData from_capture(const std::string& path, const HistoryFilter& filter) {
    CaptureReader reader(path);
    const CaptureHeader& h = reader.header();
    // These point into the reader's header, so `reader` must live as long as they are used.
    std::vector<const CaptureUnit*> units;
    for (const CaptureUnit& u : h.units)
        if (!filter.unit || *filter.unit == std::to_string(u.address) || *filter.unit == u.name)
            units.push_back(&u);
    // Gives "10 (north)" for a unit with a name and "10" for one without.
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
    // The start of a period still open; empty when there is none.
    std::optional<std::int64_t> stale_from, lost_from;
    // Ends an open period and does nothing when none is open. It applies the same overlap test as
    // add_periods(), and always clears the start, so that the next event can open a new period.
    const auto close = [&](std::optional<std::int64_t>& from, PlotPeriod::Kind kind,
                           std::int64_t to) {
        if (from && to > *from && (!filter.since_ms || to >= *filter.since_ms) &&
            (!filter.until_ms || *from <= *filter.until_ms))
            d.periods.push_back({kind, *from, to});
        from.reset();
    };
    CaptureEntry e;
    std::int64_t last = 0;
    while (reader.next(e)) {
        // Offsets are in microseconds and are cut to whole milliseconds: 1500999 adds 1500. If the
        // capture's start cannot be read, each entry's own time is used instead.
        std::optional<std::int64_t> t = start ? std::optional<std::int64_t>(*start + e.us / 1000)
                                              : parse_iso_time(e.time, why);
        if (!t) continue;
        // Taken from every entry with a time, whatever its kind, unit or range, because it marks
        // the end of the capture for periods still open.
        last = std::max(last, *t);
        if (e.kind == CaptureEntry::Round && e.unit == address) {
            // The capture reader keeps the outcome as the line gave it.
            RoundEvent::Outcome outcome = RoundEvent::Abandoned;
            // An outcome that round_outcome_of() does not know counts as not published.
            const bool published =
                round_outcome_of(e.result, outcome) && outcome == RoundEvent::Published;
            // This comes before the range test on purpose. A round published before --since still
            // ends a period; skipped, the period would seem to last into the plot.
            if (published) {
                close(stale_from, PlotPeriod::Stale, *t);
                close(lost_from, PlotPeriod::LineLost, *t);
            }
            if (!in_range(*t)) continue;
            // Tested before the round is added, so 200000 rounds fit and one more is refused.
            if (d.rounds.size() == kMaxPlotRounds)
                throw PlotError(path + ": more than " + std::to_string(kMaxPlotRounds) +
                                " rounds in the range; narrow it with --since and --until");
            // A round that was not published is passed with no bytes, so round_of() keeps only its
            // time.
            d.rounds.push_back(round_of(*t, published ? e.bytes : std::vector<unsigned char>()));
        } else if (e.kind == CaptureEntry::Unit && e.unit == address) {
            // A repeated stale event does not move the start; the first one counts until the
            // period is closed.
            if (e.result == unit_event_name(UnitEvent::Stale) && !stale_from) stale_from = t;
            if (e.result == unit_event_name(UnitEvent::Reestablished))
                close(stale_from, PlotPeriod::Stale, *t);
        } else if (e.kind == CaptureEntry::Line) {
            // Not tested against the unit, since a lost line concerns every unit on it.
            if (e.result == line_event_name(LineEvent::Lost) && !lost_from) lost_from = t;
            if (e.result == line_event_name(LineEvent::Reopened))
                close(lost_from, PlotPeriod::LineLost, *t);
        }
    }
    // Whatever is still open when the entries run out is drawn up to --until, or else up to the
    // capture's last entry.
    const std::int64_t end = filter.until_ms.value_or(last);
    close(stale_from, PlotPeriod::Stale, end);
    close(lost_from, PlotPeriod::LineLost, end);
    // A torn capture is still plotted from the entries that could be read. The note goes to
    // standard error, away from an SVG on standard output.
    if (reader.torn()) std::cerr << kProgram << ": " << one_line(reader.torn_note()) << '\n';
    if (d.rounds.empty())
        throw PlotError(path + ": no rounds to plot" +
                        (filter.since_ms || filter.until_ms ? std::string(" in the range given")
                                                            : std::string()));
    return d;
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
        // Both checks on the output come before the input is read, so a refused output costs no
        // work. Neither applies to standard output.
        if (a.output != "-")
            if (const std::optional<std::string> clash =
                    input::clashing_output({{"input", a.input}, {"--fields", a.fields}},
                                           {{"-o", a.output}}))
                throw PlotError(*clash);
        if (a.output != "-" && !replaceable(a.output))
            throw PlotError(a.output + ": exists and is not an SVG file; not overwritten");
        HistoryFilter filter;
        const std::string bad = make_history_filter(a.since, a.until, a.unit, filter);
        if (!bad.empty()) throw PlotError(bad);
        // A file that is_sqlite_file() does not recognise is read as a capture.
        PlotData data = is_sqlite_file(a.input) ? from_history(a.input, filter)
                                                : from_capture(a.input, filter);
        // The flags are needed beside the values because 0 is itself a valid time, the start of
        // 1970.
        data.has_since = filter.since_ms.has_value();
        data.has_until = filter.until_ms.has_value();
        data.since_ms = filter.since_ms.value_or(0);
        data.until_ms = filter.until_ms.value_or(0);
        // Comes after the rounds are collected, as the scales are applied to them.
        if (!a.fields.empty()) label_readings(data, read_fields_file(a.fields));
        // The whole drawing is built in memory before the output is opened, so an error up to this
        // point leaves an existing file as it was.
        const std::string svg = plot_svg(data);
        if (a.output == "-") return print_text(svg, kProgram);
        std::FILE* out = std::fopen(a.output.c_str(), "wbe");
        if (out == nullptr)
            throw PlotError(a.output + ": cannot write: " + std::strerror(errno));
        const bool written = std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
        // errno is kept at once because fclose may overwrite it. fclose stands first in the
        // condition below so that the file is closed even after a short write; the message then
        // takes the saved error if the write failed, and that of fclose otherwise.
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
    // Shared with the callback, which runs during the parse, after this function has returned.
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
    cmd->add_option("--fields", args->fields,
                    "JSON file naming the readings with their units and scales (run --fields),\n"
                    "or a run configuration with \"fields\"");
    name_values(*cmd, {{"input", "FILE"}, {"--output", "FILE.svg"}, {"--since", "TIME"},
                       {"--until", "TIME"}, {"--unit", "UNIT"}, {"--fields", "FILE"}});
    cmd->callback([args, &status] { status = plot(*args); });
}

}  // namespace tool
