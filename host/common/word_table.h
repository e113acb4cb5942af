// The tables that give each value of an enum its words in every output, a
// row a value in the order of the enum (events.h, round_outcome.h): what a
// table must be for a row to be found by its value.
#pragma once

#include <cstddef>

namespace tool {

// Whether row i of `rows` is for the value i of the enum in `key`.
template <typename Row, std::size_t N, typename Enum>
constexpr bool rows_follow_enum(const Row (&rows)[N], Enum Row::*key) {
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<std::size_t>(rows[i].*key) != i) return false;
    return true;
}

}  // namespace tool
