#include "host/print/print.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/common/text.h"

#include "host/record/alarm_labels.h"
#include "host/record/json_text.h"
#include "host/common/json_writer.h"
#include "host/options/options.h"
#include "host/print/tenths.h"
#include "host/wire/hex.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tool {

namespace {

constexpr const glacio::RecordField& kAnalog42 = record_field("analog_42");
constexpr const glacio::RecordField& kByte43 = record_field("byte_43");
constexpr const glacio::RecordField& kAnalog47 = record_field("analog_47");
constexpr std::size_t kFirst47 = first_reading(kAnalog47);

// A reading as the unit sent it, in tenths: 23.5, not 23.5000000.
void append_tenths(std::string& s, double v) {
    char buf[kTenthsRoom];
    s.append(buf, static_cast<std::size_t>(put_tenths(buf, v) - buf));
}

// Reading i as the fields show it: its name or key, its value, its unit. A
// reading the fields do not scale keeps its tenths; a scaled one has the
// digits of its shown value, a decimal at least (2.35, 0.3, 235.0).
void append_labelled(std::string& s, const ShownReadings& shown, std::size_t i, float v) {
    const ShownReading r = shown.reading(i, v);
    s += r.title();
    s += ' ';
    if (r.scaled && std::isfinite(r.value))
        append_shown_number(s, r, {});
    else
        append_tenths(s, r.scaled ? r.value : static_cast<double>(v));
    if (!r.unit.empty()) {
        s += ' ';
        s += r.unit;
    }
}

// A round line's record: the readings, byte_43, the active alarms.
void append_record(std::string& s, const std::array<unsigned char, glacio::kRecordSize>& record,
                   const ShownReadings& shown) {
    const RecordReader r(record.data());
    const unsigned char b43 = r.byte(kByte43);
    const char byte_43[] = {' ', ' ', 'b', 'y', 't', 'e', '_', '4', '3', ' ',
                            wire::kHexDigits[b43 >> 4], wire::kHexDigits[b43 & 0x0F]};
    if (shown.any()) {
        for (std::size_t i = 0; i < kAnalog42.count; ++i) {
            if (i != 0) s += "  ";
            append_labelled(s, shown, i, r.real(kAnalog42, i));
        }
        s.append(byte_43, sizeof byte_43);
        for (std::size_t i = 0; i < kAnalog47.count; ++i) {
            s += "  ";
            append_labelled(s, shown, kFirst47 + i, r.real(kAnalog47, i));
        }
    } else {
        s += "analog_42";
        for (std::size_t i = 0; i < kAnalog42.count; ++i) {
            s += ' ';
            append_tenths(s, static_cast<double>(r.real(kAnalog42, i)));
        }
        s.append(byte_43, sizeof byte_43);
        s += "  analog_47";
        for (std::size_t i = 0; i < kAnalog47.count; ++i) {
            s += ' ';
            append_tenths(s, static_cast<double>(r.real(kAnalog47, i)));
        }
    }
    s += "  alarms ";
    bool any = false;
    // kAlarmLabels follows the alarm table row for row.
    for (std::size_t i = 0; i < glacio::kAlarmCount; ++i) {
        const glacio::AlarmRow& row = glacio::kAlarmTable[i];
        if (!r.alarm(row)) continue;
        if (any) s += ", ";
        any = true;
        s += kAlarmLabels[i].label;
        s += " (";
        s += row.key;
        s += ')';
    }
    if (!any) s += "none";
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// `text` as json_quote() quotes it: as it is between quotes when it holds
// only printable ASCII that needs no escape, as it always does for the
// round's own words.
void append_quoted(std::string& s, std::string_view text) {
    for (const char c : text)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            s += json_quote(text);
            return;
        }
    s += '"';
    s.append(text);
    s += '"';
}

// "readings": the labelled readings, each {name, unit, value}, in record
// order, the value as shown.
void append_readings_json(std::string& s,
                          const std::array<unsigned char, glacio::kRecordSize>& record,
                          const ShownReadings& shown) {
    const Readings values = RecordReader(record.data()).readings();
    s += '{';
    bool first = true;
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        const ShownReading r = shown.reading(i, values[i]);
        if (!r.labelled) continue;
        if (!first) s += ',';
        first = false;
        append_quoted(s, r.key);
        s += ":{";
        if (!r.name.empty()) {
            s += "\"name\":";
            append_quoted(s, r.name);
            s += ',';
        }
        if (!r.unit.empty()) {
            s += "\"unit\":";
            append_quoted(s, r.unit);
            s += ',';
        }
        s += "\"value\":";
        append_shown_number(s, r, "null");
        s += '}';
    }
    s += '}';
}

