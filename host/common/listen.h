// Where a server of the run listens, as the user gives it ([ADDR:]PORT),
// and the listening socket made there: the one reading of --listen and
// --modbus and the one way their sockets are bound.
#pragma once

#include "host/common/user_error.h"

#include <string>

namespace tool {

// [ADDR:]PORT: a bare port listens on 127.0.0.1; ADDR is an IPv4 address,
// a host name, or an IPv6 address in brackets ("[::1]:10071"). PORT 0 takes
// a free port.
struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};

// Throws UserError naming `option` and what is wrong:
//   --listen "x:y": the port must be a number from 0 to 65535 (give [ADDR:]PORT, e.g. 10071 or
//   0.0.0.0:10071)
// `example` is the port the hint shows.
ListenAddress parse_listen_address(const std::string& option, const std::string& text, int example);

// A listening TCP socket, non-blocking and closed on exec.
struct ListenSocket {
    int fd = -1;
    int port = 0;  // the port bound (the one taken for port 0)
    bool v6 = false;
};

// Binds and listens at `where` (the first address it resolves to that can
// be bound); throws UserError "OPTION HOST:PORT: cannot listen: WHY".
ListenSocket listen_socket(const ListenAddress& where, const std::string& option,
                           int backlog = 128);

}  // namespace tool
