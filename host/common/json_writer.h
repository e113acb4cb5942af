// The one JSON writer of the host tools: every line of JSON they print, send
// or store (replay traces, run --json, decode --json, history, captures, the
// HTTP answers) is written here.
//
// Where the keys must come in a fixed order (the replay trace, which
// integrators parse, the captures and the run's lines), objects are written
// field by field with JsonObject in the order they are added; a value built
// as a Json::Value (sorted keys) is written with json_text().
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>
#include <vector>

namespace tool {

// `text` as a JSON string literal. Quotes, backslashes and control characters
// are escaped; UTF-8 is written as it is. A byte that is not part of valid
// UTF-8 becomes U+FFFD, so a line stays valid JSON whatever bytes a plugin or
// a script handed over.
std::string json_quote(std::string_view text);

// The shortest decimal text that reads back as the same float: 23.5, 30, 0.1,
// 1e-05. Non-finite values give "nan", "inf" and "-inf".
std::string float_text(float v);

// float_text() as a JSON value; JSON has no non-finite numbers, so those are null.
std::string json_float(float v);

// `v` on one line, UTF-8 as it is, numbers with 15 significant digits: the
// shortest form of every float a record holds (23.5, not 23.5000000).
std::string json_text(const Json::Value& v);

// The same with 17 digits, so that every double reads back exactly: for what
// is stored to be handed back later (a capture's settings).
std::string json_text_exact(const Json::Value& v);

// "[a,b,...]" of values already in JSON form.
std::string json_array(const std::vector<std::string>& items);

class JsonObject {
public:
    JsonObject& text(std::string_view key, std::string_view value);
    JsonObject& integer(std::string_view key, long long value);
    JsonObject& boolean(std::string_view key, bool value);
    JsonObject& real(std::string_view key, float value);
    // `json` must already be a JSON value (an array or a nested object).
    JsonObject& raw(std::string_view key, std::string_view json);

    std::string str() const { return "{" + body_ + "}"; }

private:
    JsonObject& key(std::string_view key);
    std::string body_;
};

// What an exception caught by a catch (...) block is, for the trace: its
// what() text and its kind. std::out_of_range is "out_of_range", any other
// std::logic_error or Json::LogicError (the JSON library's refusal of a
// misuse, such as reading an array as text) is "logic_error", any
// std::runtime_error or Json::RuntimeError is "runtime_error", and every
// other exception is "other" (with what() when it has one).
struct ExceptionInfo {
    std::string what;
    const char* type;
};
// Only inside a catch block.
ExceptionInfo describe_current_exception();

}  // namespace tool
