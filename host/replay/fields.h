// A script line of replay read as an action: the JSON object, and typed
// access to its fields with the checks that make a line malformed.
#pragma once

#include "host/common/user_error.h"
#include "host/input/json_input.h"

#include <json/value.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// A script line the tool cannot run; what() names the problem, without the
// line number.
class ScriptError : public UserError {
public:
    using UserError::UserError;
};

// One line of JSON text as an object with a text "op", or a ScriptError
// naming what is wrong.
Json::Value parse_action(const std::string& line);

// The fields of one action. A field that is absent takes the default; one
// that is present must have the right type and range, else ScriptError.
class Fields {
public:
    explicit Fields(const input::JsonMember& action) : action_(action) {}

    bool has(const char* name) const { return action_[name].given(); }

    long long integer(const char* name, long long fallback, long long min, long long max) const;
    long long required_integer(const char* name, long long min, long long max) const;
    std::optional<bool> boolean(const char* name) const;
    std::string text(const char* name, const std::string& fallback) const;
    std::vector<unsigned char> hex(const char* name, std::size_t max_bytes) const;
    std::vector<unsigned char> required_hex(const char* name, std::size_t max_bytes) const;
    input::JsonMember object(const char* name) const;
    std::vector<std::string> texts(const char* name) const;
    // An object whose members are all numbers that fit a float.
    std::map<std::string, float> float_map(const char* name) const;
    // An object whose members are all integers that fit an int.
    std::map<std::string, int> int_map(const char* name) const;

private:
    static std::string field(const char* name) { return "field \"" + std::string(name) + "\""; }
    void require(const char* name) const {
        if (!has(name)) throw ScriptError("missing " + field(name));
    }

    const input::JsonMember& action_;
};

}  // namespace tool
