// Replay traces against their golden files (tests/commands/*.expected), for
// the interpreter's tests in process and the command's through the program.
// The seven time bytes of a record (hex characters 148 to 161) change with
// every run; everything else of a trace must match to the byte.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace test_support {

inline std::string mask_time(const std::string& line) {
    static const std::regex record("(\"record\":\"[0-9A-F]{148})[0-9A-F]{14}");
    return std::regex_replace(line, record, "$1XXXXXXXXXXXXXX");
}

inline std::vector<std::string> mask_time(std::vector<std::string> lines) {
    for (std::string& line : lines) line = mask_time(line);
    return lines;
}

// Every line of the trace must match its expected line. With
// GLACIO_UPDATE_GOLDEN set the expected file is rewritten instead, for a
// deliberate change of the device's behaviour (review the diff).
inline void expect_golden(const std::vector<std::string>& trace, const std::string& expected_file) {
    const std::vector<std::string> actual = mask_time(trace);
    if (std::getenv("GLACIO_UPDATE_GOLDEN") != nullptr) {
        std::ofstream out(expected_file, std::ios::binary | std::ios::trunc);
        for (const std::string& line : actual) out << line << '\n';
        return;
    }
    std::vector<std::string> expected;
    std::ifstream in(expected_file, std::ios::binary);
    for (std::string line; std::getline(in, line);) expected.push_back(line);
    ASSERT_FALSE(expected.empty()) << expected_file << " is missing or empty";
    for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
        const std::string a = i < actual.size() ? actual[i] : "<no line>";
        const std::string e = i < expected.size() ? expected[i] : "<no line>";
        ASSERT_EQ(a, e) << "trace line " << i + 1 << " of " << expected_file;
    }
}

}  // namespace test_support
