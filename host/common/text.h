// Text the tools show or write whatever bytes they were handed: the one UTF-8
// check, the one-line cleaner for messages and the shortened form of a user's
// text inside a message.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The edit distance of `a` and `b`: letters put in, left out, changed, or
// two neighbours swapped ("prot" is 1 from "port").
std::size_t edit_distance(std::string_view a, std::string_view b);

// The word of `words` that `typed` most likely meant: the one that starts
// with it, if only one does, else the nearest by edit_distance() within a
// third of its length (at least 1); "" when none is that near.
std::string nearest_word(std::string_view typed, const std::vector<std::string>& words);

// For the first of `args` left over by a parser that looks like a long
// option but is none of `names` (without their "--"): "--prot is not an
// option of run; did you mean --port?" (`of`: "run"), the nearest_word() of
// names if there is one; "" when none looks like an option.
std::string unknown_option(const std::vector<std::string>& args,
                           const std::vector<std::string>& names, const std::string& of);

// The long names of a command-line parser's options (a CLI::App's), for
// unknown_option().
template <class Parser>
std::vector<std::string> long_option_names(const Parser& parser) {
    std::vector<std::string> names;
    for (const auto* o : parser.get_options())
        for (const std::string& n : o->get_lnames()) names.push_back(n);
    return names;
}

// A whole number's decimal digits, as std::to_string writes them, appended
// to `out` without a string of their own.
template <typename Whole>
void append_decimal(std::string& out, Whole v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

}  // namespace tool
