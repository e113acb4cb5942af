#include "host/common/text.h"

#include <algorithm>

namespace tool {

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // below: overlong
        if (c == 0xED) hi = 0x9F;  // above: surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;  // below: overlong
        if (c == 0xF4) hi = 0x8F;  // above: beyond U+10FFFF
    } else {
        return 0;
    }
    if (s.size() - i < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) return 0;
    }
    return n;
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_replaced(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

std::string cut(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text.substr(0, n)) + "...";
}

std::string shown(std::string_view text, std::size_t max) {
    return one_line(utf8_replaced(cut(text, max)));
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the table: the one before the last, the last, this one.
    std::vector<std::size_t> two(b.size() + 1), one(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) one[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({one[j] + 1, row[j - 1] + 1, one[j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], two[j - 2] + 1);
        }
        std::swap(two, one);
        std::swap(one, row);
    }
    return one[b.size()];
}

std::string nearest_word(std::string_view typed, const std::vector<std::string>& words) {
    if (typed.empty()) return "";
    const std::string* starting = nullptr;
    std::size_t starts = 0;
    for (const std::string& w : words)
        if (w.size() > typed.size() && w.compare(0, typed.size(), typed) == 0) {
            starting = &w;
            ++starts;
        }
    if (starts == 1) return *starting;
    const std::size_t within = std::max<std::size_t>(1, typed.size() / 3);
    const std::string* best = nullptr;
    std::size_t best_distance = within + 1;
    for (const std::string& w : words) {
        const std::size_t d = edit_distance(typed, w);
        if (d < best_distance) {
            best = &w;
            best_distance = d;
        }
    }
    return best != nullptr ? *best : "";
}

std::string unknown_option(const std::vector<std::string>& args,
                           const std::vector<std::string>& names, const std::string& of) {
    for (const std::string& arg : args) {
        if (arg.rfind("--", 0) != 0 || arg.size() == 2) continue;
        const std::string typed =
            arg.substr(2, arg.find('=') - std::min(arg.find('='), std::size_t{2}));
        const std::string near = nearest_word(typed, names);
        return "--" + shown(typed) + " is not an option of " + of +
               (near.empty() ? "" : "; did you mean --" + near + "?");
    }
    return "";
}

}  // namespace tool
