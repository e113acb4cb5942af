// The one JSON reader of the host tools: settings files, run configurations,
// scenarios, captures, the lines of a replay script and the control bodies
// of run --listen all come through here, so each gets the same checks and
// the same kind of message, and reads its members one way (JsonMember).
//
// A document must be an object or an array; comments, duplicate keys and
// trailing text are refused, nesting is bounded, and no exception of the
// JSON library gets out: every failure is an InputError whose what() is one
// line naming the file, the member path where there is one, and what was
// expected.
#pragma once

#include "host/input/bounded_input.h"

#include <json/value.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace input {

// Deeper than any settings file or scenario nests, and far from the depth at
// which the library's recursive reader would run out of stack.
constexpr int kMaxJsonDepth = 64;

// JSON text that does not parse; what() is "line L, column C: REASON".
class JsonSyntaxError : public InputError {
public:
    JsonSyntaxError(int line, int column, const std::string& reason);
    int line() const { return line_; }
    int column() const { return column_; }
    const std::string& reason() const { return reason_; }

private:
    int line_, column_;
    std::string reason_;
};

// One JSON document, nested at most `max_depth` levels (of 1 to
// kMaxJsonDepth). Throws JsonSyntaxError.
Json::Value parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// A JSON file of at most kMaxInputBytes: read_regular_file()'s errors, or
// "<path>: not valid JSON at line L, column C: REASON".
Json::Value read_json_file(const std::string& path);

// The same, whose top level must be an object: "<path>: <what> must be a
// JSON object" (what: "settings", "a scenario").
Json::Value read_json_object_file(const std::string& path, const char* what);

// A value in a JSON document, with the path that names it in messages
// ("unit.baud", "readings.analog_42[1]"). The typed getters refuse a number
// out of range, or a value of the wrong type, with
//   "<source>: <path>: <value> is not <what> (<min> to <max>)"
//   "<source>: <path>: expected <what>, not <value>"
// (source: the file name), so a reader of a document states what each
// member must be and nothing else.
class JsonMember {
public:
    // The document's top level; `source` starts every message.
    JsonMember(const Json::Value& root, std::string source);

    // A member of an object, absent when this is not an object or has no
    // such member.
    JsonMember operator[](const char* name) const;
    JsonMember operator[](const std::string& name) const { return (*this)[name.c_str()]; }
    // An element of an array, absent beyond its end.
    JsonMember operator[](Json::ArrayIndex index) const;
    JsonMember operator[](int index) const {
        return (*this)[static_cast<Json::ArrayIndex>(index < 0 ? ~0u : index)];
    }

    bool given() const { return value_ != nullptr; }
    const std::string& path() const { return path_; }
    const Json::Value& value() const;

    // Refuses anything but an object, and an object with a member not listed.
    void expect_object(std::initializer_list<const char*> members) const;
    // Refuses anything but an array, or one of another size when `size` is given.
    void expect_array(const char* what, long size = -1) const;
    Json::ArrayIndex size() const { return given() && value_->isArray() ? value_->size() : 0; }

    unsigned long long whole(unsigned long long min, unsigned long long max,
                             const char* what) const;
    // For a reader that words its own refusals: the value when it is a JSON
    // integer from `min` to `max` (106; not 106.0, 1.06e2 or "106"), or
    // when it is text; nothing otherwise.
    std::optional<long long> integer(long long min, long long max) const;
    // The same for a whole number however it is written (106, 106.0, 1.06e2;
    // not "106"), from `min` to `max`.
    std::optional<long long> whole_number(long long min, long long max) const;
    // A JSON number from `min` to `max` (so never infinite); not true or "1".
    std::optional<double> numeric(double min, double max) const;
    std::optional<bool> flag() const;
    std::optional<std::string> string() const;
    // The names of an object's members, in the library's order (sorted);
    // none for anything but an object.
    std::vector<std::string> member_names() const;
    double number(double min, double max, const char* what) const;
    bool boolean() const;
    std::string text(const char* what) const;

    [[noreturn]] void fail(const std::string& why) const;

private:
    JsonMember(const Json::Value* value, std::string path, std::string source)
        : value_(value), path_(std::move(path)), source_(std::move(source)) {}

    const Json::Value* value_;  // nullptr: absent
    std::string path_;
    std::string source_;
};

// A JSON value as a message shows it: 18446744073709551615, 10.5, true,
// null, "text" (as tool::shown() quotes it), an object, an array of 2 elements.
std::string describe(const Json::Value& v);

}  // namespace input
