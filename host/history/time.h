// Times given to the history tools (--since, --until), in ISO 8601.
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

// The local time of `ms` as "2026-12-18T17:20:01.123+01:00".
std::string iso_time_ms(std::int64_t ms);

}  // namespace tool
