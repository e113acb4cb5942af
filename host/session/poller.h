// The poll loop of one serial line: the units on it in turn, one request at
// a time on the line, each unit's rounds at its own interval with control
// commands between them, each unit's stale state, and the line's losses.
// Everything it sees goes to the sinks, marked with its unit.
#pragma once

#include "framework/host.h"
#include "glacio8000/record.h"
#include "host/events/events.h"
#include "host/events/inbox.h"
#include "host/session/line.h"
#include "host/session/link.h"
#include "host/options/options.h"
#include "host/session/sim_child.h"

#include <array>
#include <chrono>
#include <memory>
#include <vector>

namespace tool {

// What a device published during a round, seen through the host's log.
struct Published {
    bool got = false;
    std::array<unsigned char, glacio::kRecordSize> record{};
};

// One unit as the loop drives it: its device, made and set up by the caller.
struct PolledUnit {
    UnitInfo info;
    SMDSPDevice* device = nullptr;
    PMBusProtocol* protocol = nullptr;
    unsigned interval_ms = 1000;
    std::vector<ControlRequest> controls;
    // Commands from outside the run's thread (a remote client), if any.
    ControlInbox* inbox = nullptr;
    // For a re-run: the numbers the live run gave the rounds to poll, rising.
    // A number passed over is a slot the live run let pass (a stale unit's,
    // or its line's while down), counted as missed; the unit is done after
    // its last number. Empty: its rounds take the schedule's numbers.
    std::vector<unsigned> round_numbers;
    Published published;
};

// Failed rounds in a row (round slots missed while the line was down, or
// let pass by a stale unit between its tries, count as failed) after which
// a unit is stale.
constexpr unsigned kStaleAfter = 3;
// A stale unit is tried again after 2 of its intervals, then 4, then every
// 8, until it answers: so that its timeouts do not starve the units that
// do.
constexpr unsigned kStaleRetryDoublings = 3;

// Every request is counted once, under how it ended.
struct RequestCounts {
    std::uint64_t answered = 0, unanswered = 0, refused = 0, not_sent = 0;
    void count(RequestResult r);
};

// What a line's counters gained during one unit's exchanges.
struct LineCounts {
    LinkStats link;
    wire::DecoderStats framing;
};

class LinePoller {
public:
    // `rounds`: per unit, 0 until stopped (a unit with round_numbers has its
    // own end). `line`: kept up by the loop, and
    // its clock times the rounds. `sim`: the simulator serving the line,
    // when the run started it.
    LinePoller(unsigned rounds, KeptLine& line, Link& link, SimProcess* sim,
               std::vector<PolledUnit*> units, Sinks& events);
    ~LinePoller();
    LinePoller(const LinePoller&) = delete;
    LinePoller& operator=(const LinePoller&) = delete;

    // Polls until the rounds are done, a stop is asked for, or a reload is
    // asked for: then it returns between rounds and can be run again.
    void run();

    // Between runs: a unit to poll from now on, after the others, its
    // round due at once; a unit no longer polled, and its summary so far.
    void add(PolledUnit& unit);
    Summary remove(const PolledUnit& unit);

    // One per unit, in the order given (and added); after run().
    std::vector<Summary> summaries() const;

private:
    class Unit;

    // The unit to poll next, or none when all are done.
    Unit* next_unit() const;
    // Whether a unit of the line other than `unit` published its last round.
    bool others_answer(const Unit& unit) const;
    // Waits for the next reopening of the lost line and tries it.
    void wait_for_line();

    unsigned rounds_;
    KeptLine& line_;
    Link& link_;
    SimProcess* sim_;
    Sinks& events_;
    std::vector<std::unique_ptr<Unit>> units_;
    bool simulator_gone_ = false;
};

// The sum of units' summaries.
Summary total_of(const std::vector<Summary>& units);

}  // namespace tool
