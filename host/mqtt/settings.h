// run --mqtt: what the options say of the broker and the topics, checked
// before anything starts. Nothing here talks to a broker.
#pragma once

#include "host/options/options.h"

#include <cstdint>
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
    std::string topic;     // the base, default_topic() unless given
    std::string discovery_prefix;  // "" for none
    bool control = false;
    std::string client_id;
    std::int64_t backlog_ms = 0;  // how far back a broker's missed rounds are sent
    FieldLabels fields;  // the run's: what the readings are called, their units and scales
    std::string version;            // glacio-host's
    std::string configuration_url;  // the status page; "" without --listen
    std::string host;               // this machine's name
    std::string origin;             // this controller's id (origin_id())
};

// The options checked and the password file read; `site` names the
// default topic. Throws MqttError.
MqttSettings mqtt_settings(const MqttOptions& options, const std::string& site);

// "glacio/NAME": NAME the site's (or without one the host's) name as one
// topic level, each character no level may hold (other than letters,
// digits and "_-.") as '_', its first 32.
std::string default_topic(const std::string& site);

// A controller's id, the same on every run of one machine and different
// between machines: a hash of /etc/machine-id (never the id itself), else
// of the host's name.
std::string origin_id();

// This machine's name as the system gives it, its first 64 characters.
std::string host_name();

// "glacio-HOST-PID": the host's name (its first 32 characters that are
// letters, digits, '-' or '_') and this run's process id, so that two runs
// on one machine never take each other's session at the broker.
std::string mqtt_client_id();

}  // namespace tool
