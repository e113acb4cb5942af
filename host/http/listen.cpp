#include "host/http/listen.h"

#include "host/common/text.h"

#include <cctype>

namespace tool {

ListenAddress parse_listen(const std::string& text) {
    const auto bad = [&](const std::string& why) -> HttpError {
        return HttpError("--listen " + shown(text, kShownUserText) + ": " + why +
                         " (give [ADDR:]PORT, e.g. 9100 or 0.0.0.0:9100)");
    };
    ListenAddress a;
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos || close == 1) throw bad("an IPv6 address needs ]:PORT");
        a.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (a.host.empty()) throw bad("no address before the colon");
        if (a.host.find(':') != std::string::npos) throw bad("put an IPv6 address in brackets");
    }
    if (port.empty() || port.size() > 5) throw bad("the port must be a number from 0 to 65535");
    for (const char c : port)
        if (c < '0' || c > '9') throw bad("the port must be a number from 0 to 65535");
    a.port = std::stoi(port);
    if (a.port > 65535) throw bad("the port must be a number from 0 to 65535");
    for (const char c : a.host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':'))
            throw bad("the address holds a character no address has");
    return a;
}

}  // namespace tool
