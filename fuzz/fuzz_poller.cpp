// glacio-fuzz-poller: the poll loop of glacio-host run (tool::LinePoller) over
// a scripted line, its units real devices of the driver, every request
// answered, left unanswered or the line lost as the input says. The harness
// keeps its own model of each unit's stale state and checks the loop's
// rounds, its stale and re-established reports and its summaries against it.
//
// Input: byte 0: units (b % 3) + 1 at addresses 1, 2, 3, each at an interval
// of 0 (bit 2 clear) or 1000 ms; byte 1: rounds (b % 24) + 1; byte 2: failed
// reopening attempts after a loss (b % 4), each reopening due
// 100 * ((b >> 2) % 16) + 100 ms after the last. Then one byte per request
// written, in order: (b % 16) 0-9 answered, 10-14 no answer, 15 the line
// fails while the answer is awaited. Past the input every request is
// answered.
//
// The model, from what a round asks (0x42, 0x85, 0x43, 0x47, 0x82, the next
// only after an answer) and how a unit goes stale:
//  - a round publishes exactly when all five requests were answered, and
//    fails at its first request that was not; its requests are its unit's;
//  - a unit's failed rounds in a row count every failed round and every
//    round slot let pass; the third makes it stale, reported once with that
//    count; a published round makes a stale unit re-established, reported
//    once with the count, and starts the count afresh, stale or not;
//  - slots pass only while the line is down (at least one per reopening
//    attempt, exactly one with no interval) and after a failed round of a
//    stale unit with an interval: 1, 3, then 7 slots until it publishes;
//  - every unit ends after its rounds, each polled or passed; its summary
//    counts them, published, failed and passed as the model does, and says
//    stale exactly when the model ends stale.
#include "fuzz/input.h"
#include "glacio8000/device.h"
#include "host/lines/scripted_line.h"
#include "host/session/host_hooks.h"
#include "host/session/poller.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using tool::ScriptedLine;
using Step = ScriptedLine::Step;

constexpr std::uint8_t kRound[] = {0x42, 0x85, 0x43, 0x47, 0x82};
constexpr unsigned kStaleAt = 3;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "glacio-fuzz-poller: %s\n", what.c_str());
    std::abort();
}

