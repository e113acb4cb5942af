// --listen's address, read without the server: glacio-host checks it before
// the HTTP module (host/http/module.cpp) is loaded.
#pragma once

#include "host/common/user_error.h"

#include <cstddef>
#include <string>

namespace tool {

// User text in a log line or a message is cut to this many bytes.
constexpr std::size_t kShownUserText = 64;

class HttpError : public UserError {
public:
    using UserError::UserError;
};

// Where to listen: "[ADDR:]PORT"; a bare port binds 127.0.0.1. ADDR is an
// IPv4 address, a host name, or an IPv6 address in brackets ("[::1]:9100").
// PORT 0 takes a free port. Throws HttpError naming what is wrong.
struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};
ListenAddress parse_listen(const std::string& text);

}  // namespace tool
