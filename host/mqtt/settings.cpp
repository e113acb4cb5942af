#include "host/mqtt/settings.h"

#include "host/input/secret_file.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace tool {

namespace {

bool host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

}  // namespace

BrokerUrl parse_broker_url(const std::string& text) {
    // A password given in the URL all the same is not shown.
    std::string hidden = text;
    const std::size_t scheme = hidden.find("://");
    const std::size_t at_sign = hidden.rfind('@');
    if (scheme != std::string::npos && at_sign != std::string::npos && at_sign > scheme) {
        const std::size_t colon = hidden.find(':', scheme + 3);
        if (colon < at_sign) hidden.replace(colon + 1, at_sign - colon - 1, "***");
    }
    const auto bad = [&](const std::string& why) {
        std::string shown;
        for (const char c : hidden.substr(0, 80)) shown += c >= 0x20 && c < 0x7F ? c : '?';
        return MqttError("--mqtt " + shown + ": " + why);
    };
    BrokerUrl u;
    u.text = text;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        rest = text.substr(8);
        u.tls = true;
        u.port = 8883;
    } else {
        throw bad("expected mqtt://[USER@]HOST[:PORT] or mqtts://[USER@]HOST[:PORT]");
    }
    if (rest.size() > 255) throw bad("longer than 255 characters");
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        u.user = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (u.user.find(':') != std::string::npos)
            throw bad("no password in the URL: give it in --mqtt-password-file");
        if (u.user.empty()) throw bad("an empty user before '@'");
        for (const char c : u.user)
            if (c <= 0x20 || c >= 0x7F || c == '/' || c == '@')
                throw bad("the user must be printable ASCII without spaces");
    }
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) throw bad("an IPv6 address without its ']'");
        u.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') throw bad("expected ':PORT' after ']'");
        if (!after.empty()) port = after.substr(1);
        if (u.host.empty()) throw bad("no host");
        for (const char c : u.host)
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                throw bad("not an IPv6 address in the brackets");
    } else {
        const std::size_t colon = rest.find(':');
        u.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
        if (u.host.empty()) throw bad("no host");
        for (const char c : u.host)
            if (!host_char(c)) throw bad("the host holds a character no host name has");
    }
    if (port.empty() && (rest.back() == ':')) throw bad("no port after ':'");
    if (!port.empty()) {
        if (port.size() > 5) throw bad("the port must be a number from 1 to 65535");
        for (const char c : port)
            if (c < '0' || c > '9') throw bad("the port must be a number from 1 to 65535");
        u.port = std::stoi(port);
        if (u.port < 1 || u.port > 65535) throw bad("the port must be a number from 1 to 65535");
    }
    return u;
}

void check_topic_prefix(const std::string& prefix, const std::string& option, bool may_be_empty) {
    const auto bad = [&](const std::string& why) {
        std::string shown;
        for (const char c : prefix.substr(0, 80)) shown += c >= 0x20 && c < 0x7F ? c : '?';
        return MqttError(option + " \"" + shown + "\": " + why);
    };
    if (prefix.empty()) {
        if (may_be_empty) return;
        throw bad("empty: the topics need a prefix");
    }
    if (prefix.size() > 64) throw bad("longer than 64 characters");
    char last = '/';
    for (const char c : prefix) {
        if (c == '/' && last == '/') throw bad("an empty level (a leading, trailing or double '/')");
        if (c != '/' && !host_char(c))
            throw bad("levels of letters, digits, '_', '-' and '.' only (no wildcard)");
        last = c;
    }
    if (last == '/') throw bad("an empty level (a leading, trailing or double '/')");
}

std::string host_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host).substr(0, 64);
}

std::string mqtt_client_id() {
    std::string name;
    for (const char c : host_name())
        if ((std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') &&
            name.size() < 32)
            name += c;
    if (name.empty()) name = "host";
    return "glacio-" + name + "-" + std::to_string(::getpid());
}

std::string default_topic(const std::string& site) {
    const std::string name = site.empty() ? host_name() : site;
    std::string level;
    for (const char c : name.substr(0, 32)) level += host_char(c) ? c : '_';
    return "glacio/" + (level.empty() ? std::string("host") : level);
}

std::string origin_id() {
    char id[64] = {};
    std::size_t n = 0;
    if (std::FILE* f = std::fopen("/etc/machine-id", "re")) {
        n = std::fread(id, 1, sizeof id, f);
        std::fclose(f);
    }
    const std::string seed = n > 0 ? std::string(id, n) : host_name();
    // FNV-1a over a text of our own and the seed.
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : "glacio-host origin " + seed) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

MqttSettings mqtt_settings(const MqttOptions& o, const std::string& site) {
    MqttSettings s;
    s.url = parse_broker_url(o.url);
    s.topic = o.topic.empty() ? default_topic(site) : o.topic;
    check_topic_prefix(s.topic, "--mqtt-topic", false);
    check_topic_prefix(o.discovery_prefix, "--mqtt-discovery-prefix", true);
    s.backlog_ms = o.backlog_ms;
    s.discovery_prefix = o.discovery_prefix;
    s.control = o.control;
    if (!o.ca.empty() && !s.url.tls) throw MqttError("--mqtt-ca: only for an mqtts:// broker");
    s.ca = o.ca;
    if (!s.ca.empty()) {
        std::FILE* f = std::fopen(s.ca.c_str(), "re");
        if (f == nullptr) throw MqttError("--mqtt-ca " + s.ca + ": cannot be read");
        std::fclose(f);
    }
    if (!o.password_file.empty()) {
        if (s.url.user.empty())
            throw MqttError("--mqtt-password-file: the URL names no user (mqtt://USER@HOST)");
        try {
            s.password = input::read_secret_file(o.password_file, "--mqtt-password-file");
        } catch (const input::InputError& e) {
            throw MqttError(e.what());
        }
    }
    s.client_id = mqtt_client_id();
    s.host = host_name();
    s.origin = origin_id();
    return s;
}

}  // namespace tool
