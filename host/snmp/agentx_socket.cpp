#include "host/snmp/agentx_socket.h"

#include <sys/un.h>

#include <cstddef>

namespace tool {

namespace {

constexpr std::size_t kMaxSocketText = 200;

}  // namespace

std::string check_agentx_socket(const std::string& socket) {
    if (socket.empty()) return "--agentx: no socket given";
    if (socket.size() > kMaxSocketText)
        return "--agentx: the socket's name is longer than " + std::to_string(kMaxSocketText) +
               " bytes";
    for (unsigned char c : socket)
        if (c < 0x20 || c == 0x7F) return "--agentx: the socket's name holds a control character";
    if (socket.rfind("tcp:", 0) == 0) {
        const std::size_t colon = socket.rfind(':');
        const std::string port = colon > 3 ? socket.substr(colon + 1) : "";
        const bool digits = !port.empty() && port.size() <= 5 &&
                            port.find_first_not_of("0123456789") == std::string::npos;
        if (colon <= 4 || !digits || std::stoul(port) == 0 || std::stoul(port) > 65535)
            return "--agentx: \"" + socket + "\" is not tcp:HOST:PORT with a port from 1 to 65535";
        return "";
    }
    const std::string path = socket.rfind("unix:", 0) == 0 ? socket.substr(5) : socket;
    if (path.empty() || path[0] != '/')
        return "--agentx: \"" + socket +
               "\" is neither the absolute path of a Unix socket nor "
               "tcp:HOST:PORT";
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return "--agentx: the socket path is longer than a Unix socket's " +
               std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
    return "";
}

}  // namespace tool
