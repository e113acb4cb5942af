// How much of a sweep over many values a test makes: all of it natively, a
// tenth under a user-mode emulator, where the reference it is held to (printf,
// the JSON value) runs some twenty times slower. The edge cases a test lists
// are checked whole either way.
#pragma once

#include <cstddef>

namespace test_support {

#ifndef GLACIO_EMULATED
#define GLACIO_EMULATED 0
#endif

inline constexpr std::size_t kSweepStep = GLACIO_EMULATED ? 10 : 1;

// `n` values of a sweep, or the emulator's share of them.
constexpr std::size_t swept(std::size_t n) { return n / kSweepStep; }

}  // namespace test_support
