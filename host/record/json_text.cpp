#include "host/record/json_text.h"

#include "glacio8000/alarms.h"
#include "host/common/json_writer.h"
#include "host/common/text.h"
#include "host/record/alarm_labels.h"
#include "host/record/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace tool {

namespace {

using glacio::FieldKind;
using glacio::RecordField;

// The writers below put their text at `p` and return its end; the caller
// gives them the room.

char* put(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

char* put_number(char* p, long long v) { return std::to_chars(p, p + 24, v).ptr; }

// `v` in decimal with at least `width` digits, zeros in front: "%0*u".
char* put_padded(char* p, unsigned v, std::size_t width) {
    char buf[16];
    const std::size_t n = static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
    for (std::size_t i = n; i < width; ++i) *p++ = '0';
    return put(p, {buf, n});
}

// A status bit as stored, 0 to 255.
char* put_byte_number(char* p, unsigned char b) {
    if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
    if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
    *p++ = static_cast<char>('0' + b % 10);
    return p;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr std::size_t kMostElements = 8;
constexpr bool fields_fit() {
    for (const RecordField& f : glacio::kRecordLayout)
        if (f.count > kMostElements) return false;
    return true;
}
static_assert(fields_fit(), "a field's elements fit the buffer it is written in");

void append_hex(std::string& out, const unsigned char* bytes, std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + 2 * size);
    char* p = &out[at];
    for (std::size_t i = 0; i < size; ++i) {
        *p++ = kHexDigits[bytes[i] >> 4];
        *p++ = kHexDigits[bytes[i] & 0xF];
    }
}

// The float's shortest digits as float_text() takes them, when to_chars()
// can tell: float_text() takes the fewest significant digits, correctly
// rounded, that read back as `v`. The shortest form to_chars() gives has
// that many digits, and is the same text when the correctly rounded one of
// its length reads back; where it is not, `exact` is false and only
// float_text() itself knows.
struct Shortest {
    bool exact;
    bool negative;
    char text[32];  // to_chars()'s scientific form: "-2.35e+01"
    std::size_t length;
    char digits[16];  // without sign or point: "235"
    std::size_t count;
    int exponent;
};

Shortest shortest_of(float v) {
    Shortest s{};
    const std::to_chars_result t =
        std::to_chars(s.text, s.text + sizeof s.text, v, std::chars_format::scientific);
    s.length = static_cast<std::size_t>(t.ptr - s.text);
    s.negative = s.text[0] == '-';
    const char* mantissa = s.text + (s.negative ? 1 : 0);
    const char* e = std::find(mantissa, static_cast<const char*>(t.ptr), 'e');
    for (const char* p = mantissa; p != e; ++p)
        if (*p != '.') s.digits[s.count++] = *p;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), static_cast<const char*>(t.ptr), s.exponent);
    char rounded[32];
    const std::to_chars_result c = std::to_chars(rounded, rounded + sizeof rounded, v,
                                                 std::chars_format::scientific,
                                                 static_cast<int>(s.count) - 1);
    s.exact = static_cast<std::size_t>(c.ptr - rounded) == s.length &&
              std::memcmp(rounded, s.text, s.length) == 0;
    return s;
}

// The reading as it was first made: float_text()'s digits read back as a
// double, printed with 15 significant digits, ".0" after a whole number.
char* put_reading_by_printf(char* p, float v) {
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%.15g", reading_value(v));
    const std::string_view text(buf, static_cast<std::size_t>(n));
    p = put(p, text);
    return text.find_first_of(".e") == std::string_view::npos ? put(p, ".0") : p;
}

// append_reading() at `p`, kReadingRoom characters at most for a finite
// reading.
constexpr std::size_t kReadingRoom = 40;
char* put_reading(char* p, float v, std::string_view none);

// {date, day, hour, minute, month, second, text, year}: sorted. The text:
// time_text()'s "%04u-%02u-%02u %02u:%02u:%02u". Each part is below 2^16.
constexpr std::size_t kTimeRoom = 160;
char* put_time(char* p, const RecordTime& t) {
    p = put(p, "{\"date\":");
    p = put(p, is_date(t) ? "true" : "false");
    p = put(p, ",\"day\":");
    p = put_number(p, t.day);
    p = put(p, ",\"hour\":");
    p = put_number(p, t.hour);
    p = put(p, ",\"minute\":");
    p = put_number(p, t.minute);
    p = put(p, ",\"month\":");
    p = put_number(p, t.month);
    p = put(p, ",\"second\":");
    p = put_number(p, t.second);
    p = put(p, ",\"text\":\"");
    p = put_padded(p, t.year, 4);
    *p++ = '-';
    p = put_padded(p, t.month, 2);
    *p++ = '-';
    p = put_padded(p, t.day, 2);
    *p++ = ' ';
    p = put_padded(p, t.hour, 2);
    *p++ = ':';
    p = put_padded(p, t.minute, 2);
    *p++ = ':';
    p = put_padded(p, t.second, 2);
    p = put(p, "\",\"year\":");
    p = put_number(p, t.year);
    *p++ = '}';
    return p;
}

