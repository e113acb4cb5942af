#include "host/common/json_writer.h"

#include <json/value.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace tool {

namespace {

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when the
// bytes there are not one (stray continuation byte, overlong form, surrogate,
// beyond U+10FFFF, cut short).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - i < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) return 0;
    }
    return n;
}

}  // namespace

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(text, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

std::string float_text(float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Nine significant digits always identify a float; take the fewest that
    // read back exactly.
    const double d = v;
    char buf[48];
    int digits = 1;
    for (; digits < 9; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*e", digits - 1, d);
        if (std::strtof(buf, nullptr) == v) break;
    }
    // %g writes a whole number with fewer digits than its magnitude in
    // exponent form (3e+01); widen the precision so that it reads 30, up to
    // numbers of 16 digits.
    const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
    if (exponent >= digits && exponent < 16) digits = exponent + 1;
    std::snprintf(buf, sizeof buf, "%.*g", digits, d);
    return buf;
}

std::string json_float(float v) { return std::isfinite(v) ? float_text(v) : "null"; }

std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return out;
}

std::string json_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out.push_back(',');
        out += items[i];
    }
    out.push_back(']');
    return out;
}

JsonObject& JsonObject::key(std::string_view key) {
    if (!body_.empty()) body_.push_back(',');
    body_ += json_quote(key);
    body_.push_back(':');
    return *this;
}

JsonObject& JsonObject::text(std::string_view k, std::string_view value) {
    key(k).body_ += json_quote(value);
    return *this;
}

JsonObject& JsonObject::integer(std::string_view k, long long value) {
    key(k).body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::boolean(std::string_view k, bool value) {
    key(k).body_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::real(std::string_view k, float value) {
    key(k).body_ += json_float(value);
    return *this;
}

JsonObject& JsonObject::raw(std::string_view k, std::string_view json) {
    key(k).body_.append(json);
    return *this;
}

// The order of the handlers matters: out_of_range is a logic_error, and the
// JSON library's exceptions derive from std::exception only.
ExceptionInfo describe_current_exception() {
    try {
        throw;
    } catch (const std::out_of_range& e) {
        return {e.what(), "out_of_range"};
    } catch (const std::logic_error& e) {
        return {e.what(), "logic_error"};
    } catch (const Json::LogicError& e) {
        return {e.what(), "logic_error"};
    } catch (const std::runtime_error& e) {
        return {e.what(), "runtime_error"};
    } catch (const Json::RuntimeError& e) {
        return {e.what(), "runtime_error"};
    } catch (const std::exception& e) {
        return {e.what(), "other"};
    } catch (...) {
        return {"unknown exception", "other"};
    }
}

}  // namespace tool
