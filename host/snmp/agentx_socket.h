// --agentx's master socket, checked without the agent library: glacio-host
// checks it before the SNMP module (host/snmp/module.cpp) is loaded.
#pragma once

#include <string>

namespace tool {

// Checks an --agentx value; the error's text, empty when it is usable.
std::string check_agentx_socket(const std::string& socket);

}  // namespace tool