// Element `i` of `f`, a reading, a byte or a status bit; kReadingRoom
// characters at most.
char* put_element(char* p, const RecordReader& record, const RecordField& f, std::size_t i) {
    switch (f.kind) {
        case FieldKind::U32: return put_number(p, record.u32(f, i));
        case FieldKind::Float: return put_reading(p, record.real(f, i), "null");
        case FieldKind::Byte: {
            const unsigned char b = record.byte(f, i);
            p = put(p, "\"0x");
            *p++ = kHexDigits[b >> 4];
            *p++ = kHexDigits[b & 0xF];
            *p++ = '"';
            return p;
        }
        case FieldKind::Bit: return put_byte_number(p, record.byte(f, i));
        case FieldKind::Time: break;
    }
    return p;
}

// Each alarm of the table as an element of "alarms", {alarm_id, id, key,
// label, level, name} (sorted), written once.
const std::array<std::string, glacio::kAlarmCount>& alarm_objects() {
    static const std::array<std::string, glacio::kAlarmCount> objects = [] {
        std::array<std::string, glacio::kAlarmCount> o;
        for (std::size_t i = 0; i < glacio::kAlarmCount; ++i) {
            const glacio::AlarmRow& a = glacio::kAlarmTable[i];
            std::string& s = o[i];
            s += "{\"alarm_id\":";
            append_json_string(s, a.alarm_id);
            s += ",\"id\":";
            append_json_string(s, a.alarm_id);
            s += ",\"key\":";
            append_json_string(s, a.key);
            s += ",\"label\":";
            append_json_string(s, alarm_label(a));
            s += ",\"level\":";
            append_decimal(s, a.level);
            s += ",\"name\":";
            append_json_string(s, a.name);
            s += '}';
        }
        return o;
    }();
    return objects;
}

std::vector<RecordMember> members_of(bool readings) {
    std::vector<RecordMember> members;
    for (const RecordField& f : glacio::kRecordLayout)
        members.push_back({RecordMember::Field, &f, f.name, {}});
    members.push_back({RecordMember::Alarms, nullptr, "alarms", {}});
    if (readings) members.push_back({RecordMember::Readings, nullptr, "readings", {}});
    members.push_back({RecordMember::Record, nullptr, "record", {}});
    std::sort(members.begin(), members.end(),
              [](const RecordMember& a, const RecordMember& b) { return a.name < b.name; });
    for (RecordMember& m : members) {
        append_json_string(m.key, m.name);
        m.key += ':';
    }
    return members;
}

}  // namespace

// Its neighbours lie closer than a tenth (it is below 2^20), so k / 10 is
// the only decimal of that grid or a coarser one that reads back as it:
// float_text() gives k / 10's digits.
bool reading_tenths(float v, long long& k) {
    const double scaled = static_cast<double>(v) * 10;
    if (!(std::fabs(scaled) < 1e7)) return false;
    k = static_cast<long long>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
    return static_cast<float>(static_cast<double>(k) / 10) == v;
}

double reading_value(float v) {
    long long k = 0;
    if (reading_tenths(v, k)) return k == 0 ? static_cast<double>(v) : static_cast<double>(k) / 10;
    const Shortest s = shortest_of(v);
    // float_text() writes a whole number with all its digits: below 10^15,
    // that is the float exactly.
    if (s.exact && s.exponent >= static_cast<int>(s.count) && s.exponent <= 14)
        return static_cast<double>(v);
    if (!s.exact || s.exponent >= static_cast<int>(s.count))
        return std::strtod(float_text(v).c_str(), nullptr);
    double d = 0;
    std::from_chars(s.text, s.text + s.length, d);
    return d;
}

void append_reading(std::string& out, float v, std::string_view none) {
    if (!std::isfinite(v)) {
        out.append(none);
        return;
    }
    char buf[kReadingRoom];
    out.append(buf, static_cast<std::size_t>(put_reading(buf, v, none) - buf));
}

