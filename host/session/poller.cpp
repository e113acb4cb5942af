#include "host/session/poller.h"

#include "glacio8000/protocol.h"
#include "host/common/signals.h"
#include "host/wire/hex.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

// The counters of a line, field by field, so that one unit's share can be
// taken and summed; the fields are named at compile time, so that each
// becomes a plain subtraction and addition.
template <class Stats, std::uint64_t Stats::*... Field>
struct Fields {
    static_assert(sizeof(Stats) == sizeof...(Field) * sizeof(std::uint64_t), "every counter named");
    // into += after - before
    static void add_difference(Stats& into, const Stats& before, const Stats& after) {
        ((into.*Field += after.*Field - before.*Field), ...);
    }
};
using LinkFields =
    Fields<LinkStats, &LinkStats::requests, &LinkStats::send_failures, &LinkStats::answers,
           &LinkStats::timeouts, &LinkStats::late, &LinkStats::wrong_version,
           &LinkStats::wrong_address, &LinkStats::wrong_class, &LinkStats::link_errors,
           &LinkStats::discarded_bytes>;
using FramingFields =
    Fields<wire::DecoderStats, &wire::DecoderStats::frames, &wire::DecoderStats::garbage_bytes,
           &wire::DecoderStats::bad_checksum, &wire::DecoderStats::bad_hex,
           &wire::DecoderStats::bad_length, &wire::DecoderStats::too_long,
           &wire::DecoderStats::truncated>;

LineCounts counts_of(const Link& link) { return {link.stats(), link.framing()}; }

// into += after - before
void add_difference(LineCounts& into, const LineCounts& before, const LineCounts& after) {
    LinkFields::add_difference(into.link, before.link, after.link);
    FramingFields::add_difference(into.framing, before.framing, after.framing);
}

// Why the device did not go on after an answer.
std::string device_refusal(const PMBusFrame& frame, std::uint8_t code) {
    if (frame.status != wire::kRtnNormal)
        return "the unit answered return code " + wire::hex_byte(frame.status) + " (" +
               wire::return_code_text(frame.status) + ")";
    std::string text =
        "answer refused by the device (" + std::to_string(frame.length) + " data bytes";
    for (const glacio::PollStep& step : glacio::kPollSequence)
        if (step.request == code && step.min_length != 0)
            text += ", " + std::to_string(step.min_length) + " needed";
    return text + ")";
}

// --- A unit's exchanges --------------------------------------------------------

// What every exchange of a unit with its line shares, a round's or a control
// command's: the requests counted under how they ended, and what the line's
// counters gained meanwhile.
class Exchanges {
public:
    Exchanges(PolledUnit& u, Link& link, KeptLine& line, Sinks& events)
        : unit(u), link(link), line(line), events(events) {}

    Stamp now() const { return Stamp::now(&unit.info); }
    long long ms_since(Clock::time_point start) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(line.now() - start).count();
    }

    // `round`: the round the request was made in, 0 for a control command's.
    void done(unsigned round, std::uint8_t code, RequestResult result, std::string why) {
        counts.count(result);
        events.request(now(), {round, code, result, std::move(why)});
    }

    // The device made no request, or the line did not take it (`lost` set).
    std::string not_sent(unsigned round, std::uint8_t code, std::string& lost) {
        const std::string& error = link.send_error();
        if (error.empty()) return "the device sent no request";
        lost = error;
        const std::string why = "not sent: " + error;
        done(round, code, RequestResult::NotSent, why);
        return why;
    }

    std::string unanswered(unsigned round, std::uint8_t code, const Await& a, std::string& lost) {
        std::string why = a.why;
        if (a.result == Await::Lost) {
            lost = a.why;
            why = "line lost: " + a.why;
        }
        done(round, code,
             a.result == Await::Refused ? RequestResult::Refused : RequestResult::Unanswered, why);
        return why;
    }

    void deliver(PMBusFrame& frame) {
        unit.protocol->process(reinterpret_cast<unsigned char*>(&frame),
                               offsetof(PMBusFrame, data) + frame.length);
    }

    // Runs `exchange`, adding what the line's counters gained to the unit's.
    template <class F>
    auto counted(F exchange) {
        const LineCounts before = counts_of(link);
        auto result = exchange();
        add_difference(line_counts, before, counts_of(link));
        return result;
    }

    PolledUnit& unit;
    Link& link;
    KeptLine& line;
    Sinks& events;
    RequestCounts counts;
    LineCounts line_counts;
    PMBusFrame answer{};
};

// --- The round ----------------------------------------------------------------