// How a control command went, in words.
std::string control_verdict(const ControlEvent& c) {
    if (c.refused_by_device)
        return std::string(control_result_row(ControlResult::RefusedByDevice).text) + " (" + c.why +
               "), nothing sent";
    std::string text = !c.sent ? "not sent" : c.answered ? "answered" : "no answer";
    if (!c.why.empty()) text += " (" + c.why + ")";
    return text;
}

JsonObject stamped(const Stamp& t) {
    JsonObject o;
    o.text("time", iso_time(t.wall));
    // An event with no unit leaves the member out. A unit without a name is given by its address,
    // so "unit" may be a string or an integer.
    if (t.unit != nullptr) {
        if (t.unit->name.empty())
            o.integer("unit", t.unit->address);
        else
            o.text("unit", t.unit->name);
    }
    return o;
}

void append_visible(std::string& text, std::uint8_t b) {
    // The space, 0x20, is written as hex in angle brackets like the control bytes and those from
    // 0x7F up, so a leading or trailing one still shows.
    if (b >= 0x21 && b < 0x7F)
        text.push_back(static_cast<char>(b));
    else
        text += "<" + wire::hex_byte(b) + ">";
}

}  // namespace

// --- Text ---------------------------------------------------------------------

// line_ emptied and begun with the time and the unit: "TIME  unit 2  ".
void TextSink::begin(const Stamp& t) {
    char time[IsoTimeWriter::kRoom];
    line_.assign(time, static_cast<std::size_t>(clock_.write(t.wall, time) - time));
    if (t.unit != nullptr) {
        line_ += "  unit ";
        if (t.unit->name.empty())
            append_decimal(line_, unsigned{t.unit->address});
        else
            line_ += t.unit->name;
    }
    line_ += "  ";
}

void TextSink::emit(const Stamp& t, const std::string& text) {
    begin(t);
    line_ += text;
    out_.write(line_);
}

void TextSink::line(const Stamp& t, const LineEvent& e) {
    if (!shows_events()) return;
    // A line behind a serial device server is named by its URL.
    const bool remote = e.port.find("://") != std::string::npos;
    const LineEventRow& row = line_event_row(e.kind);
    const char* verb = remote ? row.text_remote : row.text;
    switch (e.kind) {
        case LineEvent::Opened: return;
        case LineEvent::Lost:
            emit(t, "line " + e.port + " " + verb + ": " + e.error +
                        (remote ? "; reconnecting" : "; reopening"));
            return;
        case LineEvent::Reopened: emit(t, "line " + e.port + " " + verb); return;
    }
}

void TextSink::round(const Stamp& t, const RoundEvent& r) {
    if (shows_ != Shows::Everything) return;
    begin(t);
    line_ += "round ";
    append_decimal(line_, r.number);
    line_ += "  ";
    line_ += round_outcome_row(r.outcome).text;
    line_ += "  ";
    if (r.outcome == RoundEvent::Published) {
        append_record(line_, r.record, readings_);
    } else {
        line_ += "request ";
        line_ += r.request;
        line_ += ": ";
        line_ += r.why;
    }
    line_ += "  ";
    append_decimal(line_, r.ms);
    line_ += " ms";
    out_.write(line_);
}

void TextSink::unit(const Stamp& t, const UnitEvent& e) {
    if (!shows_events()) return;
    const std::string word = unit_event_row(e.kind).text;
    if (e.kind == UnitEvent::Reestablished) {
        emit(t, word + " after " + plural(e.failed_rounds, "failed round", "failed rounds"));
        return;
    }
    const std::string hint = stale_cause_row(e.cause).text;
    emit(t, word + ": " + plural(e.failed_rounds, "round", "rounds") + " in a row failed" +
                (hint.empty() ? "" : "; " + hint));
}

