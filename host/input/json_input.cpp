#include "host/input/json_input.h"

#include "host/common/text.h"

#include <json/reader.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

namespace input {

namespace {

// What the library's reader would let through or fail on badly, found before
// it sees the text: nesting deeper than the bound (its reader is recursive),
// comments (strict mode still skips some) and NUL bytes (the reader takes one
// for the end of the text and ignores what follows). Strings are skipped but
// for their NUL bytes.
void prescan(std::string_view text, int max_depth) {
    int depth = 0, line = 1, column = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
        }
        if (c == '\0') throw JsonSyntaxError(line, column, "a NUL byte, which JSON does not allow");
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                throw JsonSyntaxError(line, column, "nested deeper than " +
                                                        std::to_string(max_depth) + " levels");
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == '/') {
            throw JsonSyntaxError(line, column, "comments are not allowed");
        }
    }
}

// The library reports "* Line 1, Column 9\n  Missing '}' ...\n" (and
// sometimes more lines); the first error is what the user needs.
JsonSyntaxError first_error(const std::string& errors) {
    std::istringstream in(errors);
    std::string where, what;
    std::getline(in, where);
    std::getline(in, what);
    int line = 0, column = 0;
    if (std::sscanf(where.c_str(), "* Line %d, Column %d", &line, &column) != 2) line = column = 0;
    const auto first = what.find_first_not_of(' ');
    what = first == std::string::npos ? "not JSON" : what.substr(first);
    while (!what.empty() && (what.back() == ' ' || what.back() == '\r')) what.pop_back();
    return JsonSyntaxError(line, column, what);
}

std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

}  // namespace

JsonSyntaxError::JsonSyntaxError(int line, int column, const std::string& reason)
    : InputError("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                 reason),
      line_(line),
      column_(column),
      reason_(reason) {}

Json::Value parse_json(std::string_view text, int max_depth) {
    prescan(text, max_depth);
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Above the bound, which prescan() already enforces: the library counts
    // the values inside the arrays and objects too.
    builder["stackLimit"] = 4 * max_depth;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const Json::Exception& e) {
        throw JsonSyntaxError(0, 0, e.what());
    }
    if (!parsed) throw first_error(errors);
    return root;
}

Json::Value read_json_file(const std::string& path) {
    const std::string text = read_regular_file(path);
    try {
        return parse_json(text);
    } catch (const JsonSyntaxError& e) {
        throw InputError(path + ": not valid JSON at " + e.what());
    }
}

Json::Value read_json_object_file(const std::string& path, const char* what) {
    Json::Value root = read_json_file(path);
    if (!root.isObject()) throw InputError(path + ": " + what + " must be a JSON object");
    return root;
}

std::string describe(const Json::Value& v) {
    switch (v.type()) {
        case Json::nullValue: return "null";
        case Json::intValue: return std::to_string(v.asLargestInt());
        case Json::uintValue: return std::to_string(v.asLargestUInt());
        case Json::realValue: return number_text(v.asDouble());
        case Json::stringValue: return "\"" + tool::shown(v.asString()) + "\"";
        case Json::booleanValue: return v.asBool() ? "true" : "false";
        case Json::arrayValue:
            return v.empty() ? "an empty array"
                             : "an array of " + std::to_string(v.size()) +
                                   (v.size() == 1 ? " element" : " elements");
        case Json::objectValue: return "an object";
    }
    return "a value";
}

JsonMember::JsonMember(const Json::Value& root, std::string source)
    : value_(&root), source_(std::move(source)) {}

const Json::Value& JsonMember::value() const {
    static const Json::Value null;
    return value_ != nullptr ? *value_ : null;
}

JsonMember JsonMember::operator[](const char* name) const {
    const std::string path = path_.empty() ? name : path_ + "." + name;
    const Json::Value* v = value_ != nullptr && value_->isObject()
                               ? value_->find(name, name + std::char_traits<char>::length(name))
                               : nullptr;
    return JsonMember(v, path, source_);
}

JsonMember JsonMember::operator[](Json::ArrayIndex index) const {
    const std::string path = path_ + "[" + std::to_string(index) + "]";
    const Json::Value* v =
        value_ != nullptr && value_->isArray() && index < value_->size() ? &(*value_)[index]
                                                                          : nullptr;
    return JsonMember(v, path, source_);
}

void JsonMember::fail(const std::string& why) const {
    throw InputError(tool::one_line(source_ + ": " + (path_.empty() ? "" : path_ + ": ") + why));
}

void JsonMember::expect_object(std::initializer_list<const char*> members) const {
    if (!value().isObject()) fail("expected an object, not " + describe(value()));
    for (const std::string& name : value_->getMemberNames()) {
        bool known = false;
        for (const char* m : members) known = known || name == m;
        if (known) continue;
        std::string list;
        for (const char* m : members) list += (list.empty() ? "" : ", ") + std::string(m);
        (*this)[name].fail("unknown member (expected one of " + list + ")");
    }
}

void JsonMember::expect_array(const char* what, long size) const {
    const bool ok = value().isArray() &&
                    (size < 0 || value_->size() == static_cast<Json::ArrayIndex>(size));
    if (!ok) fail(std::string("expected ") + what + ", not " + describe(value()));
}

unsigned long long JsonMember::whole(unsigned long long min, unsigned long long max,
                                     const char* what) const {
    const Json::Value& v = value();
    if (!v.isUInt64() || v.asUInt64() < min || v.asUInt64() > max)
        fail(describe(v) + " is not " + what + " (" + std::to_string(min) + " to " +
             std::to_string(max) + ")");
    return v.asUInt64();
}

double JsonMember::number(double min, double max, const char* what) const {
    const std::optional<double> v = numeric(min, max);
    if (!v)
        fail(describe(value()) + " is not " + what + " (" + number_text(min) + " to " +
             number_text(max) + ")");
    return *v;
}

bool JsonMember::boolean() const {
    const std::optional<bool> v = flag();
    if (!v) fail("expected true or false, not " + describe(value()));
    return *v;
}

std::optional<long long> JsonMember::integer(long long min, long long max) const {
    const Json::Value& v = value();
    const bool integer = v.type() == Json::intValue || v.type() == Json::uintValue;
    if (!integer || !v.isInt64() || v.asInt64() < min || v.asInt64() > max) return std::nullopt;
    return v.asInt64();
}

std::optional<long long> JsonMember::whole_number(long long min, long long max) const {
    const Json::Value& v = value();
    if (!v.isIntegral() || !v.isInt64() || v.asInt64() < min || v.asInt64() > max)
        return std::nullopt;
    return v.asInt64();
}

std::optional<double> JsonMember::numeric(double min, double max) const {
    const Json::Value& v = value();
    if (!v.isNumeric() || v.isBool() || !(v.asDouble() >= min && v.asDouble() <= max))
        return std::nullopt;
    return v.asDouble();
}

std::optional<bool> JsonMember::flag() const {
    if (!value().isBool()) return std::nullopt;
    return value_->asBool();
}

std::vector<std::string> JsonMember::member_names() const {
    if (!value().isObject()) return {};
    return value_->getMemberNames();
}

std::optional<std::string> JsonMember::string() const {
    if (!value().isString()) return std::nullopt;
    return value_->asString();
}

std::string JsonMember::text(const char* what) const {
    if (!value().isString()) fail(std::string("expected ") + what + ", not " + describe(value()));
    return value_->asString();
}

}  // namespace input
