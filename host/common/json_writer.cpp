#include "host/common/json_writer.h"

#include "host/common/text.h"

#include <json/value.h>
#include <json/writer.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace tool {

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

namespace {

std::unique_ptr<Json::StreamWriter> writer_of(int digits) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    b["precision"] = digits;
    return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
}

std::string written(Json::StreamWriter& writer, const Json::Value& v) {
    std::ostringstream s;
    writer.write(v, &s);
    return s.str();
}

}  // namespace

// A writer keeps state while it writes: one per thread.
std::string json_text(const Json::Value& v) {
    // Enough for any float's shortest form, few enough that a double made
    // from it prints back in that form.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = writer_of(15);
    return written(*writer, v);
}

std::string json_text_exact(const Json::Value& v) {
    thread_local const std::unique_ptr<Json::StreamWriter> writer = writer_of(17);
    return written(*writer, v);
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