// One round: the device refreshes, and every request it makes is answered
// until it publishes, a request goes unanswered or the device stops asking.
RoundEvent exchange_round(Exchanges& x, unsigned number, std::string& lost) {
    RoundEvent r;
    r.number = number;
    const auto start = x.line.now();
    Published& published = x.unit.published;
    published.got = false;
    try {
        x.unit.device->RefreshStatus();
        while (!published.got) {
            const std::uint8_t code = x.link.last_code();
            r.request = wire::hex_byte(code);
            if (!x.link.pending()) {
                if (r.why.empty()) r.why = x.not_sent(number, code, lost);
                break;
            }
            // Laid out anew, every byte of it, by each answer.
            PMBusFrame& frame = x.answer;
            const Await a = x.link.await(frame);
            if (!a.answered()) {
                r.why = x.unanswered(number, code, a, lost);
                if (a.result == Await::Interrupted) r.outcome = RoundEvent::Interrupted;
                break;
            }
            const auto sent_before = x.link.stats().requests;
            x.deliver(frame);
            if (published.got || x.link.stats().requests != sent_before) {
                x.done(number, code, RequestResult::Answered, {});
            } else {
                r.why = device_refusal(frame, code);
                x.done(number, code, RequestResult::Refused, r.why);
            }
        }
    } catch (const std::exception& e) {
        r.request = wire::hex_byte(x.link.last_code());
        r.why = std::string("device call failed: ") + e.what();
    }
    if (published.got) {
        r.outcome = RoundEvent::Published;
        r.record = published.record;
    }
    r.ms = x.ms_since(start);
    return r;
}

// --- Control commands ---------------------------------------------------------

// The status read that belongs to a control code is the next code up
// (100 -> 101, 102 -> 103, 106 -> 107).
void read_status(SMDSPDevice& device, int code, ControlEvent& c) {
    const glacio::ControlCode* read = glacio::find_control_code(code + 1);
    if (read == nullptr || read->action != glacio::ControlAction::ReadStatus) return;
    std::int32_t status = 0;
    int len = -1;
    device.DeviceIoControl(read->code, nullptr, 0, &status, sizeof status, len);
    c.have_status = len == static_cast<int>(sizeof status);
    c.status = status;
}

// Hands the command to the device and exchanges the request it makes, if it
// makes one.
void send_control(Exchanges& x, const ControlRequest& req, ControlEvent& c, std::string& lost) {
    unsigned char in[sizeof req.value];
    std::memcpy(in, &req.value, sizeof in);
    const glacio::ControlCode* code = glacio::find_control_code(req.code);
    const bool with_value = code != nullptr && code->setpoint;
    std::int32_t out = 0;
    int out_len = -1;
    const auto sent_before = x.link.stats().requests;
    x.unit.device->DeviceIoControl(req.code, with_value ? in : nullptr,
                                   with_value ? int{sizeof in} : 0, &out, sizeof out, out_len);
    const std::uint8_t request = x.link.last_code();
    c.sent = x.link.pending();
    if (c.sent) {
        PMBusFrame frame{};
        const Await a = x.link.await(frame);
        c.answered = a.answered();
        if (a.answered()) {
            x.deliver(frame);
            x.done(0, request, RequestResult::Answered, {});
        } else {
            c.why = x.unanswered(0, request, a, lost);
        }
    } else if (x.link.stats().requests != sent_before) {
        c.why = x.not_sent(0, request, lost);
    } else {
        c.refused_by_device = true;
        c.why = with_value && std::abs(int{req.value}) > glacio::kSetpointMax
                    ? "value out of range, -" + std::to_string(glacio::kSetpointMax) + " to " +
                          std::to_string(glacio::kSetpointMax)
                    : "the device sent nothing";
    }
}

ControlEvent exchange_control(Exchanges& x, const ControlRequest& req, std::string& lost) {
    ControlEvent c;
    c.request = &req;
    const auto start = x.line.now();
    try {
        send_control(x, req, c, lost);
        read_status(*x.unit.device, req.code, c);
    } catch (const std::exception& e) {
        c.why = std::string("device call failed: ") + e.what();
    }
    c.ms = x.ms_since(start);
    return c;
}

// --- The schedule -------------------------------------------------------------

