// The poll loop in process: the plugin's own device polled through the real
// link over a scripted line, so that failed rounds, a line that goes down
// and comes back, and control commands come exactly where a test puts them.
#include "host/session/poller.h"

#include "glacio8000/protocol.h"
#include "host/lines/scripted_line.h"
#include "host/session/rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using tool::ScriptedLine;
using Step = ScriptedLine::Step;

// What the loop reported, one line per event that matters here.
struct Log : tool::Sink {
    void round(const tool::Stamp&, const tool::RoundEvent& e) override {
        events.push_back("round " + std::to_string(e.number) + " " +
                         tool::round_outcome_name(e.outcome));
        if (e.outcome == tool::RoundEvent::Published) published.push_back(e.record);
    }
    void unit(const tool::Stamp&, const tool::UnitEvent& e) override {
        events.push_back(std::string(e.kind == tool::UnitEvent::Stale ? "stale" : "reestablished") +
                         " after " + std::to_string(e.failed_rounds));
        if (e.kind == tool::UnitEvent::Stale) causes.push_back(e.cause);
    }
    void control(const tool::Stamp&, const tool::ControlEvent& e) override {
        events.push_back(
            "control " + e.request->text + " " +
            (e.have_status ? tool::control_result_row(tool::control_result(e)).text : "no status"));
    }
    void record(const tool::Stamp& t, const tool::RecordEvent& e) override {
        if (t.unit != nullptr && e.call == tool::RecordEvent::Published)
            sent.emplace_back(e.data, e.data + e.size);
    }

    std::vector<std::string> events;
    std::vector<tool::StaleCause> causes;  // of each stale event
    std::vector<std::array<unsigned char, glacio::kRecordSize>> published;
    std::vector<std::vector<unsigned char>> sent;  // the records of SendSP
};

// One unit on a scripted line, polled `rounds` rounds.
struct Bench {
    explicit Bench(unsigned interval_ms, std::vector<tool::ControlRequest> controls = {}) {
        events.add(log);
        tool::UnitSetup setup;
        setup.info = {1, "", "scripted"};
        setup.interval_ms = interval_ms;
        setup.controls = std::move(controls);
        unit = &rig.add(setup);
        rig.hook({&link}, events);
        rig.init_settings();
    }

    tool::Summary run(unsigned rounds) {
        tool::LinePoller poller(rounds, line, link, nullptr, {unit}, events);
        poller.run();
        return poller.summaries().at(0);
    }

    // Every request of `n` rounds answered.
    static std::vector<Step> answered_rounds(unsigned n) {
        return std::vector<Step>(n * glacio::kPollRequests, Step::Answer);
    }
    void then(const std::vector<Step>& steps) {
        line.script.insert(line.script.end(), steps.begin(), steps.end());
    }

    ScriptedLine line;
    tool::Sinks events;
    Log log;
    tool::Link link{line, tool::LinkSettings{500, 19200, nullptr}, events};
    tool::Rig rig{GLACIO_PLUGIN_PATH};
    tool::PolledUnit* unit = nullptr;
};

std::vector<std::string> unit_events(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const std::string& e : log)
        if (e.rfind("round", 0) != 0 && e.rfind("control", 0) != 0) out.push_back(e);
    return out;
}

