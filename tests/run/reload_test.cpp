// A reload worked out before anything changes: which lines are kept, which
// units stay, join or go, and what takes a restart.
#include "host/run/reload.h"

#include "host/common/user_error.h"
#include "host/run/plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tool::LineOptions;
using tool::UnitOptions;
using tool::run::PolledLineKey;
using tool::run::Reload;
using Where = std::optional<std::size_t>;

LineOptions port_line(const std::string& port, std::vector<UnitOptions> units,
                      std::optional<int> baud = std::nullopt) {
    LineOptions l;
    l.port = port;
    l.baud = baud;
    l.units = std::move(units);
    return l;
}

LineOptions sim_line(std::vector<UnitOptions> units) {
    LineOptions l;
    l.units = std::move(units);
    return l;
}

UnitOptions unit(int address, const std::string& name = {}) {
    UnitOptions u;
    u.address = address;
    u.name = name;
    return u;
}

// The lines as they would be polled after a start with `lines`.
std::vector<PolledLineKey> polled(const std::vector<LineOptions>& lines) {
    std::vector<PolledLineKey> p;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        PolledLineKey k{tool::run::line_key(lines, i),
                        lines[i].port.value_or("/dev/pts/" + std::to_string(i)),
                        lines[i].baud,
                        lines[i].baud.value_or(19200),
                        {}};
        for (const UnitOptions& u : lines[i].units) k.units.push_back({u.address, u.name});
        p.push_back(k);
    }
    return p;
}

Reload plan(const std::vector<LineOptions>& before, const std::vector<LineOptions>& after) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < after.size(); ++i) keys.push_back(tool::run::line_key(after, i));
    return tool::run::plan_reload(polled(before), after, keys);
}

struct Expected {
    std::vector<Where> kept;                      // per new line
    std::vector<std::vector<Where>> stays;        // per new line: per polled unit
    std::vector<std::vector<std::size_t>> joins;  // per new line
    std::vector<std::size_t> dropped;
};

struct Case {
    const char* what;
    std::vector<LineOptions> before, after;
    Expected expected;
};

TEST(PlanReload, KeepsLinesAndUnitsThatStayAndNamesEveryChange) {
    const std::vector<Case> cases = {
        {"nothing changed",
         {port_line("/dev/ttyS0", {unit(1), unit(2)})},
         {port_line("/dev/ttyS0", {unit(1), unit(2)})},
         {{0}, {{0, 1}}, {{}}, {}}},
        {"a unit added after the others",
         {port_line("/dev/ttyS0", {unit(1)})},
         {port_line("/dev/ttyS0", {unit(1), unit(5)})},
         {{0}, {{0}}, {{1}}, {}}},
        {"a unit taken out",
         {port_line("/dev/ttyS0", {unit(1), unit(2)})},
         {port_line("/dev/ttyS0", {unit(2)})},
         {{0}, {{std::nullopt, 0}}, {{}}, {}}},
        {"a renamed unit is another unit: the old one goes, the new one joins",
         {port_line("/dev/ttyS0", {unit(1, "hall")})},
         {port_line("/dev/ttyS0", {unit(1, "store")})},
         {{0}, {{std::nullopt}}, {{0}}, {}}},
        {"units reordered stay, each at its new place",
         {port_line("/dev/ttyS0", {unit(1), unit(2)})},
         {port_line("/dev/ttyS0", {unit(2), unit(1)})},
         {{0}, {{1, 0}}, {{}}, {}}},
        {"a line added; the kept one found by its port wherever it is listed",
         {port_line("/dev/ttyS0", {unit(1)})},
         {port_line("tcp://127.0.0.1:4001", {unit(3)}), port_line("/dev/ttyS0", {unit(1)})},
         {{std::nullopt, 0}, {{}, {0}}, {{}, {}}, {}}},
        {"a line removed",
         {port_line("/dev/ttyS0", {unit(1)}), port_line("/dev/ttyS1", {unit(2)})},
         {port_line("/dev/ttyS1", {unit(2)})},
         {{1}, {{0}}, {{}}, {0}}},
        {"a simulated line with other units is another simulator",
         {sim_line({unit(1)})},
         {sim_line({unit(1), unit(2)})},
         {{std::nullopt}, {{}}, {{}}, {0}}},
        {"two alike simulators are kept in their order",
         {sim_line({unit(1)}), sim_line({unit(1)})},
         {sim_line({unit(1)}), sim_line({unit(1)}), sim_line({unit(1)})},
         {{0, 1, std::nullopt}, {{0}, {0}, {}}, {{}, {}, {}}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reload r = plan(c.before, c.after);
        ASSERT_EQ(r.lines.size(), c.after.size());
        for (std::size_t i = 0; i < r.lines.size(); ++i) {
            EXPECT_EQ(r.lines[i].kept, c.expected.kept[i]) << "line " << i;
            EXPECT_EQ(r.lines[i].stays, c.expected.stays[i]) << "line " << i;
            EXPECT_EQ(r.lines[i].joins, c.expected.joins[i]) << "line " << i;
        }
        EXPECT_EQ(r.dropped, c.expected.dropped);
    }
}

TEST(PlanReload, WhatTakesARestartIsRefusedWhole) {
    struct Refused {
        const char* what;
        std::vector<LineOptions> before, after;
        const char* error;
    };
    const std::vector<Refused> cases = {
        {"a new speed on a kept line",
         {port_line("/dev/ttyS0", {unit(1)})},
         {port_line("/dev/ttyS0", {unit(1)}, 9600)},
         "lines[0].baud: /dev/ttyS0 is polled at 19200 baud; a new speed takes a restart"},
        {"a speed given where none was",
         {port_line("/dev/ttyS0", {unit(1)}, 9600)},
         {port_line("/dev/ttyS0", {unit(1)})},
         "lines[0].baud: /dev/ttyS0 is polled at 9600 baud; a new speed takes a restart"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            plan(c.before, c.after);
            ADD_FAILURE() << "not refused";
        } catch (const tool::UserError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace
