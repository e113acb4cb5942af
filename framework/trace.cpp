#include "framework/trace.h"

#include <clocale>
#include <cstdio>
#include <iostream>
#include <locale.h>

namespace trace {

namespace {

// The C locale as a locale object, made once.
locale_t c_locale() noexcept {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

}  // namespace

std::size_t format_real(double v, char* out, std::size_t size) noexcept {
    if (size == 0) return 0;
    // The C library hands out its built-in C locale object here, without
    // allocating, so this does not fail (were it null, uselocale would only
    // report the thread's locale). The thread's own is set back at once.
    const locale_t previous = ::uselocale(c_locale());
    const int n = std::snprintf(out, size, "%.6g", v);
    ::uselocale(previous);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(n);
}

Line& Line::text_long(std::string_view s) {
    if (long_.empty()) {
        long_.reserve(used_ + s.size() + kNumberRoom);
        long_.assign(buf_, used_);
    }
    long_.append(s.data(), s.size());
    return *this;
}

Line& Line::real(double v) {
    char digits[kNumberRoom];
    return text(std::string_view(digits, format_real(v, digits, sizeof digits)));
}

void Line::end() {
    if (long_.empty() && used_ < kCapacity) {
        buf_[used_++] = '\n';
        std::cout.write(buf_, static_cast<std::streamsize>(used_));
    } else {
        if (long_.empty()) long_.assign(buf_, used_);
        long_ += '\n';
        std::cout.write(long_.data(), static_cast<std::streamsize>(long_.size()));
    }
    std::cout.flush();
}

}  // namespace trace