void TextSink::control(const Stamp& t, const ControlEvent& c) {
    if (!shows_events()) return;
    std::string line = "control " + c.request->text + "  " + control_verdict(c);
    if (c.have_status)
        line += "  status " + std::to_string(c.status) + " " +
                control_result_row(control_result(c)).text;
    line += "  " + std::to_string(c.ms) + " ms";
    emit(t, line);
}

void TextSink::note(const Stamp& t, const std::string& text) {
    if (shows_events()) emit(t, text);
}

void TextSink::summary(const Stamp& t, const Summary& s) {
    if (shows_ == Shows::Events) return;
    std::string line = "summary: " +
                       (t.unit == nullptr && s.units > 1 ? plural(s.units, "unit", "units") + ", "
                                                         : std::string()) +
                       plural(s.rounds, "round", "rounds") + " (" + std::to_string(s.published) +
                       " " + round_outcome_row(RoundEvent::Published).text + ", " +
                       std::to_string(s.abandoned) + " " +
                       round_outcome_row(RoundEvent::Abandoned).text;
    if (s.missed != 0)
        line += ", " + std::to_string(s.missed) + " missed while the line was down or the unit stale";
    line += "); " + plural(s.requests, "request", "requests") + ": ";
    // In the order of the enum, as the table's rows.
    const std::uint64_t by_result[] = {s.answered, s.unanswered, s.refused, s.not_sent};
    static_assert(std::size(by_result) == kRequestResultCount, "a count for every result");
    for (std::size_t i = 0; i < kRequestResultCount; ++i)
        line += std::to_string(by_result[i]) + " " + kRequestResults[i].text +
                (i + 1 < kRequestResultCount ? ", " : "; ");
    line += plural(s.late, "late answer", "late answers") + "; " +
            plural(s.frames_refused, "frame refused", "frames refused");
    std::string detail;
    for (const RefusedReasonRow& r : kRefusedReasons) {
        const std::uint64_t n = s.refused_frames[reason_index(r.reason)];
        if (n != 0)
            detail += (detail.empty() ? "" : ", ") + std::string(r.name) + " " + std::to_string(n);
    }
    if (!detail.empty()) line += " (" + detail + ")";
    if (s.noise_bytes != 0) line += "; " + plural(s.noise_bytes, "byte", "bytes") + " of noise";
    if (s.line_losses != 0)
        line += "; line lost " + plural(s.line_losses, "time", "times") + ", reopened " +
                std::to_string(s.reopened);
    if (s.controls != 0)
        line += "; " + plural(s.controls, "control", "controls") + ", " +
                std::to_string(s.controls_failed) + " not carried out";
    if (s.line_down)
        line += "; ended with the line down";
    else if (s.stale)
        line += "; ended with the unit stale";
    emit(t, line);
}

// --- JSON ---------------------------------------------------------------------

void JsonSink::emit(const std::string& object) { out_.write(object); }

void JsonSink::line(const Stamp& t, const LineEvent& e) {
    if (quiet_ || e.kind == LineEvent::Opened) return;
    JsonObject o = stamped(t);
    o.text("event", line_event_row(e.kind).json);
    o.text("port", e.port);
    if (e.kind == LineEvent::Lost) o.text("error", e.error);
    emit(o.str());
}

// line_ emptied and begun with the time and the unit: {"time":"...","unit":2
// (the members stamped() gives, without the closing brace).
void JsonSink::begin(const Stamp& t) {
    char time[IsoTimeWriter::kRoom];
    line_ = "{\"time\":\"";
    line_.append(time, static_cast<std::size_t>(clock_.write(t.wall, time) - time));
    line_ += '"';
    if (t.unit != nullptr) {
        line_ += ",\"unit\":";
        if (t.unit->name.empty())
            append_decimal(line_, static_cast<long long>(t.unit->address));
        else
            append_quoted(line_, t.unit->name);
    }
}