// When a unit's next round is due and which it is, and how many rounds in a
// row failed: kStaleAfter of them make the unit stale, a published round
// makes it live again.
struct Schedule {
    Clock::time_point next_start;
    unsigned next_round = 1;
    bool done = false;
    unsigned failed_in_row = 0;
    bool stale = false;
    // Polled rounds that failed while the unit was stale, since it last
    // published: they set its retry pace.
    unsigned stale_retries = 0;
    // Whether its last polled round failed, and how long that took: what
    // its next round is likely to cost the others.
    bool failing = false;
    std::chrono::milliseconds cost{0};
    // Whether a failed round of another unit ran past this unit's next
    // slot, and how many of its rounds in a row started late for it.
    bool pushed = false;
    unsigned pushed_in_row = 0;

    // After a round: the next slot. A round that overran its slot is
    // followed on the next tick.
    void next_slot(std::chrono::milliseconds step, Clock::time_point now) {
        next_start += step;
        if (step.count() == 0) next_start = now;
        else if (next_start < now) next_start += ((now - next_start) / step + 1) * step;
    }

    // Slots a stale unit that failed again lets pass before its next try:
    // 1, 3, 7, then 7 (every 2, 4, 8, then 8 intervals). None without an
    // interval, where every unit goes in turn anyway.
    unsigned slots_to_skip(std::chrono::milliseconds step) const {
        if (!stale || !failing || stale_retries == 0 || step.count() == 0) return 0;
        return (1u << std::min(stale_retries, kStaleRetryDoublings)) - 1;
    }

    // True when this made the unit stale.
    bool failed(unsigned n) {
        failed_in_row += n;
        if (stale || failed_in_row < kStaleAfter) return false;
        stale = true;
        return true;
    }

    // True when the unit was stale; `failed_in_row` still says for how long.
    bool published() {
        const bool was = stale;
        stale = false;
        stale_retries = 0;
        return was;
    }
};

}  // namespace

void RequestCounts::count(RequestResult r) {
    switch (r) {
        case RequestResult::Answered: ++answered; break;
        case RequestResult::Unanswered: ++unanswered; break;
        case RequestResult::Refused: ++refused; break;
        case RequestResult::NotSent: ++not_sent; break;
    }
}

// --- One unit -----------------------------------------------------------------

class LinePoller::Unit {
public:
    Unit(PolledUnit& u, Link& link, KeptLine& line, Sinks& events, const LinePoller& poller)
        : x_(u, link, line, events), poller_(poller) {}

    // Whether its last round was published.
    bool answering() const { return totals_.published != 0 && at.failed_in_row == 0; }

    const UnitInfo& info() const { return x_.unit.info; }
    std::chrono::milliseconds interval() const {
        return std::chrono::milliseconds(x_.unit.interval_ms);
    }

    Schedule at;

    // The number of the unit's last round: `rounds` as the loop was given
    // it, or the last of its own numbers.
    unsigned last_round(unsigned rounds) const {
        const std::vector<unsigned>& numbers = x_.unit.round_numbers;
        return numbers.empty() ? rounds : numbers.back();
    }

    // `lost`: set to the system's text when the line failed.
    void poll_round(unsigned rounds, std::string& lost) {
        const std::vector<unsigned>& numbers = x_.unit.round_numbers;
        if (totals_.rounds < numbers.size() && numbers[totals_.rounds] > at.next_round)
            missed(numbers[totals_.rounds] - at.next_round, rounds);
        const RoundEvent r =
            x_.counted([&] { return exchange_round(x_, at.next_round, lost); });
        ++totals_.rounds;
        x_.events.round(x_.now(), r);
        if (r.outcome == RoundEvent::Published) {
            ++totals_.published;
            if (at.published())
                x_.events.unit(x_.now(),
                               {UnitEvent::Reestablished, info().address, at.failed_in_row});
            at.failed_in_row = 0;
        } else {
            ++totals_.abandoned;
            if (r.outcome != RoundEvent::Interrupted) {
                failed(1, !lost.empty());
                if (at.stale) ++at.stale_retries;
            }
        }
        at.failing = r.outcome != RoundEvent::Published && r.outcome != RoundEvent::Interrupted;
        at.cost = std::chrono::milliseconds(std::max(0LL, r.ms));
        const unsigned end = last_round(rounds);
        const bool last = end != 0 && at.next_round == end;
        controls_after_round(last, lost);
        if (last) at.done = true;
        ++at.next_round;
    }

    // The slots to let pass after a round: the schedule's, unless the
    // unit's own numbers say.
    unsigned slots_to_skip() const {
        return x_.unit.round_numbers.empty() ? at.slots_to_skip(interval()) : 0;
    }

