// run --mqtt: what the options say of the broker and the topics, checked
// before anything starts. Nothing here talks to a broker.
#pragma once

#include "host/options/options.h"

#include <stdexcept>
#include <string>

namespace tool {

// What the options give that cannot be used; what() is one line naming the
// option.
class MqttError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// mqtt://[USER@]HOST[:PORT] or mqtts://[USER@]HOST[:PORT]; HOST is a name,
// an IPv4 address or an IPv6 address in brackets. PORT defaults to 1883,
// or 8883 for mqtts. A password in the URL is refused: it goes in a file.
struct BrokerUrl {
    bool tls = false;
    std::string user;  // "" for none
    std::string host;
    int port = 1883;
    // The URL as shown in messages: as given, it holds no secret.
    std::string text;
};
BrokerUrl parse_broker_url(const std::string& text);

// A topic prefix (--mqtt-topic, --mqtt-discovery-prefix): levels of letters,
// digits and "_-." split by "/", at most 64 characters; no wildcard, no
// empty level. `option` names it in the message; an empty prefix is taken
// only when `may_be_empty`.
void check_topic_prefix(const std::string& prefix, const std::string& option, bool may_be_empty);

// Everything the sink needs to connect, read once before the run starts.
struct MqttSettings {
    BrokerUrl url;
    std::string password;  // "" for none; never shown
    std::string ca;        // mqtts: the CA file; "" for the system's certificates
    std::string topic;
    std::string discovery_prefix;  // "" for none
    bool control = false;
    std::string client_id;
    FieldLabels fields;  // the run's: what the readings are called, their units and scales
};

// The options checked and the password file read. Throws MqttError.
MqttSettings mqtt_settings(const MqttOptions& options);

// "glacio-HOST-PID": the host's name (its first 32 characters that are
// letters, digits, '-' or '_') and this run's process id, so that two runs
// on one machine never take each other's session at the broker.
std::string mqtt_client_id();

}  // namespace tool
