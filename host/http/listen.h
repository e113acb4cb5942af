// --listen's address, read without the server: glacio-host checks it before
// the HTTP module (host/http/module.cpp) is loaded.
#pragma once

#include "host/common/listen.h"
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

// Where to listen: "[ADDR:]PORT" (parse_listen_address()). Throws HttpError
// naming what is wrong.
ListenAddress parse_listen(const std::string& text);

}  // namespace tool
