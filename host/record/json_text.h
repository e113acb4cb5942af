// A telemetry record's JSON written straight from its bytes, onto the end of
// the caller's buffer: byte for byte what json_text() writes of
// record_json()'s value (json.h), without building that value. Members come
// in the writer's order (sorted by name), a text as the writer quotes it, a
// reading as it prints a double. What a record holds in text (hex, digits,
// the alarm tables' names and labels) is UTF-8 without control characters,
// so json_quote() would give the same bytes; a caller's own texts are the
// caller's to quote.
#pragma once

#include "glacio8000/record.h"

#include <string>
#include <string_view>
#include <vector>

namespace tool {

// A finite reading as record_json() holds it and json_text() prints it: the
// double of the float's shortest form (float_text()), with 15 significant
// digits and ".0" after a whole number: 23.5, 30.0, 1e+20. For NaN or an
// infinity, `none`.
void append_reading(std::string& out, float v, std::string_view none);

// A reading the unit sent in tenths: true when `v` is the float nearest
// k / 10 for a whole k of less than 10^7, which it puts in `k`.
bool reading_tenths(float v, long long& k);

// The double record_json() makes of a finite reading: float_text()'s digits
// read back, std::strtod(float_text(v).c_str(), nullptr).
double reading_value(float v);

// `text` as a JSON string literal as json_text() writes one: quotes,
// backslashes and control characters escaped (\u001f), every other byte as
// it is, UTF-8 or not.
void append_json_string(std::string& out, std::string_view text);

// One member of a record's object.
struct RecordMember {
    enum Kind { Field, Alarms, Record, Readings };
    Kind kind;
    const glacio::RecordField* field;  // Field: its row of the layout table
    std::string_view name;
    std::string key;  // "\"name\":"
};

// The members of a record's object in the writer's order. `readings`: with
// a "readings" member where it sorts, which the caller writes itself.
const std::vector<RecordMember>& record_members(bool readings);

// Member `m`'s value (not Readings) of the record's glacio::kRecordSize bytes.
void append_record_member(std::string& out, const unsigned char* record, const RecordMember& m);

// Every member, "key":value, separated by commas, without the braces: for an
// object that holds them among members of its own.
void append_record_members(std::string& out, const unsigned char* record);

// The record's object: json_text(record_json(record)).
void append_record_json(std::string& out, const unsigned char* record);

}  // namespace tool
