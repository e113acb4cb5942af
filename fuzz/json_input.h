// JSON text from a fuzz input, parsed the way a careful caller parses a file
// it was handed: with a bound on nesting, and a parse failure of any kind
// (the library throws past its nesting bound) taken as "not JSON".
#pragma once

#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <memory>

namespace fuzzing {

// Deeper than any settings or scenario file nests, far below the depth at
// which the library's recursive reader runs out of stack under the sanitizers.
constexpr int kJsonDepth = 64;

// True when `text` is JSON within the bound; `root` then holds it.
inline bool parse_json(const char* text, std::size_t size, Json::Value& root,
                       bool comments = true) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kJsonDepth;
    builder["allowComments"] = comments;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text, text + size, &root, nullptr);
    } catch (const Json::Exception&) {
        return false;
    }
}

}  // namespace fuzzing
