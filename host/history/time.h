// Times given to the history tools (--since, --until, --prune-before), in
// ISO 8601 or back from now, and the durations of run --history-retain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tool {

// Milliseconds since 1970-01-01T00:00:00Z for
//   2026-12-18                        midnight, local time
//   2026-12-18T17:20  2026-12-18 17:20:01  2026-12-18T17:20:01.123
//                                     local time
//   ...Z  ...+01:00  ...-0530  ...+01  that offset from UTC
// nullopt for anything else, with `why` saying what is wrong.
std::optional<std::int64_t> parse_iso_time(std::string_view text, std::string& why);

// A duration as a whole number and its unit: "45s", "90m", "12h", "30d";
// nullopt, with `why`, for anything else or more than 100 years.
std::optional<std::int64_t> parse_duration_ms(std::string_view text, std::string& why);

// parse_iso_time(), or a duration back from `now_ms`: "-2h", "-30m".
std::optional<std::int64_t> parse_history_time(std::string_view text, std::int64_t now_ms,
                                               std::string& why);

// The local time of `ms` as "2026-12-18T17:20:01.123+01:00".
std::string iso_time_ms(std::int64_t ms);

}  // namespace tool
