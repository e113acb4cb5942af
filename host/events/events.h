// glacio-host run as a stream of events: the poll loop says what happened on
// the line and to the unit, in the order it happened, and sinks (the text and
// JSON printers, the frame log, a log file) each make of it what they show.
// A sink is added without touching the loop.
#pragma once

#include "glacio8000/protocol.h"
#include "glacio8000/record.h"
#include "host/common/round_outcome.h"
#include "host/common/word_table.h"
#include "host/options/options.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace tool {

// A unit polled: how it is named in every line and object about it.
struct UnitInfo {
    std::uint8_t address = 1;
    std::string name;  // from the configuration; "" when it has none
    std::string port;  // its line
    // How every output names the unit: its address in decimal ("10"), or
    // its name; the JSON `unit` member is the address as a number, or the
    // name.
    std::string label() const;
};

// When something happened and to which unit: the wall time for people and
// files, the monotonic time for intervals. `unit` is null for what concerns
// a whole line.
struct Stamp {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point mono;
    const UnitInfo* unit = nullptr;
    static Stamp now(const UnitInfo* unit = nullptr) {
        return {std::chrono::system_clock::now(), std::chrono::steady_clock::now(), unit};
    }
};

// ISO 8601 local time with milliseconds and the UTC offset:
// 2026-12-18T17:20:01.123+01:00.
std::string iso_time(std::chrono::system_clock::time_point t);

// iso_time() written into a buffer of the caller's. The text up to the
// second and the offset are kept from the last call, so only a call in
// another second asks the system for the local time (a change of the
// offset falls on a whole second); the zone is the one the process had
// when that second was first written.
class IsoTimeWriter {
public:
    static constexpr std::size_t kRoom = 64;
    // Writes iso_time(t) into out[0 .. kRoom - 1], without a terminating
    // zero; returns the end.
    char* write(std::chrono::system_clock::time_point t, char* out);

private:
    bool have_ = false;
    long long second_ = 0;    // of the text held
    char head_[kRoom] = {};   // "2026-12-18T17:20:01."
    std::size_t head_size_ = 0;
    char offset_[16] = {};    // "+01:00"
    std::size_t offset_size_ = 0;
};

struct LineEvent {
    enum Kind { Opened, Lost, Reopened };
    Kind kind;
    std::string port;   // the path polled
    std::string error;  // Lost: the system's text
    unsigned attempt = 0;  // Reopened: the attempt that succeeded
};