void require(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// What the loop reported, in order.
struct Entry {
    enum Kind { Round, Stale, Reestablished } kind;
    int unit;
    unsigned number = 0;   // Round
    bool published = false;  // Round
    unsigned failed = 0;   // Stale, Reestablished
    std::size_t requests = 0;  // Round: requests written by its end
};

struct Recorder : tool::Sink {
    explicit Recorder(const ScriptedLine& line) : line(line) {}
    void round(const tool::Stamp& t, const tool::RoundEvent& e) override {
        require(t.unit != nullptr, "a round of no unit");
        Entry x{Entry::Round, t.unit->address};
        x.number = e.number;
        x.published = e.outcome == tool::RoundEvent::Published;
        require(x.published || e.outcome == tool::RoundEvent::Abandoned,
                "a round neither published nor abandoned with no stop asked for");
        x.requests = line.requests.size();
        log.push_back(x);
    }
    void unit(const tool::Stamp& t, const tool::UnitEvent& e) override {
        require(t.unit != nullptr && t.unit->address == e.address, "a unit event of another unit");
        Entry x{e.kind == tool::UnitEvent::Stale ? Entry::Stale : Entry::Reestablished,
                t.unit->address};
        x.failed = e.failed_rounds;
        log.push_back(x);
    }
    const ScriptedLine& line;
    std::vector<Entry> log;
};

struct UnitModel {
    unsigned failed = 0;
    bool stale = false;
    unsigned stale_failures = 0;  // failed rounds while stale, since it last published
    unsigned next = 1;            // the round that comes next if no slot passes
    unsigned skip = 0;            // slots it lets pass before its next try
    unsigned attempts = 0;        // reopening attempts since its last round
    std::optional<unsigned> stale_on_passed;  // a stale report no round explains yet
    unsigned polled = 0, published = 0;
};

class Model {
public:
    Model(unsigned units, bool interval, unsigned rounds, unsigned attempts_per_loss)
        : units_(units), interval_(interval), rounds_(rounds), per_loss_(attempts_per_loss) {}

    void check(const std::vector<Entry>& log, const ScriptedLine& line) {
        std::size_t seen = 0;  // requests accounted for
        for (std::size_t i = 0; i < log.size(); ++i) {
            const Entry& e = log[i];
            require(e.unit >= 1 && e.unit <= static_cast<int>(units_.size()), "a unit not polled");
            UnitModel& u = units_[static_cast<std::size_t>(e.unit - 1)];
            if (e.kind != Entry::Round) {
                // Not right after a round of its unit: slots passed while the
                // line was down made it stale.
                require(e.kind == Entry::Stale && !u.stale && u.attempts != 0 && !u.stale_on_passed,
                        "unit " + std::to_string(e.unit) + " reported " +
                            (e.kind == Entry::Stale ? "stale" : "re-established") +
                            " where no round or passed slot of its makes it so");
                u.stale_on_passed = e.failed;
                continue;
            }
            const std::optional<Entry> report = i + 1 < log.size() && log[i + 1].unit == e.unit &&
                                                        log[i + 1].kind != Entry::Round
                                                    ? std::optional<Entry>(log[i + 1])
                                                    : std::nullopt;
            const bool report_taken = round(u, e, line, seen, report);
            seen = e.requests;
            if (report_taken) ++i;
        }
        require(seen == line.requests.size(), "requests written after the last round");
    }

    void check_end(const std::vector<tool::Summary>& summaries) {
        require(summaries.size() == units_.size(), "a summary per unit");
        for (std::size_t k = 0; k < units_.size(); ++k) {
            UnitModel& u = units_[k];
            const std::string unit = "unit " + std::to_string(k + 1) + ": ";
            require(u.next <= rounds_ + 1, unit + "more rounds than asked for");
            const unsigned trailing = rounds_ + 1 - u.next;
            if (u.attempts == 0)
                require(trailing <= u.skip, unit + "rounds passed at the end with no cause");
            pass(u, trailing, unit);
            require(!u.stale_on_passed, unit + "a stale report that nothing explains");
            const tool::Summary& s = summaries[k];
            const unsigned passed = rounds_ - u.polled;
            require(s.rounds == rounds_, unit + "the summary's rounds are not those asked for");
            require(s.published == u.published, unit + "the summary's published rounds");
            require(s.abandoned == u.polled - u.published, unit + "the summary's abandoned rounds");
            require(s.missed == passed, unit + "the summary's missed rounds");
            require(s.stale == u.stale, unit + (u.stale ? "ends stale, its summary says not"
                                                        : "ends live, its summary says stale"));
        }
    }

private:
    // Slots that passed for `u`: they count as failed rounds.
    static void pass(UnitModel& u, unsigned slots, const std::string& unit) {
        if (slots == 0) return;
        if (!u.stale && u.failed + slots >= kStaleAt) {
            require(u.stale_on_passed.has_value(),
                    unit + "slots passed made it stale, unreported");
            const unsigned v = *u.stale_on_passed;
            require(v > u.failed && v <= u.failed + slots && v >= kStaleAt,
                    unit + "stale after " + std::to_string(v) + " failed rounds, the model has " +
                        std::to_string(u.failed) + " and " + std::to_string(slots) +
                        " passed slots");
            u.stale = true;
            u.stale_on_passed.reset();
        }
        require(!u.stale_on_passed, unit + "reported stale with fewer than three failed rounds");
        u.failed += slots;
    }

    // One round of `u`; true when `report` was the one it calls for.
    bool round(UnitModel& u, const Entry& e, const ScriptedLine& line, std::size_t from,
               const std::optional<Entry>& report) {
        const std::string unit =
            "unit " + std::to_string(e.unit) + " round " + std::to_string(e.number) + ": ";
        require(e.number >= u.next && e.number <= rounds_, unit + "out of order or past the end");
        const unsigned gap = e.number - u.next;
        if (u.attempts == 0)
            require(gap == u.skip, unit + std::to_string(gap) + " slots passed before it, " +
                                       std::to_string(u.skip) + " expected");
        else if (!interval_)
            require(gap == u.skip + u.attempts, unit + "not one slot passed per reopening attempt");
        else
            require(gap >= u.skip + u.attempts, unit + "fewer slots passed than attempts");
        pass(u, gap, unit);

        // The round's requests, by the model.
        bool published = false, lost = false;
        const std::size_t n = e.requests - from;
        require(n >= 1 && n <= std::size(kRound), unit + "not one to five requests");
        for (std::size_t r = 0; r < n; ++r) {
            const wire::Header& h = line.requests[from + r];
            const Step step = line.steps[from + r];
            require(h.address == e.unit && h.code == kRound[r],
                    unit + "a request not the round's next of its unit");
            require(step == Step::Answer || r + 1 == n, unit + "a request after one unanswered");
            if (step == Step::Lose) lost = true;
            if (r + 1 == n) published = step == Step::Answer && n == std::size(kRound);
        }
        require(published || line.steps[e.requests - 1] != Step::Answer,
                unit + "ended with its last request answered and not all asked");
        require(e.published == published,
                unit + (published ? "all answered, not published" : "published unanswered"));

        ++u.polled;
        std::optional<Entry> expected;
        if (published) {
            ++u.published;
            if (u.stale) expected = Entry{Entry::Reestablished, e.unit, 0, false, u.failed, 0};
            u.stale = false;
            u.stale_failures = 0;
            u.failed = 0;
        } else {
            ++u.failed;
            if (!u.stale && u.failed >= kStaleAt) {
                expected = Entry{Entry::Stale, e.unit, 0, false, u.failed, 0};
                u.stale = true;
            }
            if (u.stale) ++u.stale_failures;
        }
        u.skip = interval_ && u.stale && !published
                     ? (1u << std::min(u.stale_failures, 3u)) - 1
                     : 0;
        u.next = e.number + 1;
        u.attempts = 0;
        if (lost)
            for (UnitModel& other : units_) other.attempts += per_loss_;

        bool taken = false;
        if (expected) {
            const char* what = expected->kind == Entry::Stale ? "stale" : "re-established";
            require(report && report->kind == expected->kind,
                    unit + "not reported " + what + " right after it");
            require(report->failed == expected->failed,
                    unit + what + " after " + std::to_string(report->failed) +
                        " failed rounds, the model has " + std::to_string(expected->failed));
            taken = true;
        } else if (report && !(report->kind == Entry::Stale && lost && !u.stale)) {
            fail(unit + "a report the round does not call for");
        }
        return taken;
    }

    std::vector<UnitModel> units_;
    bool interval_;
    unsigned rounds_;
    unsigned per_loss_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The plugin's trace lines.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input in(data, size);
    const std::uint8_t setup = in.u8();
    const unsigned units = setup % 3 + 1;
    const bool interval = (setup & 4) != 0;
    const unsigned rounds = in.u8() % 24 + 1;
    const std::uint8_t reopen = in.u8();

    ScriptedLine line;
    line.failed_reopens = reopen % 4;
    line.reopen_after = std::chrono::milliseconds(100 * ((reopen >> 2) % 16) + 100);
    while (!in.empty()) {
        const unsigned b = in.u8() % 16;
        line.script.push_back(b < 10 ? Step::Answer : b < 15 ? Step::Silent : Step::Lose);
    }

    Recorder recorder(line);
    tool::Sinks events;
    events.add(recorder);
    tool::Link link(line, tool::LinkSettings{200, 19200, nullptr}, events);
    std::vector<std::unique_ptr<VQZ_Glacio8000>> devices;
    std::vector<std::unique_ptr<tool::PolledUnit>> polled;
    std::vector<tool::PolledUnit*> order;
    std::vector<std::pair<tool::PolledUnit*, tool::Link*>> hooked;
    for (unsigned k = 0; k < units; ++k) {
        devices.push_back(std::make_unique<VQZ_Glacio8000>());
        devices.back()->host_flag_ = static_cast<std::uint8_t>(k + 1);
        auto u = std::make_unique<tool::PolledUnit>();
        u->info = {static_cast<std::uint8_t>(k + 1), "", "scripted"};
        u->device = devices.back().get();
        u->protocol = devices.back().get();
        u->interval_ms = interval ? 1000 : 0;
        order.push_back(u.get());
        hooked.emplace_back(u.get(), &link);
        polled.push_back(std::move(u));
    }
    const tool::HostHooks hooks(hooked, events);
    tool::LinePoller poller(rounds, line, link, nullptr, order, events);
    poller.run();

    Model model(units, interval, rounds, line.failed_reopens + 1);
    model.check(recorder.log, line);
    model.check_end(poller.summaries());
    return 0;
}