    // Round slots of this unit that passed unpolled: while the line was
    // down, let pass while stale, or passed over by its own numbers.
    void missed(unsigned slots, unsigned rounds) {
        const unsigned end = last_round(rounds);
        if (end != 0) slots = std::min(slots, end - at.next_round + 1);
        slots = std::max(slots, 1u);
        totals_.missed += slots;
        at.next_round += slots;
        failed(slots);
        if (end != 0 && at.next_round > end) at.done = true;
    }

    Summary summary(bool line_down) const;

private:
    // `line_lost`: the round failed with the line.
    void failed(unsigned n, bool line_lost = false) {
        if (!at.failed(n)) return;
        const StaleCause cause = line_lost || !x_.line.up()     ? StaleCause::LineDown
                                 : poller_.others_answer(*this) ? StaleCause::UnitOnly
                                 : x_.counts.answered == 0      ? StaleCause::NeverAnswered
                                                                : StaleCause::Stopped;
        x_.events.unit(x_.now(), {UnitEvent::Stale, info().address, at.failed_in_row, cause});
    }

    // One control command after each round; what is left when the rounds
    // are done goes after the last. Then one from the inbox, if one waits.
    void controls_after_round(bool last, std::string& lost) {
        const std::vector<ControlRequest>& given = x_.unit.controls;
        while (lost.empty() && next_control_ < given.size() && !stop_requested()) {
            control(given[next_control_++], lost);
            if (!last) break;
        }
        ControlInbox* inbox = x_.unit.inbox;
        if (inbox != nullptr && lost.empty() && !stop_requested()) {
            if (const std::optional<ControlRequest> remote = inbox->take())
                inbox->done(control(*remote, lost));
        }
    }

    ControlEvent control(const ControlRequest& req, std::string& lost) {
        const ControlEvent c = x_.counted([&] { return exchange_control(x_, req, lost); });
        ++totals_.controls;
        if (!carried_out(c)) ++totals_.controls_failed;
        x_.events.control(x_.now(), c);
        return c;
    }

    Exchanges x_;
    const LinePoller& poller_;
    Summary totals_;
    std::size_t next_control_ = 0;
};

Summary LinePoller::Unit::summary(bool line_down) const {
    Summary s = totals_;
    s.stale = at.stale;
    s.rounds = totals_.rounds + totals_.missed;
    // Commands never sent were not carried out either.
    const unsigned unsent = static_cast<unsigned>(x_.unit.controls.size() - next_control_);
    s.controls += unsent;
    s.controls_failed += unsent;
    const LinkStats& l = x_.line_counts.link;
    const wire::DecoderStats& f = x_.line_counts.framing;
    s.requests = l.requests;
    s.answered = x_.counts.answered;
    s.unanswered = x_.counts.unanswered;
    s.refused = x_.counts.refused;
    s.not_sent = x_.counts.not_sent;
    s.late = l.late;
    s.line_down = line_down;
    s.refused_frames = refused_counts(f, l);
    s.frames_refused = f.refused() + l.not_answers();
    s.noise_bytes = f.garbage_bytes;
    s.discarded_bytes = l.discarded_bytes;
    return s;
}

// --- The line -----------------------------------------------------------------

LinePoller::LinePoller(unsigned rounds, KeptLine& line, Link& link, SimProcess* sim,
                       std::vector<PolledUnit*> units, Sinks& events)
    : rounds_(rounds), line_(line), link_(link), sim_(sim), events_(events) {
    const auto start = line.now();
    for (PolledUnit* u : units) {
        units_.push_back(std::make_unique<Unit>(*u, link, line, events, *this));
        units_.back()->at.next_start = start;
    }
}

LinePoller::~LinePoller() = default;

void LinePoller::run() {
    // A simulator that ends takes its end of the line with it, so the
    // rounds find out first: it is looked for when one failed or the line
    // is down, not between rounds that went well.
    bool ask_sim = true;
    while (!stop_requested() && !reload_requested()) {
        std::string how;
        if (sim_ != nullptr && (ask_sim || !line_.up()) && !sim_->running(how)) {
            events_.note(Stamp::now(), "glacio-sim " + how);
            simulator_gone_ = true;
            return;
        }
        Unit* next = next_unit();
        // Done, even if the line is down: its slots were missed.
        if (next == nullptr) return;
        if (!line_.up()) {
            wait_for_line();
            continue;
        }
        if (!line_.sleep_until(next->at.next_start)) return;

        Schedule& at = next->at;
        at.pushed_in_row = at.pushed ? at.pushed_in_row + 1 : 0;
        at.pushed = false;
        std::string lost;
        next->poll_round(rounds_, lost);
        ask_sim = next->at.failing || !lost.empty();
        events_.round_end();
        if (!lost.empty()) line_.lost(lost);
        const auto now = line_.now();
        if (at.failing)
            for (const auto& u : units_)
                if (u.get() != next && !u->at.done && u->at.next_start < now) u->at.pushed = true;
        // A stale unit's next try is counted from the slot of this one.
        if (const unsigned skip = next->slots_to_skip(); skip != 0 && !at.done) {
            next->missed(skip, rounds_);
            at.next_start += skip * next->interval();
        }
        at.next_slot(next->interval(), now);
    }
}

