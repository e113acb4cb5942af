#include "host/history/listing.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/common/text.h"
#include "host/events/events.h"
#include "host/record/alarm_labels.h"
#include "host/record/json_text.h"
#include "host/record/reader.h"

#include <charconv>
#include <vector>

namespace tool {

namespace {

using glacio::FieldKind;
using glacio::RecordField;

// As the run names the unit (UnitInfo::label()): its name, or its address.
void append_unit(std::string& out, int address, const std::string& name) {
    if (name.empty())
        append_decimal(out, static_cast<std::uint8_t>(address));
    else
        out += name;
}

bool needs_csv_quotes(std::string_view text) {
    return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

void append_csv_cell(std::string& out, std::string_view text) {
    if (!needs_csv_quotes(text)) {
        out.append(text);
        return;
    }
    out += '"';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void append_hex(std::string& out, const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::size_t at = out.size();
    out.resize(at + 2 * size);
    char* p = &out[at];
    for (std::size_t i = 0; i < size; ++i) {
        *p++ = kDigits[bytes[i] >> 4];
        *p++ = kDigits[bytes[i] & 0xF];
    }
}

// An element of a field that is not a reading, as text: a number, a byte in
// hex with "0x", a time by its text.
void append_element(std::string& out, const RecordReader& record, const RecordField& f,
                    std::size_t i) {
    switch (f.kind) {
        case FieldKind::U32: append_decimal(out, record.u32(f, i)); return;
        case FieldKind::Float: append_reading(out, record.real(f, i), "nan"); return;
        case FieldKind::Byte:
            out += "0x";
            append_hex(out, record.image(f, i), 1);
            return;
        case FieldKind::Bit: append_decimal(out, record.byte(f, i)); return;
        case FieldKind::Time: out += time_text(record.time(f)); return;
    }
}

void append_key(std::string& out, std::string_view key) {
    append_json_string(out, key);
    out += ':';
}

}  // namespace

RoundListing::RoundListing(ListingForm form, const FieldLabels& fields)
    : form_(form), readings_(fields) {
    if (form_ != ListingForm::Csv) return;
    header_ = "id,run,time,address,name,port,round,outcome,ms,request,why";
    std::size_t reading = 0;
    for (const RecordField& f : glacio::kRecordLayout)
        for (std::size_t i = 0; i < f.count; ++i) {
            header_ += ',';
            if (f.kind == FieldKind::Float) {
                const ShownReading r = readings_.label(reading++);
                std::string cell(r.title());
                if (!r.unit.empty()) cell += " (" + std::string(r.unit) + ")";
                append_csv_cell(header_, cell);
                continue;
            }
            header_ += f.name;
            if (f.count > 1) header_ += "[" + std::to_string(i) + "]";
        }
    header_ += ",alarms";
}

void RoundListing::append(std::string& out, const HistoryRound& r) const {
    switch (form_) {
        case ListingForm::Text: append_text(out, r); return;
        case ListingForm::Json: append_json(out, r); return;
        case ListingForm::Csv: append_csv(out, r); return;
    }
}

ShownReading RoundListing::shown(const RecordReader& record, std::size_t i) const {
    const ReadingPlace p = reading_place(i);
    return readings_.reading(i, record.real(*p.field, p.index));
}

void RoundListing::append_value(std::string& out, const ShownReading& r, std::string_view none) {
    if (r.scaled)
        append_shown_number(out, r, none);
    else
        append_reading(out, r.sent, none);
}

void RoundListing::append_text(std::string& out, const HistoryRound& r) const {
    append_decimal(out, r.id);
    out += "  ";
    out += r.time;
    out += "  unit ";
    append_unit(out, r.address, r.name);
    out += "  round ";
    append_decimal(out, r.round);
    out += "  ";
    out += r.outcome;
    if (r.published.size() == glacio::kRecordSize) {
        append_text_fields(out, r.published.data());
    } else if (r.outcome != round_outcome_name(RoundEvent::Published)) {
        out += " at request ";
        out += r.request;
        out += ": ";
        out += one_line(r.why);
    }
}

// The record's fields in the order of the driver's layout table, each
// element as the JSON form shows it, a reading that is no number as "nan".
void RoundListing::append_text_fields(std::string& out, const unsigned char* bytes) const {
    const RecordReader record(bytes);
    for (const RecordField& f : glacio::kRecordLayout) {
        if (readings_.any() && f.kind == FieldKind::Float) {
            for (std::size_t i = 0; i < f.count; ++i) {
                const ShownReading reading = shown(record, first_reading(f) + i);
                out += "  ";
                out += reading.title();
                out += ' ';
                append_value(out, reading, "nan");
                if (!reading.unit.empty()) {
                    out += ' ';
                    out += reading.unit;
                }
            }
            continue;
        }
        out += "  ";
        out += f.name;
        out += ' ';
        for (std::size_t i = 0; i < f.count; ++i) {
            if (i != 0) out += ' ';
            append_element(out, record, f, i);
        }
    }
    out += "  alarms ";
    const std::vector<const glacio::AlarmRow*> active = record.active_alarms();
    if (active.empty()) {
        out += "none";
        return;
    }
    for (std::size_t i = 0; i < active.size(); ++i) {
        if (i != 0) out += ", ";
        out += alarm_title(*active[i]);
    }
}

// {address, id, ms, name, outcome, port, published, [request,] round, run,
// stored, time[, why]}: sorted, as the writer orders an object's members.
void RoundListing::append_json(std::string& out, const HistoryRound& r) const {
    const bool published = r.outcome == round_outcome_name(RoundEvent::Published);
    out += "{\"address\":";
    append_decimal(out, r.address);
    out += ",\"id\":";
    append_decimal(out, r.id);
    out += ",\"ms\":";
    append_decimal(out, r.ms);
    out += ",\"name\":";
    append_json_string(out, r.name);
    out += ",\"outcome\":";
    append_json_string(out, r.outcome);
    out += ",\"port\":";
    append_json_string(out, r.port);
    out += ",\"published\":";
    if (r.published.size() == glacio::kRecordSize)
        append_json_record(out, r.published.data());
    else
        out += "null";
    if (!published) {
        out += ",\"request\":";
        append_json_string(out, r.request);
    }
    out += ",\"round\":";
    append_decimal(out, r.round);
    out += ",\"run\":";
    append_decimal(out, r.run);
    out += ",\"stored\":";
    if (r.stored.size() == glacio::kRecordSize)
        append_json_record(out, r.stored.data());
    else
        out += "null";
    out += ",\"time\":";
    append_json_string(out, r.time);
    if (!published) {
        out += ",\"why\":";
        append_json_string(out, r.why);
    }
    out += '}';
}

void RoundListing::append_json_record(std::string& out, const unsigned char* bytes) const {
    if (!readings_.any()) {
        append_record_json(out, bytes);
        return;
    }
    out += '{';
    bool first = true;
    for (const RecordMember& m : record_members(true)) {
        if (!first) out += ',';
        first = false;
        out += m.key;
        if (m.kind == RecordMember::Readings)
            append_json_readings(out, bytes);
        else
            append_record_member(out, bytes, m);
    }
    out += '}';
}

// {"analog_42[0]": {name, unit, value}, ...} of the readings with an entry,
// in record order (which is the keys' order); a name or unit not given is
// left out.
void RoundListing::append_json_readings(std::string& out, const unsigned char* bytes) const {
    const RecordReader record(bytes);
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        const ShownReading r = shown(record, i);
        if (!r.labelled) continue;
        if (!first) out += ',';
        first = false;
        append_key(out, r.key);
        out += '{';
        if (!r.name.empty()) {
            append_key(out, "name");
            append_json_string(out, r.name);
            out += ',';
        }
        if (!r.unit.empty()) {
            append_key(out, "unit");
            append_json_string(out, r.unit);
            out += ',';
        }
        append_key(out, "value");
        append_value(out, r, "null");
        out += '}';
    }
    out += '}';
}

void RoundListing::append_csv(std::string& out, const HistoryRound& r) const {
    append_decimal(out, r.id);
    out += ',';
    append_decimal(out, r.run);
    out += ',';
    out += r.time;
    out += ',';
    append_decimal(out, r.address);
    out += ',';
    append_csv_cell(out, r.name);
    out += ',';
    append_csv_cell(out, r.port);
    out += ',';
    append_decimal(out, r.round);
    out += ',';
    out += r.outcome;
    out += ',';
    append_decimal(out, r.ms);
    out += ',';
    append_csv_cell(out, r.request);
    out += ',';
    append_csv_cell(out, r.why);
    if (r.published.size() == glacio::kRecordSize) {
        append_csv_fields(out, r.published.data());
        return;
    }
    for (const RecordField& f : glacio::kRecordLayout) out.append(f.count, ',');
    out += ',';
}

// A cell per element, then the active alarms' keys. No element's text
// holds a comma or a quote.
void RoundListing::append_csv_fields(std::string& out, const unsigned char* bytes) const {
    const RecordReader record(bytes);
    for (const RecordField& f : glacio::kRecordLayout)
        for (std::size_t i = 0; i < f.count; ++i) {
            out += ',';
            if (readings_.any() && f.kind == FieldKind::Float)
                append_value(out, shown(record, first_reading(f) + i), "nan");
            else
                append_element(out, record, f, i);
        }
    out += ',';
    const std::vector<const glacio::AlarmRow*> active = record.active_alarms();
    for (std::size_t i = 0; i < active.size(); ++i) {
        if (i != 0) out += ' ';
        out += active[i]->key;
    }
}

}  // namespace tool