namespace {

char* put_reading(char* p, float v, std::string_view none) {
    if (!std::isfinite(v)) return put(p, none);
    long long k = 0;
    if (reading_tenths(v, k)) {
        // k / 10 with 15 significant digits: its whole part, the point, the
        // tenth; "-0.0" for -0.
        char buf[16];
        char* b = buf + sizeof buf;
        unsigned long long u = static_cast<unsigned long long>(k < 0 ? -k : k);
        *--b = static_cast<char>('0' + u % 10);
        *--b = '.';
        u /= 10;
        do *--b = static_cast<char>('0' + u % 10);
        while ((u /= 10) != 0);
        if (std::signbit(v)) *--b = '-';
        return put(p, {b, static_cast<std::size_t>(buf + sizeof buf - b)});
    }
    const Shortest s = shortest_of(v);
    const int n = static_cast<int>(s.count);
    if (!s.exact || (s.exponent >= n && s.exponent > 14)) return put_reading_by_printf(p, v);
    if (s.exponent >= n) return put(put_number(p, static_cast<long long>(v)), ".0");
    // The digits as the writer's 15 significant digits print them: fewer
    // than 15, so exactly these, in exponent form outside 10^-5 to 10^15.
    if (s.exponent < -4 || s.exponent >= 15) return put(p, {s.text, s.length});
    if (s.negative) *p++ = '-';
    if (s.exponent < 0) {
        p = put(p, "0.");
        for (int z = 0; z < -s.exponent - 1; ++z) *p++ = '0';
        return put(p, {s.digits, s.count});
    }
    const std::size_t whole = static_cast<std::size_t>(s.exponent) + 1;
    p = put(p, {s.digits, whole});
    *p++ = '.';
    if (whole == s.count) {
        *p++ = '0';
        return p;
    }
    return put(p, {s.digits + whole, s.count - whole});
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += '"';
    if (std::none_of(text.begin(), text.end(), [](char c) {
            return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
        })) {
        out.append(text);
        out += '"';
        return;
    }
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const auto u = static_cast<unsigned char>(c);
                if (u < 0x20) {
                    out += "\\u00";
                    out += kDigits[u >> 4];
                    out += kDigits[u & 0xF];
                } else {
                    out += c;
                }
            }
        }
    }
    out += '"';
}

const std::vector<RecordMember>& record_members(bool readings) {
    static const std::vector<RecordMember> plain = members_of(false);
    static const std::vector<RecordMember> with_readings = members_of(true);
    return readings ? with_readings : plain;
}

void append_record_member(std::string& out, const unsigned char* bytes, const RecordMember& m) {
    switch (m.kind) {
        case RecordMember::Record:
            out += '"';
            append_hex(out, bytes, glacio::kRecordSize);
            out += '"';
            return;
        case RecordMember::Alarms: {
            out += '[';
            bool first = true;
            const RecordReader record(bytes);
            for (std::size_t i = 0; i < glacio::kAlarmCount; ++i) {
                if (!record.alarm(glacio::kAlarmTable[i])) continue;
                if (!first) out += ',';
                first = false;
                out += alarm_objects()[i];
            }
            out += ']';
            return;
        }
        case RecordMember::Field: {
            const RecordField& f = *m.field;
            const RecordReader record(bytes);
            if (f.kind == FieldKind::Time) {
                char buf[kTimeRoom];
                out.append(buf, static_cast<std::size_t>(put_time(buf, record.time(f)) - buf));
                return;
            }
            // The whole field at once.
            char buf[2 + kMostElements * (kReadingRoom + 1)];
            char* p = buf;
            if (f.count == 1) {
                p = put_element(p, record, f, 0);
            } else {
                *p++ = '[';
                for (std::size_t i = 0; i < f.count; ++i) {
                    if (i != 0) *p++ = ',';
                    p = put_element(p, record, f, i);
                }
                *p++ = ']';
            }
            out.append(buf, static_cast<std::size_t>(p - buf));
            return;
        }
        case RecordMember::Readings: return;
    }
}

void append_record_members(std::string& out, const unsigned char* record) {
    bool first = true;
    for (const RecordMember& m : record_members(false)) {
        if (!first) out += ',';
        first = false;
        out += m.key;
        append_record_member(out, record, m);
    }
}

void append_record_json(std::string& out, const unsigned char* record) {
    out += '{';
    append_record_members(out, record);
    out += '}';
}

}  // namespace tool
