// The body of every refusal the server answers, {"error": MESSAGE}, and a
// refusal as POST /api/control and POST /-/reload answer it.
#pragma once

#include "host/common/json_writer.h"
#include "host/http/server.h"

#include <string>

namespace tool {

inline std::string error_body(const std::string& message) {
    Json::Value v(Json::objectValue);
    v["error"] = message;
    return json_text(v);
}

inline ControlAnswer refuse(int status, const std::string& message) {
    return {status, error_body(message), message};
}

}  // namespace tool