void JsonSink::round(const Stamp& t, const RoundEvent& r) {
    if (quiet_) return;
    begin(t);
    line_ += ",\"round\":";
    append_decimal(line_, static_cast<long long>(r.number));
    line_ += ",\"outcome\":";
    append_quoted(line_, round_outcome_row(r.outcome).json);
    if (r.outcome == RoundEvent::Published) {
        line_ += ",\"published\":true,\"ms\":";
        append_decimal(line_, r.ms);
        line_ += ',';
        append_record_members(line_, r.record.data());
        if (readings_.any()) {
            line_ += ",\"readings\":";
            append_readings_json(line_, r.record, readings_);
        }
    } else {
        line_ += ",\"published\":false,\"ms\":";
        append_decimal(line_, r.ms);
        line_ += ",\"request\":";
        append_quoted(line_, r.request);
        line_ += ",\"reason\":";
        append_quoted(line_, r.why);
    }
    line_ += '}';
    out_.write(line_);
}

void JsonSink::unit(const Stamp& t, const UnitEvent& e) {
    if (quiet_) return;
    JsonObject o = stamped(t);
    o.text("event", unit_event_row(e.kind).json);
    o.integer("address", e.address);
    o.integer("failed_rounds", e.failed_rounds);
    emit(o.str());
}

void JsonSink::control(const Stamp& t, const ControlEvent& c) {
    if (quiet_) return;
    JsonObject o = stamped(t);
    o.integer("control", c.request->code);
    if (c.request->code == 106) o.integer("value", c.request->value);
    o.boolean("refused_by_device", c.refused_by_device);
    o.boolean("sent", c.sent);
    o.boolean("answered", c.answered);
    if (c.have_status) {
        o.integer("status", c.status);
        o.text("status_text", control_result_row(control_result(c)).json);
    }
    if (!c.why.empty()) o.text("reason", c.why);
    o.integer("ms", c.ms);
    emit(o.str());
}

void JsonSink::note(const Stamp& t, const std::string& text) {
    if (quiet_) return;
    JsonObject o = stamped(t);
    o.text("event", "note");
    o.text("text", text);
    emit(o.str());
}

void JsonSink::summary(const Stamp& t, const Summary& s) {
    JsonObject v = stamped(t);
    for (const SummaryMemberRow& m : kSummaryMembers) {
        if (m.total_only && t.unit != nullptr) continue;
        switch (m.kind) {
            case SummaryMemberRow::Count:
                v.integer(m.name, static_cast<long long>(m.value(s)));
                break;
            case SummaryMemberRow::Flag: v.boolean(m.name, m.value(s) != 0); break;
            case SummaryMemberRow::Reasons: {
                JsonObject why;
                for (const RefusedReasonRow& r : kRefusedReasons)
                    why.integer(r.name,
                                static_cast<long long>(s.refused_frames[reason_index(r.reason)]));
                v.raw(m.name, why.str());
                break;
            }
        }
    }
    JsonObject top;
    top.raw("summary", v.str());
    emit(top.str());
}

// --- Frames -------------------------------------------------------------------

void FrameLog::frame(const Stamp& t, const FrameEvent& e) {
    std::string text = iso_time(t.wall) + (e.sent ? "  tx " : "  rx ");
    // With a total but no bytes kept, only the count and the verdict can be shown, here without
    // parentheses.
    if (e.bytes.empty() && e.total != 0) {
        text += plural(e.total, "byte", "bytes") + " " + e.verdict();
        out_.write(text);
        return;
    }
    for (std::uint8_t b : e.bytes) append_visible(text, b);
    // The total may exceed what was kept: 300 bytes with 256 kept add " ... 44 more". The
    // comparison also keeps the unsigned subtraction from wrapping.
    if (e.total > e.bytes.size()) text += " ... " + std::to_string(e.total - e.bytes.size()) + " more";
    const std::string verdict = e.verdict();
    if (!verdict.empty()) text += "  (" + verdict + ")";
    out_.write(text);
}

void FrameLog::late(const Stamp& t, const LateEvent& e) {
    out_.write(iso_time(t.wall) + "  late answer to request " + wire::hex_byte(e.code) + " after " +
               std::to_string(e.after_ms) + " ms, dropped");
}

}  // namespace tool
