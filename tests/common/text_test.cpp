// Text shown whatever its bytes: the UTF-8 check that XML and JSON readers
// agree with, the one-line cleaner and the shortened quote of a user's text.
#include "host/common/json_writer.h"
#include "host/common/text.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <string>

namespace tool {
namespace {

TEST(Utf8, WellFormedSequencesOnly) {
    const struct {
        std::string text;
        bool valid;
        const char* what;
    } cases[] = {
        {"", true, "nothing"},
        {"plain ASCII\x7F", true, "ASCII"},
        {"\xC2\x80", true, "U+0080, the first of two bytes"},
        {"\xDF\xBF", true, "U+07FF"},
        {"\xE0\xA0\x80", true, "U+0800, the first of three bytes"},
        {"\xED\x9F\xBF", true, "U+D7FF, below the surrogates"},
        {"\xEE\x80\x80", true, "U+E000, above the surrogates"},
        {"\xEF\xBF\xBF", true, "U+FFFF"},
        {"\xF0\x90\x80\x80", true, "U+10000, the first of four bytes"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF, the last code point"},
        {"锁定 ✓ 😀", true, "text"},
        {"\x80", false, "a stray continuation byte"},
        {"a\xBFz", false, "a stray continuation byte between letters"},
        {"\xC0\x80", false, "NUL in two bytes (overlong)"},
        {"\xC1\xBF", false, "U+007F in two bytes (overlong)"},
        {"\xE0\x80\x80", false, "NUL in three bytes (overlong)"},
        {"\xE0\x9F\xBF", false, "U+07FF in three bytes (overlong)"},
        {"\xF0\x8F\xBF\xBF", false, "U+FFFF in four bytes (overlong)"},
        {"\xED\xA0\x80", false, "U+D800, the first surrogate"},
        {"\xED\xBF\xBF", false, "U+DFFF, the last surrogate"},
        {"\xED\xA0\xBD\xED\xB8\x80", false, "a surrogate pair"},
        {"\xF4\x90\x80\x80", false, "U+110000, beyond the last code point"},
        {"\xF5\x80\x80\x80", false, "a lead byte no sequence has"},
        {"\xFF", false, "0xFF"},
        {"\xE9\x94", false, "three bytes cut short"},
        {"\xF0\x9F\x98", false, "four bytes cut short"},
        {"\xC3(", false, "a lead byte without its continuation"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.text), c.valid) << c.what;
        const std::string replaced = utf8_replaced(c.text);
        EXPECT_TRUE(valid_utf8(replaced)) << c.what;
        EXPECT_EQ(replaced == c.text, c.valid) << c.what;
    }
    // Each byte that is no part of a sequence is replaced on its own; what
    // follows is read afresh.
    EXPECT_EQ(utf8_replaced("a\xE9\x94z\xC0\x80\xC3\xA9"),
              "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
}

TEST(Shown, OneBoundedLineOfWellFormedText) {
    const struct {
        std::string text;
        std::size_t max;
        std::string shown;
    } cases[] = {
        {"unit-1", 40, "unit-1"},
        {"a\nb\r\tc\x1B[2J\x7F", 40, "a b  c [2J "},
        {std::string(41, 'x'), 40, std::string(40, 'x') + "..."},
        {std::string(40, 'x'), 40, std::string(40, 'x')},
        // Cut before a sequence it would split: "é" is two bytes.
        {"abc\xC3\xA9z", 4, "abc..."},
        {"abc\xC3\xA9z", 5, "abc\xC3\xA9..."},
        {"\xC0\x80 \xED\xA0\x80", 40, "\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.text, c.max), c.shown) << c.text;
    EXPECT_EQ(one_line(std::string("a\0b\n", 4)), "a b ");
}

// A capture stores settings to hand them back: every double must read back
// as itself. Everything else is written short.
TEST(JsonText, ShortForFloatsExactForWhatIsHandedBack) {
    Json::Value v(Json::objectValue);
    v["a"] = 0.1;
    v["t"] = "é\n";
    EXPECT_EQ(json_text(v), "{\"a\":0.1,\"t\":\"é\\n\"}");
    EXPECT_EQ(json_text_exact(v), "{\"a\":0.10000000000000001,\"t\":\"é\\n\"}");
}

// What a mistyped option or subcommand is taken to mean: a unique start,
// else the nearest within a third of its length.
TEST(NearestWord, TakesAUniqueStartOrTheNearestCloseEnough) {
    const std::vector<std::string> words = {"port", "listen", "history", "history-retain", "unit"};
    const struct {
        const char* typed;
        const char* meant;
    } cases[] = {
        {"prot", "port"},   {"lisen", "listen"},
        {"uint", "unit"},   {"histroy-retain", "history-retain"},
        {"list", "listen"}, {"hist", ""},  // the start of two
        {"zzzzzz", ""},     {"p", "port"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_word(c.typed, words), c.meant) << c.typed;
    EXPECT_EQ(edit_distance("prot", "port"), 1u);
    EXPECT_EQ(edit_distance("", "abc"), 3u);
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
}

TEST(UnknownOption, NamesTheFirstOptionLikeArgumentAndItsNearest) {
    const std::vector<std::string> names = {"port", "baud"};
    EXPECT_EQ(unknown_option({"x", "--prot=/dev/ttyS0"}, names, "run"),
              "--prot is not an option of run; did you mean --port?");
    EXPECT_EQ(unknown_option({"--zzzzzz"}, names, "run"), "--zzzzzz is not an option of run");
    EXPECT_EQ(unknown_option({"x", "-z", "--"}, names, "run"), "") << "nothing like a long option";
}

}  // namespace
}  // namespace tool