// A silent first request abandons its round at once.
TEST(Poller, UnitGoesStaleAfterTheSetNumberOfFailedRoundsAndIsReestablishedOnce) {
    struct Case {
        unsigned failed;
        std::vector<std::string> unit_events;
    };
    const std::string n = std::to_string(tool::kStaleAfter);
    const std::string n1 = std::to_string(tool::kStaleAfter + 1);
    const Case cases[] = {
        {tool::kStaleAfter - 1, {}},
        {tool::kStaleAfter, {"stale after " + n, "reestablished after " + n}},
        {tool::kStaleAfter + 1, {"stale after " + n, "reestablished after " + n1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failed);
        Bench b(0);
        b.then(Bench::answered_rounds(1));
        b.then(std::vector<Step>(c.failed, Step::Silent));
        const unsigned rounds = 1 + c.failed + 3;  // three published after the failures
        const tool::Summary s = b.run(rounds);
        EXPECT_EQ(unit_events(b.log.events), c.unit_events);
        // Re-established by the first round published after the failures.
        const auto back = std::find(b.log.events.begin(), b.log.events.end(),
                                    "round " + std::to_string(c.failed + 2) + " published");
        ASSERT_NE(back, b.log.events.end());
        if (!c.unit_events.empty()) {
            EXPECT_EQ(*(back + 1), c.unit_events.back());
        }
        EXPECT_FALSE(s.stale);
        EXPECT_EQ(s.published, 4u);
        EXPECT_EQ(s.abandoned, c.failed);
        EXPECT_EQ(s.unanswered, c.failed);
    }
}

TEST(Poller, UnitStillFailingAtTheEndIsStaleInItsSummary) {
    Bench b(0);
    b.then(Bench::answered_rounds(1));
    b.then(std::vector<Step>(tool::kStaleAfter, Step::Silent));
    const tool::Summary s = b.run(1 + tool::kStaleAfter);
    EXPECT_TRUE(s.stale);
    EXPECT_EQ(unit_events(b.log.events),
              std::vector<std::string>{"stale after " + std::to_string(tool::kStaleAfter)});
}

// The stale count starts afresh after every published round, wherever in
// its round a failed one failed. A round: 'P' every request answered, '1' to
// '5' its request of that number unanswered.
TEST(Poller, StaleCountStartsAfreshAfterEveryPublishedRound) {
    struct Case {
        const char* rounds;
        std::vector<std::string> unit_events;
    };
    const Case cases[] = {
        {"12P34P51P", {}},
        {"P555P5", {"stale after 3", "reestablished after 3"}},
        {"1234P5P12", {"stale after 3", "reestablished after 4"}},
        {"111P111", {"stale after 3", "reestablished after 3", "stale after 3"}},
        {"11P11P11P11", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rounds);
        Bench b(0);
        unsigned published = 0;
        for (const char* r = c.rounds; *r != 0; ++r) {
            if (*r == 'P') {
                b.then(Bench::answered_rounds(1));
                ++published;
            } else {
                b.then(std::vector<Step>(static_cast<std::size_t>(*r - '1'), Step::Answer));
                b.then({Step::Silent});
            }
        }
        const unsigned rounds = static_cast<unsigned>(std::string(c.rounds).size());
        const tool::Summary s = b.run(rounds);
        EXPECT_EQ(unit_events(b.log.events), c.unit_events);
        EXPECT_EQ(s.published, published);
        EXPECT_EQ(s.abandoned, rounds - published);
        EXPECT_EQ(s.stale, c.rounds[rounds - 1] != 'P' && c.unit_events.size() % 2 == 1);
    }
}

// Every published round's record is the one the device handed the host in
// SendSP, reported before the round.
TEST(Poller, PublishedRecordsTravelAsRecordEventsBeforeTheirRound) {
    Bench b(0);
    b.then(Bench::answered_rounds(1));
    b.then({Step::Silent});
    b.run(3);
    ASSERT_EQ(b.log.published.size(), 2u);
    ASSERT_EQ(b.log.sent.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(b.log.sent[i], std::vector<unsigned char>(b.log.published[i].begin(),
                                                            b.log.published[i].end()));
}

// The line fails in round 2 at 1 s; each reopening is due `reopen_after`
// after the last, and every round slot that passes meanwhile is missed.
TEST(Poller, RoundSlotsPassingWhileTheLineIsDownAreMissed) {
    struct Case {
        const char* what;
        long long reopen_after_ms;
        unsigned failed_reopens;
        unsigned rounds;
        unsigned missed;
        unsigned next_round;  // the first round polled after the line is back; 0: none
        bool line_down;
    };
    const Case cases[] = {
        // Attempts at 2 s (the slot of round 3), 3 s and 4 s; back for round 6 at 5 s.
        {"a slot per attempt", 1000, 2, 8, 3, 6, false},
        // Attempts at 3.5 s (rounds 3 and 4 passed) and 6 s (5, 6 and 7); round 8 at 7 s.
        {"slots by the clock", 2500, 1, 10, 5, 8, false},
        // Never back: the run still ends after its rounds.
        {"never back", 1000, 1000, 6, 4, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b(1000);
        b.line.reopen_after = std::chrono::milliseconds(c.reopen_after_ms);
        b.line.failed_reopens = c.failed_reopens;
        b.then(Bench::answered_rounds(1));
        b.then({Step::Lose});
        const tool::Summary s = b.run(c.rounds);
        EXPECT_EQ(s.missed, c.missed);
        EXPECT_EQ(s.rounds, c.rounds);
        EXPECT_EQ(s.line_down, c.line_down);
        EXPECT_EQ(s.abandoned, 1u);
        EXPECT_EQ(s.published, c.rounds - 1 - c.missed);
        ASSERT_GE(b.log.events.size(), 2u);
        EXPECT_EQ(b.log.events[1], "round 2 abandoned");
        const std::string back = "round " + std::to_string(c.next_round) + " published";
        if (c.next_round != 0) {
            EXPECT_NE(std::find(b.log.events.begin(), b.log.events.end(), back),
                      b.log.events.end());
            EXPECT_EQ(b.line.reopened(), 1u);
        }
        EXPECT_EQ(b.line.losses(), 1u);
        // Missed slots count as failed rounds.
        EXPECT_EQ(unit_events(b.log.events).front(),
                  "stale after " + std::to_string(tool::kStaleAfter));
        EXPECT_EQ(b.log.causes, std::vector<tool::StaleCause>{tool::StaleCause::LineDown})
            << "the line, not the unit";
    }
}

// Given commands go one after each round; what is left after the last round
// goes after it.
// A re-run gives a unit the live run's numbers: the rounds take them, the
// numbers passed over are missed and failed slots, as the live run counted
// the slots its stale unit let pass, and the unit ends after its last.
TEST(Poller, UnitGivenItsRoundNumbersTakesThemAndMissesTheRest) {
    Bench b(0);
    b.unit->round_numbers = {1, 2, 3, 4, 6, 10};
    b.then(Bench::answered_rounds(1));
    b.then(std::vector<Step>(4, Step::Silent));
    const tool::Summary s = b.run(0);
    EXPECT_EQ(b.log.events, (std::vector<std::string>{
                                "round 1 published", "round 2 abandoned", "round 3 abandoned",
                                "round 4 abandoned", "stale after 3", "round 6 abandoned",
                                "round 10 published", "reestablished after 8"}));
    EXPECT_EQ(s.rounds, 10u);
    EXPECT_EQ(s.missed, 4u);
    EXPECT_EQ(s.abandoned, 4u);
}

TEST(Poller, ControlCommandsGoOnePerRound) {
    const std::vector<tool::ControlRequest> controls = {
        {100, 0, "on"}, {102, 0, "off"}, {106, 21, "setpoint=21"}};
    struct Case {
        unsigned rounds;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {5, {"round 1 published", "control on ok", "round 2 published", "control off ok",
             "round 3 published", "control setpoint=21 ok", "round 4 published",
             "round 5 published"}},
        {2, {"round 1 published", "control on ok", "round 2 published", "control off ok",
             "control setpoint=21 ok"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rounds);
        Bench b(0, controls);
        const tool::Summary s = b.run(c.rounds);
        EXPECT_EQ(b.log.events, c.events);
        EXPECT_EQ(s.controls, 3u);
        EXPECT_EQ(s.controls_failed, 0u);
        EXPECT_EQ(b.line.requests.size(), c.rounds * glacio::kPollRequests + 3);
    }
}

// A command from outside waits for its unit's next round and goes after
// that round's given command.
TEST(Poller, RemoteCommandGoesAfterTheNextRound) {
    tool::ControlInbox inbox;
    Bench b(0, {{100, 0, "on"}});
    b.unit->inbox = &inbox;
    ASSERT_EQ(inbox.offer({102, 0, "off"}), tool::ControlInbox::Offer::Taken);
    b.run(2);
    EXPECT_EQ(b.log.events, (std::vector<std::string>{"round 1 published", "control on ok",
                                                      "control off ok", "round 2 published"}));
    const std::optional<tool::ControlEvent> done = inbox.wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->answered);
}

}  // namespace

namespace {

// What the loop did on a line of several units, by the line's clock.
struct Timeline : tool::Sink {
    struct Round {
        int unit;
        unsigned number;
        bool published;
        long long start_ms, end_ms;
    };
    explicit Timeline(const ScriptedLine& line) : line(line) {}
    void round(const tool::Stamp& t, const tool::RoundEvent& e) override {
        rounds.push_back({t.unit->address, e.number, e.outcome == tool::RoundEvent::Published,
                          line.ms() - e.ms, line.ms()});
    }
    void unit(const tool::Stamp& t, const tool::UnitEvent& e) override {
        events.push_back("unit " + std::to_string(t.unit->address) + " " +
                         (e.kind == tool::UnitEvent::Stale ? "stale" : "reestablished") +
                         " after " + std::to_string(e.failed_rounds));
        if (e.kind == tool::UnitEvent::Stale) causes[t.unit->address] = e.cause;
    }
    std::vector<Round> of(int unit) const {
        std::vector<Round> out;
        for (const Round& r : rounds)
            if (r.unit == unit) out.push_back(r);
        return out;
    }

    const ScriptedLine& line;
    std::vector<Round> rounds;
    std::vector<std::string> events;
    std::map<int, tool::StaleCause> causes;  // of each unit's last stale event
};

// Units on one scripted line at 1 s, each answer 20 ms after its request
// (a round of about 100 ms, as at 19200 baud), a 500 ms timeout.
struct Site {
    explicit Site(const std::vector<int>& addresses) {
        events.add(timeline);
        line.answer_after = std::chrono::milliseconds(20);
        for (int a : addresses) {
            tool::UnitSetup setup;
            setup.info = {static_cast<std::uint8_t>(a), "", "scripted"};
            setup.interval_ms = 1000;
            units.push_back(&rig.add(setup));
        }
        rig.hook(std::vector<tool::Link*>(units.size(), &link), events);
        rig.init_settings();
    }
    // Until the line's clock passes `ms`.
    void run_until(long long ms) {
        line.stop_at = tool::KeptLine::Clock::time_point{} + std::chrono::milliseconds(ms);
        tool::LinePoller poller(0, line, link, nullptr, units, events);
        poller.run();
    }

    ScriptedLine line;
    tool::Sinks events;
    Timeline timeline{line};
    tool::Link link{line, tool::LinkSettings{500, 19200, nullptr}, events};
    tool::Rig rig{GLACIO_PLUGIN_PATH};
    std::vector<tool::PolledUnit*> units;
};

// A silent unit among healthy ones on a line: it goes stale and is then
// tried after 2, 4, then every 8 intervals, the rounds between missed; the
// healthy units keep their interval, none of them made late by its timeouts
// twice in a row; once it answers it is back at its own interval.
TEST(PollerSchedule, SilentUnitIsTriedLessOftenAndStarvesNoOther) {
    struct Case {
        const char* what;
        long long silent_until_ms;
        long long run_ms;
        std::vector<unsigned> tried;  // unit 5's rounds
        std::vector<std::string> events;
    };
    const Case cases[] = {
        // Its first rounds overrun their slots: tried at 0, 2 and 4 s, then
        // at 6, 10, 18, 26, ... s.
        {"silent throughout", 1000000, 12600, {1, 2, 3, 5, 9}, {"unit 5 stale after 3"}},
        {"silent for long", 1000000, 42600, {1, 2, 3, 5, 9, 17, 25, 33, 41},
         {"unit 5 stale after 3"}},
        // Round 9, at 10 s, is the first it answers: 3 + 1 + 1 + 3 failed.
        {"back at 7 s", 7000, 12600, {1, 2, 3, 5, 9, 10, 11},
         {"unit 5 stale after 3", "unit 5 reestablished after 8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site({1, 2, 5, 7});
        site.line.silent_until_ms[5] = c.silent_until_ms;
        site.run_until(c.run_ms);
        const Timeline& t = site.timeline;
        EXPECT_EQ(t.events, c.events);
        std::vector<unsigned> tried;
        for (const Timeline::Round& r : t.of(5)) tried.push_back(r.number);
        EXPECT_EQ(tried, c.tried);
        // Each healthy unit has a round in nearly every one of its slots.
        const long long slots = c.run_ms / 1000 + 1;
        for (int unit : {1, 2, 7}) {
            SCOPED_TRACE(unit);
            unsigned published = 0;
            for (const Timeline::Round& r : t.of(unit))
                if (r.published && r.end_ms <= c.run_ms) ++published;
            EXPECT_GE(published, slots - 2);
        }
        // A round is made late by a failed round that ran over its slot (at
        // a whole second): never two rounds of a unit in a row.
        for (int unit : {1, 2, 5, 7}) {
            SCOPED_TRACE(unit);
            bool late_before = false;
            for (const Timeline::Round& r : t.of(unit)) {
                const long long slot = r.start_ms / 1000 * 1000;
                bool late = false;
                for (const Timeline::Round& f : t.rounds)
                    late = late || (f.unit != unit && !f.published && f.start_ms < r.start_ms &&
                                    f.end_ms > slot);
                EXPECT_FALSE(late && late_before) << "round " << r.number << " at " << r.start_ms;
                late_before = late;
            }
        }
    }
}

// What a unit's going stale says of the line: a unit that never answered
// where no other does either (an address, a speed, the wiring), one silent
// where the others answer (the line is fine), one that stopped.
TEST(PollerSchedule, StaleUnitTellsWhetherTheLineOrTheUnitIsSilent) {
    using C = tool::StaleCause;
    struct Case {
        const char* what;
        std::vector<int> addresses;
        std::map<std::uint8_t, long long> silent_until_ms;
        std::map<int, C> causes;
    };
    const Case cases[] = {
        {"alone and silent", {5}, {{5, 1000000}}, {{5, C::NeverAnswered}}},
        {"all silent",
         {1, 5},
         {{1, 1000000}, {5, 1000000}},
         {{1, C::NeverAnswered}, {5, C::NeverAnswered}}},
        {"silent among others that answer", {1, 5}, {{5, 1000000}}, {{5, C::UnitOnly}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site(c.addresses);
        site.line.silent_until_ms = c.silent_until_ms;
        site.run_until(4600);
        EXPECT_EQ(site.timeline.causes, c.causes);
    }
    Bench b(0);
    b.then(Bench::answered_rounds(1));
    b.then(std::vector<Step>(tool::kStaleAfter, Step::Silent));
    b.run(1 + tool::kStaleAfter);
    EXPECT_EQ(b.log.causes, std::vector<C>{C::Stopped}) << "it answered before";
}

// Once back, a unit that was stale keeps its own interval again: a round a
// second after the other.
TEST(PollerSchedule, UnitBackFromStaleReturnsToItsInterval) {
    Site site({1, 5});
    site.line.silent_until_ms[5] = 3500;
    site.run_until(20600);
    const std::vector<Timeline::Round> five = site.timeline.of(5);
    const auto back = std::find_if(five.begin(), five.end(),
                                   [](const Timeline::Round& r) { return r.published; });
    ASSERT_NE(back, five.end());
    ASSERT_GE(five.end() - back, 5);
    for (auto r = back + 1; r != five.end(); ++r) {
        EXPECT_EQ(r->number, (r - 1)->number + 1);
        EXPECT_TRUE(r->published);
        EXPECT_LT(r->start_ms - (r - 1)->start_ms, 1200);
    }
}

}  // namespace
