// Text the tools show or write whatever bytes they were handed: the one UTF-8
// check, the one-line cleaner for messages and the shortened form of a user's
// text inside a message.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace tool {

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0 when
// the bytes there are not one: a stray continuation byte, a lead byte no
// sequence has (0xC0, 0xC1, 0xF5 and above), an overlong form, an encoded
// surrogate (U+D800 to U+DFFF), a code point beyond U+10FFFF, a sequence cut
// short. `i` must be below text.size().
std::size_t utf8_sequence(std::string_view text, std::size_t i);

// Whether all of `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// `text` with each byte that is no part of a well-formed sequence replaced by
// U+FFFD, so that an XML or JSON reader takes it.
std::string utf8_replaced(std::string_view text);

// `text` for a one-line message: control characters and DEL (a line feed in
// a file name, an escape sequence in a script's key) become blanks.
std::string one_line(std::string_view text);

// `text` cut to at most `max` bytes, without splitting a UTF-8 sequence, and
// "..." after it when something was cut.
std::string cut(std::string_view text, std::size_t max);

// A user's text as a message quotes it: cut to `max` bytes, UTF-8 that is not
// well-formed replaced, on one line.
std::string shown(std::string_view text, std::size_t max = 40);

// A whole number's decimal digits, as std::to_string writes them, appended
// to `out` without a string of their own.
template <typename Whole>
void append_decimal(std::string& out, Whole v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

}  // namespace tool
