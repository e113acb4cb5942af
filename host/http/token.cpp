#include "host/http/server.h"

#include <algorithm>

namespace tool {

std::string read_token_file(const std::string& path) {
    std::string token;
    try {
        token = input::read_secret_file(path, "--control-token-file");
    } catch (const input::InputError& e) {
        throw HttpError(e.what());
    }
    if (token.size() < kMinToken)
        throw HttpError("--control-token-file " + path + ": the token must be at least " +
                        std::to_string(kMinToken) + " bytes, it has " +
                        std::to_string(token.size()) +
                        " (make one with: head -c 24 /dev/urandom | base64)");
    return token;
}

bool same_secret(const std::string& a, const std::string& b) {
    const std::size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

}  // namespace tool
