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

// Failed rounds in a row after which a unit counts as stale.
constexpr unsigned kStaleAfter = 3;

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

bool sleep_until(Clock::time_point when) {
    return pause_unless_stopped(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count()));
}

// The counters of a line, field by field, so that one unit's share can be
// taken and summed.
constexpr std::uint64_t LinkStats::*kLinkFields[] = {
    &LinkStats::requests,      &LinkStats::send_failures, &LinkStats::answers,
    &LinkStats::timeouts,      &LinkStats::late,          &LinkStats::wrong_version,
    &LinkStats::wrong_address, &LinkStats::wrong_class,   &LinkStats::link_errors,
    &LinkStats::discarded_bytes,
};
constexpr std::uint64_t wire::DecoderStats::*kFramingFields[] = {
    &wire::DecoderStats::frames,     &wire::DecoderStats::garbage_bytes,
    &wire::DecoderStats::bad_checksum, &wire::DecoderStats::bad_hex,
    &wire::DecoderStats::bad_length, &wire::DecoderStats::too_long,
    &wire::DecoderStats::truncated,
};

LineCounts counts_of(const Link& link) { return {link.stats(), link.framing()}; }

// into += after - before
void add_difference(LineCounts& into, const LineCounts& before, const LineCounts& after) {
    for (auto f : kLinkFields) into.link.*f += after.link.*f - before.link.*f;
    for (auto f : kFramingFields) into.framing.*f += after.framing.*f - before.framing.*f;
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
    Unit(PolledUnit& u, Link& link, Sinks& events) : u_(u), link_(link), events_(events) {}

    const UnitInfo& info() const { return u_.info; }
    Stamp now() const { return Stamp::now(&u_.info); }

    std::chrono::milliseconds interval() const { return std::chrono::milliseconds(u_.interval_ms); }

    // After a round: the next slot. A round that overran its slot is
    // followed on the next tick.
    void schedule(Clock::time_point now) {
        const auto step = interval();
        next_start += step;
        if (step.count() == 0) next_start = now;
        else if (next_start < now) next_start += ((now - next_start) / step + 1) * step;
    }

    // The next round's slot and number.
    Clock::time_point next_start;
    unsigned next_round = 1;
    bool done = false;

    // `lost`: set to the system's text when the line failed.
    void poll_round(unsigned rounds, std::string& lost) {
        const LineCounts before = counts_of(link_);
        const RoundEvent r = exchange_round(lost);
        add_difference(line_counts_, before, counts_of(link_));
        ++totals_.rounds;
        events_.round(now(), r);
        if (r.outcome == RoundEvent::Published) {
            ++totals_.published;
            if (totals_.stale)
                events_.unit(now(), {UnitEvent::Reestablished, u_.info.address, failed_in_row_});
            totals_.stale = false;
            failed_in_row_ = 0;
        } else {
            ++totals_.abandoned;
            if (r.outcome != RoundEvent::Interrupted) failed(1);
        }
        // One control command after each round; what is left when the
        // rounds are done goes after the last.
        const bool last = rounds != 0 && next_round == rounds;
        while (lost.empty() && next_control_ < u_.controls.size() && !stop_requested()) {
            control(u_.controls[next_control_++], lost);
            if (!last) break;
        }
        if (u_.inbox != nullptr && lost.empty() && !stop_requested()) {
            if (const std::optional<ControlRequest> remote = u_.inbox->take())
                u_.inbox->done(control(*remote, lost));
        }
        if (last) done = true;
        ++next_round;
    }

    // Rounds of this unit that passed while the line was down.
    void missed(unsigned slots, unsigned rounds) {
        if (rounds != 0) slots = std::min(slots, rounds - next_round + 1);
        slots = std::max(slots, 1u);
        totals_.missed += slots;
        next_round += slots;
        failed(slots);
        if (rounds != 0 && next_round > rounds) done = true;
    }

    Summary summary(bool line_down) const {
        Summary s = totals_;
        s.rounds = totals_.rounds + totals_.missed;
        // Commands never sent were not carried out either.
        const unsigned unsent = static_cast<unsigned>(u_.controls.size() - next_control_);
        s.controls += unsent;
        s.controls_failed += unsent;
        s.requests = line_counts_.link.requests;
        s.answered = counts_.answered;
        s.unanswered = counts_.unanswered;
        s.refused = counts_.refused;
        s.not_sent = counts_.not_sent;
        s.late = line_counts_.link.late;
        s.line_down = line_down;
        const LinkStats& l = line_counts_.link;
        const wire::DecoderStats& f = line_counts_.framing;
        s.refused_frames = refused_counts(f, l);
        s.frames_refused = f.refused() + l.not_answers();
        s.noise_bytes = f.garbage_bytes;
        s.discarded_bytes = l.discarded_bytes;
        return s;
    }

private:
    void failed(unsigned n) {
        failed_in_row_ += n;
        if (!totals_.stale && failed_in_row_ >= kStaleAfter) {
            totals_.stale = true;
            events_.unit(now(), {UnitEvent::Stale, u_.info.address, failed_in_row_});
        }
    }

    RoundEvent exchange_round(std::string& lost) {
        RoundEvent r;
        r.number = next_round;
        const auto start = Clock::now();
        Published& published = u_.published;
        published.got = false;
        try {
            u_.device->RefreshStatus();
            while (!published.got) {
                const std::uint8_t code = link_.last_code();
                r.request = wire::hex_byte(code);
                if (!link_.pending()) {
                    if (r.why.empty()) r.why = not_sent(code, lost);
                    break;
                }
                PMBusFrame frame{};
                const Await a = link_.await(frame);
                if (!a.answered()) {
                    r.why = finish_unanswered(code, a, lost);
                    if (a.result == Await::Interrupted) r.outcome = RoundEvent::Interrupted;
                    break;
                }
                const auto sent_before = link_.stats().requests;
                deliver(frame);
                if (published.got || link_.stats().requests != sent_before) {
                    done_request(code, RequestResult::Answered, {});
                } else {
                    r.why = device_refusal(frame, code);
                    done_request(code, RequestResult::Refused, r.why);
                }
            }
        } catch (const std::exception& e) {
            r.request = wire::hex_byte(link_.last_code());
            r.why = std::string("device call failed: ") + e.what();
        }
        if (published.got) {
            r.outcome = RoundEvent::Published;
            r.record = published.record;
        }
        r.ms = elapsed_ms(start);
        return r;
    }

    ControlEvent control(const ControlRequest& req, std::string& lost) {
        const LineCounts before = counts_of(link_);
        ControlEvent c;
        c.request = &req;
        round_ = 0;
        const auto start = Clock::now();
        try {
            unsigned char in[sizeof req.value];
            std::memcpy(in, &req.value, sizeof in);
            const glacio::ControlCode* code = glacio::find_control_code(req.code);
            const bool with_value = code != nullptr && code->setpoint;
            std::int32_t out = 0;
            int out_len = -1;
            const auto sent_before = link_.stats().requests;
            u_.device->DeviceIoControl(req.code, with_value ? in : nullptr,
                                       with_value ? int{sizeof in} : 0, &out, sizeof out, out_len);
            const std::uint8_t request = link_.last_code();
            c.sent = link_.pending();
            if (c.sent) {
                PMBusFrame frame{};
                const Await a = link_.await(frame);
                c.answered = a.answered();
                if (a.answered()) {
                    deliver(frame);
                    done_request(request, RequestResult::Answered, {});
                } else {
                    c.why = finish_unanswered(request, a, lost);
                }
            } else if (link_.stats().requests != sent_before) {
                c.why = not_sent(request, lost);
            } else {
                c.refused_by_device = true;
                c.why = with_value && std::abs(int{req.value}) > glacio::kSetpointMax
                            ? "value out of range, -" + std::to_string(glacio::kSetpointMax) +
                                  " to " + std::to_string(glacio::kSetpointMax)
                            : "the device sent nothing";
            }
            read_status(req.code, c);
        } catch (const std::exception& e) {
            c.why = std::string("device call failed: ") + e.what();
        }
        c.ms = elapsed_ms(start);
        add_difference(line_counts_, before, counts_of(link_));
        ++totals_.controls;
        if (!(c.have_status && c.status == glacio::CTL_OK)) ++totals_.controls_failed;
        events_.control(now(), c);
        return c;
    }

    void done_request(std::uint8_t code, RequestResult result, std::string why) {
        counts_.count(result);
        events_.request(now(), {round_ == 0 ? 0 : next_round, code, result, std::move(why)});
    }

    std::string not_sent(std::uint8_t code, std::string& lost) {
        const std::string& error = link_.send_error();
        if (error.empty()) return "the device sent no request";
        lost = error;
        const std::string why = "not sent: " + error;
        done_request(code, RequestResult::NotSent, why);
        return why;
    }

    std::string finish_unanswered(std::uint8_t code, const Await& a, std::string& lost) {
        std::string why = a.why;
        if (a.result == Await::Lost) {
            lost = a.why;
            why = "line lost: " + a.why;
        }
        done_request(code,
                     a.result == Await::Refused ? RequestResult::Refused : RequestResult::Unanswered,
                     why);
        return why;
    }

    void deliver(PMBusFrame& frame) {
        u_.protocol->process(reinterpret_cast<unsigned char*>(&frame),
                             offsetof(PMBusFrame, data) + frame.length);
    }

    // The status read that belongs to a control code is the next code up
    // (100 -> 101, 102 -> 103, 106 -> 107).
    void read_status(int code, ControlEvent& c) {
        const glacio::ControlCode* read = glacio::find_control_code(code + 1);
        if (read == nullptr || read->action != glacio::ControlAction::ReadStatus) return;
        std::int32_t status = 0;
        int len = -1;
        u_.device->DeviceIoControl(read->code, nullptr, 0, &status, sizeof status, len);
        c.have_status = len == static_cast<int>(sizeof status);
        c.status = status;
    }

    PolledUnit& u_;
    Link& link_;
    Sinks& events_;
    Summary totals_;
    RequestCounts counts_;
    LineCounts line_counts_;
    unsigned failed_in_row_ = 0;
    std::size_t next_control_ = 0;
    unsigned round_ = 1;  // 0 while a control command is exchanged
};

