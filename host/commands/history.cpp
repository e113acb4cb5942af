// glacio-host history FILE.db: the rounds a run kept (run --history), each
// with the fields of its published record as `decode` shows them (the
// readings by the site's fields with --fields or --config), or the alarm
// changes, the control commands or the unit events; as text, JSON Lines or
// CSV. --prune-before deletes what is older than a time.
#include "host/commands/commands.h"
#include "host/common/json_writer.h"
#include "host/common/std_streams.h"
#include "host/common/text.h"
#include "host/common/user_error.h"
#include "host/events/events.h"
#include "host/history/filter.h"
#include "host/history/listing.h"
#include "host/history/reader.h"
#include "host/history/time.h"
#include "host/options/config.h"
#include "host/record/alarm_labels.h"

#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string make_history_filter(const std::string& since, const std::string& until,
                                const std::string& unit, const std::string& address,
                                HistoryFilter& filter) {
    for (const auto& [option, text, out] :
         {std::make_tuple("--since", &since, &filter.since_ms),
          std::make_tuple("--until", &until, &filter.until_ms)}) {
        if (text->empty()) continue;
        std::string why;
        *out = parse_history_time(*text, now_ms(), why);
        if (!*out) return std::string(option) + ": " + json_quote(one_line(*text)) + " is " + why;
    }
    if (!unit.empty()) filter.unit = unit;
    if (!address.empty()) {
        const bool digits =
            address.size() <= 3 && address.find_first_not_of("0123456789") == std::string::npos;
        const int a = digits ? std::stoi(address) : 0;
        if (a < 1 || a > 254)
            return "--address: " + json_quote(one_line(address)) +
                   " is not an address from 1 to 254";
        filter.address = a;
    }
    return {};
}

