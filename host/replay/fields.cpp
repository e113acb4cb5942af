#include "host/replay/fields.h"

#include "host/common/hex.h"
#include "host/common/json_writer.h"

#include <limits>

namespace tool {

Json::Value parse_action(const std::string& line) {
    Json::Value action;
    try {
        action = input::parse_json(line);
    } catch (const input::JsonSyntaxError& e) {
        throw ScriptError("bad JSON at column " + std::to_string(e.column()) + ": " + e.reason());
    }
    const input::JsonMember a(action, "script");
    if (!a.value().isObject()) throw ScriptError("an action must be a JSON object");
    if (!a["op"].given()) throw ScriptError("missing field \"op\"");
    if (!a["op"].string()) throw ScriptError("field \"op\" must be a text");
    return action;
}

long long Fields::integer(const char* name, long long fallback, long long min,
                          long long max) const {
    if (!has(name)) return fallback;
    const std::optional<long long> v = action_[name].whole_number(min, max);
    if (!v)
        throw ScriptError(field(name) + " must be an integer from " + std::to_string(min) + " to " +
                          std::to_string(max));
    return *v;
}

long long Fields::required_integer(const char* name, long long min, long long max) const {
    require(name);
    return integer(name, 0, min, max);
}

std::optional<bool> Fields::boolean(const char* name) const {
    if (!has(name)) return std::nullopt;
    const std::optional<bool> v = action_[name].flag();
    if (!v) throw ScriptError(field(name) + " must be true or false");
    return v;
}

std::string Fields::text(const char* name, const std::string& fallback) const {
    if (!has(name)) return fallback;
    const std::optional<std::string> v = action_[name].string();
    if (!v) throw ScriptError(field(name) + " must be a text");
    return *v;
}

std::vector<unsigned char> Fields::hex(const char* name, std::size_t max_bytes) const {
    const std::string text = this->text(name, "");
    const auto bytes = parse_hex(text);
    if (!bytes) throw ScriptError(field(name) + " is not hex text");
    if (bytes->size() > max_bytes)
        throw ScriptError(field(name) + " holds " + std::to_string(bytes->size()) +
                          " bytes, more than " + std::to_string(max_bytes));
    return *bytes;
}

std::vector<unsigned char> Fields::required_hex(const char* name, std::size_t max_bytes) const {
    require(name);
    return hex(name, max_bytes);
}

input::JsonMember Fields::object(const char* name) const {
    require(name);
    const input::JsonMember v = action_[name];
    if (!v.value().isObject()) throw ScriptError(field(name) + " must be an object");
    return v;
}

std::vector<std::string> Fields::texts(const char* name) const {
    require(name);
    const input::JsonMember v = action_[name];
    if (!v.value().isArray()) throw ScriptError(field(name) + " must be an array of texts");
    std::vector<std::string> out;
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        const std::optional<std::string> item = v[i].string();
        if (!item) throw ScriptError(field(name) + " must be an array of texts");
        out.push_back(*item);
    }
    return out;
}

std::map<std::string, float> Fields::float_map(const char* name) const {
    std::map<std::string, float> out;
    const input::JsonMember v = object(name);
    constexpr double kMax = std::numeric_limits<float>::max();
    for (const std::string& member : v.member_names()) {
        const std::optional<double> d = v[member].numeric(-kMax, kMax);
        if (!d)
            throw ScriptError(field(name) + " member " + json_quote(member) +
                              " must be a number that fits a float");
        out[member] = static_cast<float>(*d);
    }
    return out;
}

std::map<std::string, int> Fields::int_map(const char* name) const {
    std::map<std::string, int> out;
    const input::JsonMember v = object(name);
    for (const std::string& member : v.member_names()) {
        const std::optional<long long> i = v[member].whole_number(std::numeric_limits<int>::min(),
                                                                  std::numeric_limits<int>::max());
        if (!i)
            throw ScriptError(field(name) + " member " + json_quote(member) +
                              " must be an integer that fits an int");
        out[member] = static_cast<int>(*i);
    }
    return out;
}

}  // namespace tool