// --- The line -----------------------------------------------------------------

LinePoller::LinePoller(unsigned rounds, LineKeeper& line, Link& link, SimProcess* sim,
                       std::vector<PolledUnit*> units, Sinks& events)
    : rounds_(rounds), line_(line), link_(link), sim_(sim), events_(events) {
    const auto start = Clock::now();
    for (PolledUnit* u : units) {
        units_.push_back(std::make_unique<Unit>(*u, link, events));
        units_.back()->next_start = start;
    }
}

LinePoller::~LinePoller() = default;

void LinePoller::run() {
    while (!stop_requested()) {
        std::string how;
        if (sim_ != nullptr && !sim_->running(how)) {
            events_.note(Stamp::now(), "glacio-sim " + how);
            simulator_gone_ = true;
            return;
        }
        if (!line_.up()) {
            wait_for_line();
            continue;
        }
        // The unit whose round is due first; on a tie, the first in order.
        Unit* next = nullptr;
        for (const auto& u : units_)
            if (!u->done && (next == nullptr || u->next_start < next->next_start)) next = u.get();
        if (next == nullptr) return;
        if (!sleep_until(next->next_start)) return;

        std::string lost;
        next->poll_round(rounds_, lost);
        events_.round_end();
        if (!lost.empty()) line_.lost(lost);
        next->schedule(Clock::now());
    }
}

void LinePoller::wait_for_line() {
    sleep_until(line_.next_attempt());
    if (stop_requested()) return;
    if (line_.try_reopen()) link_.reattach(line_.fd());
    // The round slots that passed meanwhile are missed: at least one per
    // attempt, so that a run of N rounds ends even if the line never comes
    // back.
    const auto now = Clock::now();
    for (const auto& u : units_) {
        if (u->done) continue;
        const auto interval = u->interval();
        unsigned slots = 1;
        if (interval.count() > 0 && now > u->next_start)
            slots = static_cast<unsigned>(
                std::min<long long>((now - u->next_start) / interval + 1, 1000000));
        u->missed(slots, rounds_);
        u->next_start = interval.count() > 0 ? u->next_start + slots * interval : now;
    }
    events_.round_end();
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