LinePoller::Unit* LinePoller::next_unit() const {
    // The unit whose round is due first; on a tie, one whose last round did
    // not fail before one whose did, then the first in order.
    const auto before = [](const Unit& a, const Unit& b) {
        if (a.at.next_start != b.at.next_start) return a.at.next_start < b.at.next_start;
        return !a.at.failing && b.at.failing;
    };
    Unit* next = nullptr;
    for (const auto& u : units_)
        if (!u->at.done && (next == nullptr || before(*u, *next))) next = u.get();
    if (next == nullptr || !next->at.failing) return next;
    // A round that is likely to fail again is not let run past the slot of a
    // unit that such a round made late already (or has made late now): that
    // unit goes first.
    const auto ends = std::max(line_.now(), next->at.next_start) + next->at.cost;
    Unit* owed = nullptr;
    for (const auto& u : units_) {
        const Schedule& at = u->at;
        if (u.get() == next || at.done || !(at.pushed || at.pushed_in_row != 0)) continue;
        if (at.next_start < ends && (owed == nullptr || at.next_start < owed->at.next_start))
            owed = u.get();
    }
    return owed != nullptr ? owed : next;
}

bool LinePoller::others_answer(const Unit& unit) const {
    for (const auto& u : units_)
        if (u.get() != &unit && u->answering()) return true;
    return false;
}

void LinePoller::wait_for_line() {
    line_.sleep_until(line_.next_attempt());
    if (stop_requested() || reload_requested()) return;
    if (line_.try_reopen()) link_.reattach(line_.channel());
    // The round slots that passed meanwhile are missed: at least one per
    // attempt, so that a run of N rounds ends even if the line never comes
    // back.
    const auto now = line_.now();
    for (const auto& u : units_) {
        if (u->at.done) continue;
        const auto interval = u->interval();
        unsigned slots = 1;
        if (interval.count() > 0 && now > u->at.next_start)
            slots = static_cast<unsigned>(
                std::min<long long>((now - u->at.next_start) / interval + 1, 1000000));
        u->missed(slots, rounds_);
        u->at.next_start = interval.count() > 0 ? u->at.next_start + slots * interval : now;
    }
    events_.round_end();
}

void LinePoller::add(PolledUnit& unit) {
    units_.push_back(std::make_unique<Unit>(unit, link_, line_, events_, *this));
    units_.back()->at.next_start = line_.now();
}

Summary LinePoller::remove(const PolledUnit& unit) {
    for (auto it = units_.begin(); it != units_.end(); ++it)
        if (&(*it)->info() == &unit.info) {
            const Summary s = (*it)->summary(!line_.up() || simulator_gone_);
            units_.erase(it);
            return s;
        }
    return {};
}

std::vector<Summary> LinePoller::summaries() const {
    std::vector<Summary> s;
    const bool down = !line_.up() || simulator_gone_;
    for (const auto& u : units_) s.push_back(u->summary(down));
    return s;
}

Summary total_of(const std::vector<Summary>& units) {
    Summary t;
    t.units = static_cast<unsigned>(units.size());
    for (const Summary& s : units) {
        t.rounds += s.rounds;
        t.published += s.published;
        t.abandoned += s.abandoned;
        t.missed += s.missed;
        t.stale = t.stale || s.stale;
        t.line_down = t.line_down || s.line_down;
        t.requests += s.requests;
        t.answered += s.answered;
        t.unanswered += s.unanswered;
        t.refused += s.refused;
        t.not_sent += s.not_sent;
        t.late += s.late;
        t.line_losses += s.line_losses;
        t.reopened += s.reopened;
        t.controls += s.controls;
        t.controls_failed += s.controls_failed;
        for (std::size_t i = 0; i < kRefusedReasonCount; ++i)
            t.refused_frames[i] += s.refused_frames[i];
        t.frames_refused += s.frames_refused;
        t.noise_bytes += s.noise_bytes;
        t.discarded_bytes += s.discarded_bytes;
    }
    return t;
}

}  // namespace tool