namespace {

constexpr const char* kProgram = "glacio-host history";

struct HistoryArgs {
    std::string file, since, until, unit, address, prune_before, fields, config;
    bool json = false, csv = false, alarms = false, controls = false, events = false;
};

// As run's lines name the unit: its name, or its address in decimal ("10").
std::string unit_label(int address, const std::string& name) {
    UnitInfo unit;
    unit.address = static_cast<std::uint8_t>(address);
    unit.name = name;
    return unit.label();
}

std::string csv_cell(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The rounds, formatted into one buffer handed on in pieces: as many rows
// as there are, never more than a piece of them in memory.
void list_rounds(HistoryDb& db, const HistoryFilter& filter, const HistoryArgs& a,
                 const FieldLabels& fields, LineOutput& out) {
    constexpr std::size_t kPiece = 1 << 16;
    const RoundListing listing(
        a.json ? ListingForm::Json : a.csv ? ListingForm::Csv : ListingForm::Text, fields);
    if (a.csv) out.write(listing.header());
    std::string buffer;
    buffer.reserve(kPiece + 4096);
    read_rounds(db, filter, [&](const HistoryRound& r) {
        listing.append(buffer, r);
        buffer += '\n';
        if (buffer.size() >= kPiece) {
            out.write_text(buffer);
            buffer.clear();
        }
        return true;
    });
    out.write_text(buffer);
}

void list_alarms(HistoryDb& db, const HistoryFilter& filter, const HistoryArgs& a,
                 LineOutput& out) {
    if (a.csv)
        out.write("round,time,address,name,unit_round,change,key,alarm_id,level,alarm,label");
    read_alarm_changes(db, filter, [&](const HistoryAlarmChange& c) {
        const char* change = alarm_change_word(c.active);
        if (a.json) {
            Json::Value o(Json::objectValue);
            o["round"] = Json::Int64(c.round);
            o["time"] = c.time;
            o["address"] = c.address;
            o["name"] = c.name;
            o["unit_round"] = Json::Int64(c.round_number);
            o["change"] = change;
            o["key"] = c.key;
            o["alarm_id"] = c.alarm_id;
            o["id"] = c.alarm_id;
            o["level"] = c.level;
            o["alarm"] = c.alarm_name;
            o["label"] = alarm_label(c.key);
            out.write(json_text(o));
        } else if (a.csv) {
            out.write(std::to_string(c.round) + "," + c.time + "," + std::to_string(c.address) +
                      "," + csv_cell(c.name) + "," + std::to_string(c.round_number) + "," + change +
                      "," + csv_cell(c.key) + "," + csv_cell(c.alarm_id) + "," +
                      std::to_string(c.level) + "," + csv_cell(c.alarm_name) + "," +
                      csv_cell(alarm_label(c.key)));
        } else {
            out.write(std::to_string(c.round) + "  " + c.time + "  unit " +
                      unit_label(c.address, c.name) + "  round " + std::to_string(c.round_number) +
                      "  " +
                      std::string(change).append(
                          7 - std::min<std::size_t>(7, std::string_view(change).size()), ' ') +
                      "  " + alarm_title(c.key) + "  " + c.alarm_id + "  level " +
                      std::to_string(c.level) + "  " + one_line(c.alarm_name));
        }
        return true;
    });
}

void list_controls(HistoryDb& db, const HistoryFilter& filter, const HistoryArgs& a,
                   LineOutput& out) {
    if (a.csv)
        out.write("id,run,time,address,name,port,code,value,command,sent,answered,status,result,"
                  "why,ms");
    read_controls(db, filter, [&](const HistoryControl& c) {
        const std::string status = c.status ? std::to_string(*c.status) : std::string();
        if (a.json) {
            Json::Value o(Json::objectValue);
            o["id"] = Json::Int64(c.id);
            o["run"] = Json::Int64(c.run);
            o["time"] = c.time;
            o["address"] = c.address;
            o["name"] = c.name;
            o["port"] = c.port;
            o["code"] = c.code;
            o["value"] = c.value;
            o["command"] = c.command;
            o["sent"] = c.sent;
            o["answered"] = c.answered;
            o["status"] = c.status ? Json::Value(*c.status) : Json::Value();
            o["result"] = c.result;
            o["why"] = c.why;
            o["ms"] = Json::Int64(c.ms);
            out.write(json_text(o));
        } else if (a.csv) {
            out.write(std::to_string(c.id) + "," + std::to_string(c.run) + "," + c.time + "," +
                      std::to_string(c.address) + "," + csv_cell(c.name) + "," +
                      csv_cell(c.port) + "," + std::to_string(c.code) + "," +
                      std::to_string(c.value) + "," + csv_cell(c.command) + "," +
                      (c.sent ? "1" : "0") + "," + (c.answered ? "1" : "0") + "," + status +
                      "," + csv_cell(c.result) + "," + csv_cell(c.why) + "," +
                      std::to_string(c.ms));
        } else {
            out.write(std::to_string(c.id) + "  " + c.time + "  unit " +
                      unit_label(c.address, c.name) + "  control " + one_line(c.command) +
                      "  " + one_line(c.result) + (c.why.empty() ? "" : ": " + one_line(c.why)) +
                      "  " + std::to_string(c.ms) + " ms");
        }
        return true;
    });
}

void list_events(HistoryDb& db, const HistoryFilter& filter, const HistoryArgs& a,
                 LineOutput& out) {
    if (a.csv) out.write("time,address,name,port,kind,detail");
    read_unit_events(db, filter, [&](const HistoryUnitEvent& e) {
        if (a.json) {
            Json::Value o(Json::objectValue);
            o["time"] = e.time;
            o["address"] = e.address ? Json::Value(*e.address) : Json::Value();
            o["name"] = e.name;
            o["port"] = e.port;
            o["kind"] = e.kind;
            o["detail"] = e.detail;
            out.write(json_text(o));
        } else if (a.csv) {
            out.write(e.time + "," + (e.address ? std::to_string(*e.address) : std::string()) +
                      "," + csv_cell(e.name) + "," + csv_cell(e.port) + "," + e.kind + "," +
                      csv_cell(e.detail));
        } else {
            const std::string who =
                e.address ? "unit " + unit_label(*e.address, e.name) : "line " + one_line(e.port);
            out.write(e.time + "  " + who + "  " + e.kind + "  " + one_line(e.detail));
        }
        return true;
    });
}

// --prune-before: batches as a run's, so a run writing the file meanwhile
// waits no longer than for one of them, then the space given back.
int prune(const HistoryArgs& a) {
    std::string why;
    const std::optional<std::int64_t> before = parse_history_time(a.prune_before, now_ms(), why);
    if (!before) {
        std::cerr << kProgram << ": --prune-before: " << json_quote(one_line(a.prune_before))
                  << " is " << why << '\n';
        return 2;
    }
    HistoryDb db(a.file, HistoryDb::Write);
    PruneCount total;
    for (;;) {
        const PruneCount n = prune_step(db, *before, 500);
        if (!n.any()) break;
        total.rounds += n.rounds;
        total.controls += n.controls;
        total.events += n.events;
    }
    total.runs = drop_empty_runs(db, *before);
    const bool rewritten = reclaim_space(db);
    std::cout << a.file << ": deleted " << total.rounds << " rounds, " << total.controls
              << " control commands, " << total.events << " unit events and " << total.runs
              << " runs from before " << iso_time_ms(*before)
              << (rewritten ? "; the file was rewritten once to give the space back (from now on "
                              "it gives it back as it is pruned)"
                            : "")
              << '\n';
    return std::cout.flush() ? 0 : 1;
}

int history(const HistoryArgs& a) {
    try {
        if (!a.prune_before.empty()) return prune(a);
        HistoryFilter filter;
        const std::string bad = make_history_filter(a.since, a.until, a.unit, a.address, filter);
        if (!bad.empty()) {
            std::cerr << kProgram << ": " << bad << '\n';
            return 2;
        }
        // As run takes them: --fields over the configuration's.
        FieldLabels fields;
        if (!a.fields.empty()) {
            fields = read_fields_file(a.fields);
        } else if (!a.config.empty()) {
            ConfigExtras extras;
            read_run_config(a.config, &extras);
            fields = extras.fields;
        }
        HistoryDb db(a.file, HistoryDb::Read);
        if (filter.unit && !history_has_unit(db, *filter.unit)) {
            const std::vector<std::string> units = history_all_units(db);
            std::string list;
            for (const std::string& u : units) list += (list.empty() ? "" : ", ") + u;
            throw HistoryError(a.file + ": no unit " + json_quote(one_line(*filter.unit)) +
                               " in the file (" +
                               (units.empty() ? "it holds no units" : "its units: " + list) + ")");
        }
        // A name two units had in turn: their rows are listed together, and
        // the listing says so.
        if (filter.unit && !filter.address) {
            const std::vector<HistoryUnitPlace> places = history_unit_places(db, filter);
            if (places.size() > 1)
                std::cerr << kProgram << ": " << unit_places_text(*filter.unit, places)
                          << "; listed together (--address N for one)\n";
        }
        LineOutput out(stdout, "standard output", true);
        if (a.alarms)
            list_alarms(db, filter, a, out);
        else if (a.controls)
            list_controls(db, filter, a, out);
        else if (a.events)
            list_events(db, filter, a, out);
        else
            list_rounds(db, filter, a, fields, out);
        out.flush();
        return 0;
    } catch (const OutputError& e) {
        return output_failure(e, kProgram);
    } catch (const UserError& e) {
        return report_user_error(e, kProgram);
    }
}

}  // namespace

void add_history_command(CLI::App& app, int& status) {
    auto args = std::make_shared<HistoryArgs>();
    CLI::App* cmd = app.add_subcommand(
        "history",
        "List the rounds a run kept in a history database (run --history FILE.db), each with\n"
        "the fields of its published record (the readings named by the site's fields with\n"
        "--fields or --config), or the alarms that became active and cleared, the control\n"
        "commands or the units' events; or prune what is older than a time");
    cmd->add_option("file", args->file, "the history database")->required();
    cmd->add_option("--since", args->since,
                    "only what happened at or after this time (ISO 8601: 2026-12-18,\n"
                    "2026-12-18T17:20:01, 2026-12-18T17:20:01+01:00; local time without offset;\n"
                    "or back from now: -30m, -2h, -7d)");
    cmd->add_option("--until", args->until, "only what happened at or before this time");
    cmd->add_option("--unit", args->unit,
                    "only this unit: its address in decimal, or its name (one the file does\n"
                    "not have is refused, naming those it has; a name that two units had in\n"
                    "turn lists both, and says so)");
    cmd->add_option("--address", args->address,
                    "only the rounds at this address, 1 to 254: with --unit NAME, the unit of\n"
                    "that name at that address");
    auto* json = cmd->add_flag("--json", args->json, "one JSON object per line");
    cmd->add_flag("--csv", args->csv, "comma-separated values with a header line")->excludes(json);
    auto* fields = cmd->add_option(
        "--fields", args->fields,
        "JSON file naming the readings with their units and scales (run --fields), or\n"
        "a run configuration with \"fields\": each reading shown by its name, scaled,\n"
        "with its unit");
    auto* config = cmd->add_option("--config", args->config,
                                   "a run configuration (run --config) whose \"fields\" name the\n"
                                   "readings as --fields does; --fields is taken over it");
    auto* alarms = cmd->add_flag("--alarms", args->alarms, "the alarm changes instead of the rounds");
    auto* controls = cmd->add_flag("--controls", args->controls,
                                   "the control commands and their results instead of the rounds")
                         ->excludes(alarms);
    cmd->add_flag("--events", args->events,
                  "the units' stale periods and the lines' losses instead of the rounds")
        ->excludes(alarms)
        ->excludes(controls);
    cmd->add_option("--prune-before", args->prune_before,
                    "delete the rounds, control commands and events before this time (as\n"
                    "--since takes it), then give the space back; prints what it deleted")
        ->excludes(alarms)
        ->excludes(controls)
        ->excludes("--events")
        ->excludes("--since")
        ->excludes("--until")
        ->excludes("--unit")
        ->excludes("--address")
        ->excludes(json)
        ->excludes("--csv")
        ->excludes(fields)
        ->excludes(config);
    name_values(*cmd, {{"file", "FILE.db"},
                       {"--since", "TIME"},
                       {"--until", "TIME"},
                       {"--unit", "UNIT"},
                       {"--address", "N"},
                       {"--prune-before", "TIME"},
                       {"--fields", "FILE"},
                       {"--config", "FILE"}});
    cmd->footer(
        "The first number of each line is the round's number in the file, which\n"
        "`decode FILE.db --round N` takes; `round` is the run's own count for its unit.");
    cmd->callback([args, &status] { status = history(*args); });
}

}  // namespace tool
