// --web-config FILE: TLS and passwords for run --listen, in the YAML form
// Prometheus exporters take:
//
//   tls_server_config:
//     cert_file: server.crt      # PEM, the chain after the certificate
//     key_file: server.key       # PEM
//   basic_auth_users:
//     prometheus: $2y$10$...     # bcrypt, e.g. from `mkpasswd -m bcrypt`
//
// Relative paths are taken from the file's own folder. Keys the exporters
// know that this server does not serve (client certificates, cipher lists,
// http_server_config) are refused by name rather than ignored. Hashes are
// checked by the system's crypt library (libxcrypt), which owns bcrypt.
#pragma once

#include "host/common/user_error.h"

#include <cstddef>
#include <map>
#include <string>

namespace tool {

class WebConfigError : public UserError {
public:
    using UserError::UserError;
};

struct WebConfig {
    std::string cert_pem, key_pem;  // both set: HTTPS only
    std::map<std::string, std::string> users;  // name: bcrypt hash; none: no password asked

    bool tls() const { return !cert_pem.empty(); }
};

// Largest configuration file, and largest certificate or key file, taken.
constexpr std::size_t kMaxWebConfig = 64 * 1024;
constexpr std::size_t kMaxPemFile = 1024 * 1024;

// Reads and checks the file, its certificate and key (the pair is loaded
// once as the server would) and every hash. Throws WebConfigError,
// "--web-config FILE: [line N: ]WHAT", naming the first mistake.
WebConfig read_web_config(const std::string& path);

// Whether `password` hashes to `hash` (a bcrypt hash the file gave).
bool password_matches(const std::string& password, const std::string& hash);

}  // namespace tool
