// Reading a history database back (the rows history_sink.h writes), for
// `glacio-host history`, `plot` and `decode FILE.db --round N`.
#pragma once

#include "host/history/db.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tool {

// Which rows: a time range (milliseconds since 1970, UTC; both ends
// included), a unit (its address in decimal, or its name) and an address
// (with a name, the unit of that name at that address).
struct HistoryFilter {
    std::optional<std::int64_t> since_ms, until_ms;
    std::optional<std::string> unit;
    std::optional<int> address;
};

struct HistoryRound {
    std::int64_t id = 0;  // the file's own number of the round, from 1
    std::int64_t run = 0;
    std::string time;  // as the run printed it
    std::int64_t time_ms = 0;
    int address = 0;
    std::string name, port;
    std::int64_t round = 0;  // the run's number of the round for its unit
    std::string outcome;     // published, abandoned or interrupted
    std::int64_t ms = 0;
    std::string request, why;  // unless published
    // The last record the plugin published and the last it stored during
    // the round; empty when it did not.
    std::vector<unsigned char> published, stored;
};

struct HistoryAlarmChange {
    std::int64_t round = 0;  // HistoryRound::id
    std::int64_t round_number = 0;
    std::string time;
    std::int64_t time_ms = 0;
    int address = 0;
    std::string name;
    std::string key, alarm_id, alarm_name;
    int level = 0;
    bool active = false;  // became active, else cleared
};

struct HistoryUnitEvent {
    std::string time;
    std::int64_t time_ms = 0;
    std::optional<int> address;  // none for a line's event
    std::string name, port;
    std::string kind;  // stale, reestablished, line_lost, line_reopened
    std::string detail;
};

struct HistoryControl {
    std::int64_t id = 0;
    std::int64_t run = 0;
    std::string time;
    std::int64_t time_ms = 0;
    int address = 0;
    std::string name, port;
    int code = 0, value = 0;
    std::string command;  // as given
    bool sent = false, answered = false;
    std::optional<int> status;  // none when none was read back
    std::string result, why;
    std::int64_t ms = 0;
};

// The checks every reader of rounds makes: the layout's hold for what a run
// wrote, not for a file made or damaged by other hands. Throws "PATH: round
// ID: ..." for an outcome a run does not write or a record (its size given,
// 0 for none) not of a record's size.
void check_round_read(const HistoryDb& db, std::int64_t id, std::string_view outcome,
                      std::size_t published, std::size_t stored);

// Each call hands `each` the matching rows in the order they were written
// and returns how many there were; `each` returns false to stop early.
std::size_t read_rounds(HistoryDb& db, const HistoryFilter& filter,
                        const std::function<bool(const HistoryRound&)>& each);
std::size_t read_alarm_changes(HistoryDb& db, const HistoryFilter& filter,
                               const std::function<bool(const HistoryAlarmChange&)>& each);
std::size_t read_controls(HistoryDb& db, const HistoryFilter& filter,
                          const std::function<bool(const HistoryControl&)>& each);
std::size_t read_unit_events(HistoryDb& db, const HistoryFilter& filter,
                             const std::function<bool(const HistoryUnitEvent&)>& each);

// The units in the rows that match `filter`, as "1" or "1 (name)", in order of appearance.
std::vector<std::string> history_units(HistoryDb& db, const HistoryFilter& filter);

// Where the rounds that match `filter` were polled: each address and line,
// with its first and last round's times, in the order of the first. More
// than one for a name two units had in turn (a unit renamed, or moved to
// another address or line).
struct HistoryUnitPlace {
    int address = 0;
    std::string port;
    std::int64_t first_ms = 0, last_ms = 0;
};
std::vector<HistoryUnitPlace> history_unit_places(HistoryDb& db, const HistoryFilter& filter);

// The places of rounds handed over one at a time in any order, as
// history_unit_places() gives them: for a reader that reads the rounds
// anyway.
class UnitPlaces {
public:
    void add(std::int64_t id, int address, std::string_view port, std::int64_t time_ms);
    std::vector<HistoryUnitPlace> places() const;

private:
    struct Place {
        std::int64_t first_id;
        HistoryUnitPlace place;
    };
    std::vector<Place> places_;
    std::map<std::pair<int, std::string>, std::size_t> where_;
    std::size_t last_ = 0;  // the place of the round before, most often this one's
};

// "\"hall\" names the units at address 1 on /dev/ttyA (TIME to TIME) and
// address 4 on /dev/ttyA (TIME to TIME)": what a message about a name that
// matched more than one place says first.
std::string unit_places_text(const std::string& unit, const std::vector<HistoryUnitPlace>& places);

// Whether `unit` (as HistoryFilter::unit takes it) is a unit of any round,
// control command or unit event in the file.
bool history_has_unit(HistoryDb& db, const std::string& unit);

// Every unit of the file's rounds, control commands and unit events, as "1"
// or "1 (name)", by address and name.
std::vector<std::string> history_all_units(HistoryDb& db);

// The record of the round numbered `id` in the file at `path`: the one
// published, else the one stored. A HistoryError naming the file when it is
// no history, has no such round, or the round has no record of kRecordSize
// bytes.
std::vector<unsigned char> history_record(const std::string& path, std::int64_t id);

}  // namespace tool