// A line event's words in each output that shows it; nullptr where the
// output does not (a line opened is only in captures).
struct LineEventRow {
    LineEvent::Kind kind;
    const char* capture;      // a capture's line `result`
    const char* json;         // a JSON line's `event`
    const char* history;      // the history's unit_events.kind (a CHECK of its layout)
    const char* text;         // the text line's verb for a local line
    const char* text_remote;  // and for a line behind a serial device server
    const char* snmp_key;     // the SNMP notification's key
    const char* snmp_label;   // and its label
};
inline constexpr LineEventRow kLineEvents[] = {
    {LineEvent::Opened, "opened", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {LineEvent::Lost, "lost", "line_lost", "line_lost", "lost", "lost", "line_lost",
     "serial line lost"},
    {LineEvent::Reopened, "reopened", "line_reopened", "line_reopened", "reopened", "reconnected",
     "line_reopened", "serial line reopened"},
};
static_assert(rows_follow_enum(kLineEvents, &LineEventRow::kind) &&
                  std::size(kLineEvents) == LineEvent::Reopened + 1,
              "a row for every line event, in the order of the enum");
inline constexpr const LineEventRow& line_event_row(LineEvent::Kind k) { return kLineEvents[k]; }

// Why a frame that came in was refused: broken on the line, or good but not
// the answer to what was asked.
enum class RefusedReason : std::uint8_t {
    BadChecksum,
    BadHex,
    BadLength,
    TooLong,
    Truncated,
    WrongAddress,
    WrongVersion,
    WrongClass,
    LinkError,  // the unit could not take the request; the last reason
};

// Where a reason is in the table and in every count by reason.
constexpr std::size_t reason_index(RefusedReason r) { return static_cast<std::size_t>(r); }

// Every reason's `name` (a summary's and the status JSON's member, the
// metrics label) and its words in frame logs and round lines, in the order
// of the enum, which is the order summaries list them in.
struct RefusedReasonRow {
    RefusedReason reason;
    const char* name;
    const char* text;
};
inline constexpr RefusedReasonRow kRefusedReasons[] = {
    {RefusedReason::BadChecksum, "bad_checksum", "bad checksum"},
    {RefusedReason::BadHex, "bad_hex", "bad hex digit"},
    {RefusedReason::BadLength, "bad_length", "bad length"},
    {RefusedReason::TooLong, "too_long", "frame too long"},
    {RefusedReason::Truncated, "truncated", "frame cut short"},
    {RefusedReason::WrongAddress, "wrong_address", "answer from address"},
    {RefusedReason::WrongVersion, "wrong_version", "answer in version"},
    {RefusedReason::WrongClass, "wrong_class", "answer of device class"},
    {RefusedReason::LinkError, "link_errors", "return code"},
};
inline constexpr std::size_t kRefusedReasonCount = std::size(kRefusedReasons);

constexpr bool refused_reasons_in_order() {
    for (std::size_t i = 0; i < kRefusedReasonCount; ++i)
        if (reason_index(kRefusedReasons[i].reason) != i) return false;
    return true;
}
static_assert(refused_reasons_in_order() &&
                  kRefusedReasonCount == reason_index(RefusedReason::LinkError) + 1,
              "a row for every refused reason, in the order of the enum");

inline const RefusedReasonRow& refused_reason_row(RefusedReason r) {
    return kRefusedReasons[reason_index(r)];
}

// Refused frames counted by reason, indexed by the enum.
using RefusedCounts = std::array<std::uint64_t, kRefusedReasonCount>;

// A refused frame: its reason, and for a good frame what it held instead
// ("2", the address it came from; "03 (busy)", the return code).
struct Refusal {
    RefusedReason reason = RefusedReason::BadChecksum;
    std::string detail;
    // "bad checksum", "answer from address 2".
    std::string text() const;
};

// What became of a chunk that came in.
enum class FrameFate : std::uint8_t {
    Taken,         // the answer to the outstanding request
    Refused,       // a frame, broken or not the answer
    Noise,         // bytes outside any frame
    LeftOver,      // not reported yet when the next request went out
    ThrownAway,    // on the line when the next request went out, never read
    Interrupted,   // coming when a stop was asked for
    LineLost,      // coming when the line failed
    Incomplete,    // a frame begun and not ended when the time was up
    Late,          // the answer, after its request was given up: dropped
    AfterTimeout,  // dropped while the line settled after a timeout
};

// Bytes as they went out or came in. A received chunk is logged a frame (or
// a run of noise) at a time with what became of it; the bytes held are
// bounded (kMaxShown), `total` says how many there were.
struct FrameEvent {
    static constexpr std::size_t kMaxShown = 64;
    bool sent;
    std::vector<std::uint8_t> bytes;  // at most kMaxShown
    std::size_t total = 0;
    FrameFate fate = FrameFate::Taken;  // received
    Refusal refusal;                    // fate Refused
    // What became of it, in words: "" when sent or taken as the answer.
    std::string verdict() const;
};

// How a request ended: each one is counted under exactly one of these.
enum class RequestResult { Answered, Unanswered, Refused, NotSent };

// Every result's `name` (a summary's member, the metrics label, the status
// JSON's member) and its words in capture files and the text summary, in
// the order of the enum.
struct RequestResultRow {
    RequestResult result;
    const char* name;
    const char* text;
};
inline constexpr RequestResultRow kRequestResults[] = {
    {RequestResult::Answered, "answered", "answered"},
    {RequestResult::Unanswered, "unanswered", "unanswered"},
    {RequestResult::Refused, "refused", "refused"},
    {RequestResult::NotSent, "not_sent", "not sent"},
};
inline constexpr std::size_t kRequestResultCount = std::size(kRequestResults);
static_assert(rows_follow_enum(kRequestResults, &RequestResultRow::result) &&
                  kRequestResultCount == static_cast<std::size_t>(RequestResult::NotSent) + 1,
              "a row for every request result, in the order of the enum");
inline constexpr const RequestResultRow& request_result_row(RequestResult r) {
    return kRequestResults[static_cast<std::size_t>(r)];
}

// The words: "not sent".
const char* request_result_name(RequestResult r);

struct RequestEvent {
    unsigned round = 0;  // 0 for a control command's request
    std::uint8_t code = 0;
    RequestResult result = RequestResult::Answered;
    std::string why;  // unless answered
};

// An answer that came after its request was given up.
struct LateEvent {
    std::uint8_t code = 0;   // the request it answered
    long long after_ms = 0;  // from the request
};

struct RoundEvent : RoundOutcomes {
    unsigned number = 0;
    Outcome outcome = Abandoned;
    long long ms = 0;
    std::array<unsigned char, glacio::kRecordSize> record{};  // Published
    std::string request;  // otherwise: the request left unanswered or refused
    std::string why;
};

// A record the device handed the host in a host call: published for the
// controller (SendSP) or stored in the device's history (SaveDeviceHistory),
// in the order the calls were made. The bytes are the call's, whatever their
// length, and are the caller's: they last as long as the event is being
// handed on, so a sink that keeps them keeps a copy.
struct RecordEvent {
    enum Call { Published, Stored };
    Call call = Published;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// A record call's words: the host framework's call, which the host hooks
// listen for, and the history's records' `call`.
struct RecordCallRow {
    RecordEvent::Call call;
    const char* host_call;
    const char* history;  // earlier_records.call, records.call in layout 1 (a CHECK of the layout)
};
inline constexpr RecordCallRow kRecordCalls[] = {
    {RecordEvent::Published, "SendSP", "SendSP"},
    {RecordEvent::Stored, "SaveDeviceHistory", "SaveDeviceHistory"},
};
static_assert(rows_follow_enum(kRecordCalls, &RecordCallRow::call) &&
                  std::size(kRecordCalls) == RecordEvent::Stored + 1,
              "a row for every record call, in the order of the enum");
inline constexpr const RecordCallRow& record_call_row(RecordEvent::Call c) {
    return kRecordCalls[c];
}

// What the line tells of why a unit went stale.
enum class StaleCause : std::uint8_t {
    Stopped,        // it answered before, and no other unit of its line answers now
    NeverAnswered,  // no answer since the run began, nor from another unit of its line
    UnitOnly,       // the line's other units answer: the line is fine, this unit is not
    LineDown,       // its rounds were missed while the line was down
};

// A cause's hint after the stale line of the text output: what to look at;
// "" where the line says enough (the loss of the line came first).
struct StaleCauseRow {
    StaleCause cause;
    const char* text;
};
inline constexpr StaleCauseRow kStaleCauses[] = {
    {StaleCause::Stopped, ""},
    {StaleCause::NeverAnswered,
     "no answer since the run began: check the unit's address, the line's speed, parity and "
     "stop bits, the wiring (A and B swapped, a loose wire) and the "
     "termination at the ends of the bus"},
    {StaleCause::UnitOnly,
     "the line is fine (other units on it answer) and this unit is not answering: check its "
     "address, its power and its own wiring"},
    {StaleCause::LineDown, ""},
};
static_assert(rows_follow_enum(kStaleCauses, &StaleCauseRow::cause) &&
                  std::size(kStaleCauses) == static_cast<std::size_t>(StaleCause::LineDown) + 1,
              "a row for every stale cause, in the order of the enum");
inline constexpr const StaleCauseRow& stale_cause_row(StaleCause c) {
    return kStaleCauses[static_cast<std::size_t>(c)];
}

struct UnitEvent {
    enum Kind { Stale, Reestablished };
    Kind kind;
    std::uint8_t address = 0;
    unsigned failed_rounds = 0;
    StaleCause cause = StaleCause::Stopped;  // Stale
};

// A unit event's words in each output that shows it.
struct UnitEventRow {
    UnitEvent::Kind kind;
    const char* capture;     // a capture's unit `result`
    const char* json;        // a JSON line's `event`
    const char* history;     // the history's unit_events.kind (a CHECK of its layout)
    const char* text;        // the text line's first word
    const char* snmp_key;    // the SNMP notification's key
    const char* snmp_label;  // and its label
};
inline constexpr UnitEventRow kUnitEvents[] = {
    {UnitEvent::Stale, "stale", "stale", "stale", "stale", "stale", "unit stale"},
    {UnitEvent::Reestablished, "reestablished", "reestablished", "reestablished", "re-established",
     "reestablished", "unit re-established"},
};
static_assert(rows_follow_enum(kUnitEvents, &UnitEventRow::kind) &&
                  std::size(kUnitEvents) == UnitEvent::Reestablished + 1,
              "a row for every unit event, in the order of the enum");
inline constexpr const UnitEventRow& unit_event_row(UnitEvent::Kind k) { return kUnitEvents[k]; }

struct ControlEvent {
    const ControlRequest* request = nullptr;
    bool refused_by_device = false;  // the device sent nothing: the value is out of its range
    bool sent = false;
    bool answered = false;
    bool have_status = false;
    std::int32_t status = 0;
    long long ms = 0;
    std::string why;
};

// What came of a control command: the status read back after it, or why
// there was none.
enum class ControlResult : std::uint8_t {
    Pending,
    Ok,
    Unsupported,
    Failed,
    UnknownStatus,    // a status the device should not give
    RefusedByDevice,  // the device sent nothing: the value is out of its range
    NoStatus,         // not sent, or no answer: nothing read back
};

// A result's status and its words in each output that names it; nullptr
// where the output does not (the JSON outputs give `status_text` only for a
// status read back).
struct ControlResultRow {
    ControlResult result;
    std::int32_t status;  // glacio::ControlStatus; 0 for a result without one
    const char* text;     // text lines, after the status
    const char* json;     // a JSON line's `status_text`
    const char* history;  // the history's controls.result
    const char* http;     // `status_text` in the status JSON's last_control and in the
                          // answer to a control request over HTTP
    const char* mqtt;     // the control outcome's `status_text`
    const char* meaning;  // in the run's help, after the status; "" for none
};
inline constexpr ControlResultRow kControlResults[] = {
    {ControlResult::Pending, glacio::CTL_PENDING, "pending", "pending", "pending", "pending",
     "pending", "sent, no answer yet"},
    {ControlResult::Ok, glacio::CTL_OK, "ok", "ok", "ok", "ok", "ok", "carried out"},
    {ControlResult::Unsupported, glacio::CTL_UNSUPPORTED, "unsupported", "unsupported",
     "unsupported", "unsupported", "unsupported", ""},
    {ControlResult::Failed, glacio::CTL_FAILED, "failed", "failed", "failed", "failed", "failed",
     "refused by the unit or by the device"},
    {ControlResult::UnknownStatus, 0, "unknown", "unknown", "unknown", "unknown", "unknown", ""},
    {ControlResult::RefusedByDevice, 0, "refused by the device", nullptr, "refused by the device",
     nullptr, nullptr, ""},
    {ControlResult::NoStatus, 0, nullptr, nullptr, "no status", nullptr, nullptr, ""},
};
static_assert(rows_follow_enum(kControlResults, &ControlResultRow::result) &&
                  std::size(kControlResults) ==
                      static_cast<std::size_t>(ControlResult::NoStatus) + 1,
              "a row for every control result, in the order of the enum");
// The results that are a status the device gives: the table's first rows.
inline constexpr std::size_t kControlStatusCount = 4;
static_assert(kControlResults[kControlStatusCount - 1].result == ControlResult::Failed,
              "the statuses first");

inline constexpr const ControlResultRow& control_result_row(ControlResult r) {
    return kControlResults[static_cast<std::size_t>(r)];
}
// The result of a status read back.
ControlResult control_status_result(std::int32_t status);
// The result of a command: its status's, or why it has none.
ControlResult control_result(const ControlEvent& e);
// Whether the unit carried the command out: it read back ok.
bool carried_out(const ControlEvent& e);

// The counts of one unit, or the total of all (`unit` null) in a summary.
struct Summary {
    unsigned units = 1;
    unsigned rounds = 0;
    unsigned published = 0;
    unsigned abandoned = 0;
    unsigned missed = 0;  // round slots that passed while the line was down
    bool stale = false;
    bool line_down = false;  // the line was lost and not back at the end
    std::uint64_t requests = 0;
    std::uint64_t answered = 0;
    std::uint64_t unanswered = 0;
    std::uint64_t refused = 0;
    std::uint64_t not_sent = 0;
    std::uint64_t late = 0;
    std::uint64_t line_losses = 0;
    std::uint64_t reopened = 0;
    unsigned controls = 0;
    unsigned controls_failed = 0;  // not carried out: refused, unanswered or not sent
    // Refused frames by reason, for the breakdown.
    RefusedCounts refused_frames{};
    std::uint64_t frames_refused = 0;
    std::uint64_t noise_bytes = 0;
    std::uint64_t discarded_bytes = 0;
};

// A summary's member by its name in the JSON summary, in the order that
// writes them, and whether a capture's `end` line has it too. The counts by
// round outcome and by request result are named by those tables.
struct SummaryMemberRow {
    enum Kind { Count, Flag, Reasons };
    const char* name;
    Kind kind;
    // Count, Flag (0 or 1); none for Reasons, which is refused_frames by reason.
    std::uint64_t (*value)(const Summary&);
    bool total_only;  // in the summary of all units only
    bool in_capture;
};
template <auto member>
std::uint64_t summary_count(const Summary& s) {
    return static_cast<std::uint64_t>(s.*member);
}
inline constexpr SummaryMemberRow kSummaryMembers[] = {
    {"units", SummaryMemberRow::Count, &summary_count<&Summary::units>, true, false},
    {"rounds", SummaryMemberRow::Count, &summary_count<&Summary::rounds>, false, true},
    {round_outcome_row(RoundOutcomes::Published).summary, SummaryMemberRow::Count,
     &summary_count<&Summary::published>, false, true},
    {round_outcome_row(RoundOutcomes::Abandoned).summary, SummaryMemberRow::Count,
     &summary_count<&Summary::abandoned>, false, true},
    {"missed", SummaryMemberRow::Count, &summary_count<&Summary::missed>, false, false},
    {"stale", SummaryMemberRow::Flag, &summary_count<&Summary::stale>, false, false},
    {"line_down", SummaryMemberRow::Flag, &summary_count<&Summary::line_down>, false, false},
    {"requests", SummaryMemberRow::Count, &summary_count<&Summary::requests>, false, false},
    {request_result_row(RequestResult::Answered).name, SummaryMemberRow::Count,
     &summary_count<&Summary::answered>, false, false},
    {request_result_row(RequestResult::Unanswered).name, SummaryMemberRow::Count,
     &summary_count<&Summary::unanswered>, false, false},
    {request_result_row(RequestResult::Refused).name, SummaryMemberRow::Count,
     &summary_count<&Summary::refused>, false, false},
    {request_result_row(RequestResult::NotSent).name, SummaryMemberRow::Count,
     &summary_count<&Summary::not_sent>, false, false},
    {"late", SummaryMemberRow::Count, &summary_count<&Summary::late>, false, false},
    {"frames_refused", SummaryMemberRow::Count, &summary_count<&Summary::frames_refused>, false,
     false},
    {"refused_frames", SummaryMemberRow::Reasons, nullptr, false, false},
    {"noise_bytes", SummaryMemberRow::Count, &summary_count<&Summary::noise_bytes>, false, false},
    {"discarded_bytes", SummaryMemberRow::Count, &summary_count<&Summary::discarded_bytes>, false,
     false},
    {"line_losses", SummaryMemberRow::Count, &summary_count<&Summary::line_losses>, false, false},
    {"reopened", SummaryMemberRow::Count, &summary_count<&Summary::reopened>, false, false},
    {"controls", SummaryMemberRow::Count, &summary_count<&Summary::controls>, false, false},
    {"controls_failed", SummaryMemberRow::Count, &summary_count<&Summary::controls_failed>, false,
     false},
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void started(const Stamp&, const std::string& /*what*/) {}
    virtual void line(const Stamp&, const LineEvent&) {}
    virtual void frame(const Stamp&, const FrameEvent&) {}
    // Every byte that went to the line (`sent`) or came from it, in order,
    // in the pieces it was written and read in, unbounded by FrameEvent's
    // limit: for a sink that keeps a capture.
    virtual void raw(const Stamp&, bool /*sent*/, const std::uint8_t* /*bytes*/, std::size_t /*n*/) {}
    // Whether the sink does anything with frame() and raw(). One that does
    // not says so, and the line then builds no such events when no sink
    // takes them.
    virtual bool takes_frames() const { return true; }
    virtual bool takes_raw() const { return true; }
    virtual void request(const Stamp&, const RequestEvent&) {}
    virtual void late(const Stamp&, const LateEvent&) {}
    virtual void record(const Stamp&, const RecordEvent&) {}
    virtual void round(const Stamp&, const RoundEvent&) {}
    virtual void unit(const Stamp&, const UnitEvent&) {}
    virtual void control(const Stamp&, const ControlEvent&) {}
    virtual void note(const Stamp&, const std::string& /*text*/) {}
    virtual void summary(const Stamp&, const Summary&) {}
    // The end of a round's events: where a file sink flushes.
    virtual void round_end() {}

    // A sink that keeps every round (the history), added before those that
    // show them: once it has failed, Sinks hands them no round event, so
    // that none is shown as kept that is not.
    virtual bool keeps_rounds() const { return false; }
    // Such a sink, after round(): returns once the round of `t.unit` is
    // kept, and throws what kept it from being kept. Sinks calls it outside
    // the lock the events are handed on under, so that the other lines'
    // events go on meanwhile (and their rounds may be kept together); the
    // sinks after it are handed the round once it returns.
    virtual void round_kept(const Stamp& /*t*/) {}
    // Whether the sink failed and takes nothing more (GuardedSink).
    virtual bool failed() const { return false; }
};

// A sink whose output can fail (a file, standard output), kept from ending
// the run's other outputs: the first exception it throws is handed to
// `failed` at once (which says what failed and ends the run, and answers
// whether the summary should go to `instead`), and from then on it is given
// nothing.
class GuardedSink : public Sink {
public:
    using Failed = std::function<bool(std::exception_ptr)>;
    GuardedSink(Sink& inner, Failed failed, Sink* instead = nullptr)
        : inner_(inner), failed_(std::move(failed)), instead_(instead) {}

    void started(const Stamp& t, const std::string& what) override {
        guard([&] { inner_.started(t, what); });
    }
    void line(const Stamp& t, const LineEvent& e) override { guard([&] { inner_.line(t, e); }); }
    void frame(const Stamp& t, const FrameEvent& e) override { guard([&] { inner_.frame(t, e); }); }
    void raw(const Stamp& t, bool sent, const std::uint8_t* bytes, std::size_t n) override {
        guard([&] { inner_.raw(t, sent, bytes, n); });
    }
    bool takes_frames() const override { return inner_.takes_frames(); }
    bool takes_raw() const override { return inner_.takes_raw(); }
    bool keeps_rounds() const override { return inner_.keeps_rounds(); }
    void round_kept(const Stamp& t) override {
        guard([&] { inner_.round_kept(t); });
    }
    bool failed() const override { return down_; }
    void request(const Stamp& t, const RequestEvent& e) override {
        guard([&] { inner_.request(t, e); });
    }
    void late(const Stamp& t, const LateEvent& e) override { guard([&] { inner_.late(t, e); }); }
    void round(const Stamp& t, const RoundEvent& e) override { guard([&] { inner_.round(t, e); }); }
    void unit(const Stamp& t, const UnitEvent& e) override { guard([&] { inner_.unit(t, e); }); }
    void record(const Stamp& t, const RecordEvent& e) override { guard([&] { inner_.record(t, e); }); }
    void control(const Stamp& t, const ControlEvent& e) override {
        guard([&] { inner_.control(t, e); });
    }
    void note(const Stamp& t, const std::string& text) override {
        guard([&] { inner_.note(t, text); });
    }
    void summary(const Stamp& t, const Summary& e) override {
        guard([&] { inner_.summary(t, e); });
        if (down_ && use_instead_) instead_->summary(t, e);
    }
    void round_end() override {
        guard([&] { inner_.round_end(); });
        if (down_ && use_instead_) instead_->round_end();
    }

    // Makes another call that writes to the same output (`call()`), as
    // guarded as the events are; it may come from another thread than the
    // events, as the sink itself allows.
    template <typename Call>
    void guard(Call&& call) {
        if (down_) return;
        try {
            call();
        } catch (...) {
            if (!down_.exchange(true))
                use_instead_ = failed_(std::current_exception()) && instead_ != nullptr;
        }
    }

private:

    Sink& inner_;
    Failed failed_;
    Sink* const instead_;
    std::atomic<bool> down_{false};
    std::atomic<bool> use_instead_{false};
};

// Hands every event to each sink in the order they were added. Lines are
// polled by threads of their own; events are handed on one at a time, so
// every sink sees one order, the same for all, but for the rounds the
// sinks after the one that keeps rounds are handed: each once it is kept,
// and the rounds of two lines kept at once in either order. Each line's
// events reach every sink in the order they happened.
class Sinks : public Sink {
public:
    void add(Sink& s) {
        const std::lock_guard<std::mutex> lock(mutex_);
        sinks_.push_back(&s);
        if (s.takes_frames()) takes_frames_ = true;
        if (s.takes_raw()) takes_raw_ = true;
    }
    bool takes_frames() const override { return takes_frames_; }
    bool takes_raw() const override { return takes_raw_; }

    void started(const Stamp& t, const std::string& what) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* s : sinks_) s->started(t, what);
    }
    void line(const Stamp& t, const LineEvent& e) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* s : sinks_) s->line(t, e);
    }
    void frame(const Stamp& t, const FrameEvent& e) override {
        if (!takes_frames_) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* s : sinks_) s->frame(t, e);
    }
    void raw(const Stamp& t, bool sent, const std::uint8_t* bytes, std::size_t n) override {
        if (!takes_raw_) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* s : sinks_) s->raw(t, sent, bytes, n);
    }
    void request(const Stamp& t, const RequestEvent& e) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* s : sinks_) s->request(t, e);
    }
    void late(const Stamp& t, const LateEvent& e) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* s : sinks_) s->late(t, e);
    }
    void record(const Stamp& t, const RecordEvent& e) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* s : sinks_) s->record(t, e);
    }
    void round(const Stamp& t, const RoundEvent& e) override {
        std::size_t next = 0;
        Sink* keeper = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            while (next < sinks_.size() && keeper == nullptr) {
                Sink* s = sinks_[next++];
                s->round(t, e);
                if (s->keeps_rounds()) keeper = s;
            }
            if (keeper == nullptr || keeper->failed()) return;
        }
        keeper->round_kept(t);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (keeper->failed()) return;
        for (; next < sinks_.size(); ++next) sinks_[next]->round(t, e);
    }
    void unit(const Stamp& t, const UnitEvent& e) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* s : sinks_) s->unit(t, e);
    }
    void control(const Stamp& t, const ControlEvent& e) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* s : sinks_) s->control(t, e);
    }
    void note(const Stamp& t, const std::string& text) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* s : sinks_) s->note(t, text);
    }
    void summary(const Stamp& t, const Summary& e) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* s : sinks_) s->summary(t, e);
    }
    void round_end() override {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* s : sinks_) s->round_end();
    }

private:
    std::mutex mutex_;
    std::vector<Sink*> sinks_;
    std::atomic<bool> takes_frames_{false};
    std::atomic<bool> takes_raw_{false};
};

}  // namespace tool
