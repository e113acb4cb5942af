// glacio-host run --mqtt against Debian's mosquitto on 127.0.0.1, with a
// password file and an ACL as a site sets one up: what a new subscriber
// finds retained, the last will of a killed run, a broker restarted under a
// run, a wrong password, a command over MQTT and TLS with a certificate
// the test makes. Subscribers are mosquitto_sub and mosquitto_pub.
#include "host/mqtt/sink.h"
#include "tests/support/broker.h"
#include "tests/support/listening_run.h"
#include "tests/support/programs.h"
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace e2e {
namespace {

// The run's user may write its own topics and read its command topics;
// the home-automation user reads everything and sends the commands.
const char kAcl[] = R"(user glacio
topic write glacio/#
topic read glacio/+/set/setpoint
topic read glacio/+/command
topic read glacio/bridge/origin
topic read glacio/+/bridge/origin
topic read glacio/+/state
topic read glacio/+/+/state
topic write homeassistant/#
topic read homeassistant/status

user ha
topic read glacio/#
topic write glacio/+/set/setpoint
topic write glacio/+/command
topic read homeassistant/#
topic write homeassistant/status
)";

constexpr const char* kRunPassword = "run-secret-1";
constexpr const char* kHaPassword = "ha-secret-2";

// A scratch directory with the broker's files, and mosquitto serving them.
class Broker : public ToolTest {
protected:
    void SetUp() override {
        port_ = free_port();
        ASSERT_NE(port_, 0);
        write_file(path("acl"), kAcl);
        for (const auto& [user, password] : {std::pair{"glacio", kRunPassword}, std::pair{"ha", kHaPassword}}) {
            std::vector<std::string> cmd{"mosquitto_passwd", "-b", path("passwd").string(), user, password};
            if (!fs::exists(path("passwd"))) cmd.insert(cmd.begin() + 2, "-c");
            const Output o = run_program(cmd);
            ASSERT_EQ(o.status, 0) << o.err;
        }
        chmod(path("passwd").c_str(), 0600);
        write_secret("run.pass", std::string(kRunPassword) + "\n");
    }

    // mosquitto on port_, with TLS when `tls` (the certificates of make_certificates()).
    void start_broker(bool tls = false) {
        std::string conf = broker_listener(port_) + "allow_anonymous false\npersistence false\n" +
                           "password_file " + path("passwd").string() + "\n" + "acl_file " +
                           path("acl").string() + "\n" +
                           // The default kinds, and subscriptions as they are taken.
                           "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
                           "log_type information\nlog_type subscribe\n";
        if (tls)
            conf += "cafile " + path("ca.crt").string() + "\ncertfile " + path("broker.crt").string() +
                    "\nkeyfile " + path("broker.key").string() + "\n";
        write_file(path("mosquitto.conf"), conf);
        broker_.reset();
        broker_ = start_mosquitto(path("mosquitto.conf").string(), port_);
    }

    void write_secret(const std::string& name, const std::string& text, mode_t mode = 0600) {
        write_file(path(name), text);
        chmod(path(name).c_str(), mode);
    }

    std::string url(const std::string& scheme = "mqtt") const {
        return scheme + "://glacio@127.0.0.1:" + std::to_string(port_);
    }

    // A simulated unit on a pseudo-terminal of its own, with its default
    // readings; its port.
    std::string sim() {
        sims_.push_back(std::make_unique<PtySim>(""));
        return sims_.back()->slave_path();
    }

    // glacio-host run in the background, polling a simulator every 100 ms,
    // under the base glacio unless `extra` gives one or a site.
    std::unique_ptr<Background> start_run(std::vector<std::string> extra) {
        std::vector<std::string> cmd = host_with({"run", "--port", sim(), "--interval", "100", "--quiet",
                                                  "--mqtt-password-file", path("run.pass").string()});
        if (std::find(extra.begin(), extra.end(), "--mqtt-topic") == extra.end() &&
            std::find(extra.begin(), extra.end(), "--site") == extra.end())
            cmd.insert(cmd.end(), {"--mqtt-topic", "glacio"});
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        return std::make_unique<Background>(cmd);
    }

    std::vector<std::string> client(const char* program, bool tls) const {
        std::vector<std::string> c{program, "-h", "127.0.0.1", "-p", std::to_string(port_), "-u", "ha", "-P", kHaPassword};
        if (tls) c.insert(c.end(), {"--cafile", path("ca.crt").string()});
        return c;
    }

    // What a new subscriber to `topic` receives within `seconds`, at most
    // `count` messages: "TOPIC PAYLOAD" lines.
    std::vector<std::string> subscribe(const std::string& topic, int count, int seconds, bool tls = false) const {
        std::vector<std::string> c = client("mosquitto_sub", tls);
        c.insert(c.end(), {"-t", topic, "-v", "-C", std::to_string(count), "-W", std::to_string(seconds)});
        return lines_of(run_program(c).out);
    }

    // The payload retained on `topic` once it holds `text`; "" when it did
    // not within `seconds`.
    std::string wait_for(const std::string& topic, const std::string& text, int seconds, bool tls = false) const {
        std::string payload;
        test_support::poll_until(
            [&] {
                for (const std::string& line : subscribe(topic, 1, 2, tls))
                    if (line.find(text) != std::string::npos)
                        payload = line.substr(topic.size() + 1);
                return !payload.empty();
            },
            std::chrono::seconds(seconds), std::chrono::milliseconds(100));
        return payload;
    }

    Output publish(const std::string& topic, const std::string& payload) const {
        std::vector<std::string> c = client("mosquitto_pub", false);
        c.insert(c.end(), {"-t", topic, "-m", payload, "-q", "1"});
        return run_program(c);
    }

    // A CA, a broker certificate for 127.0.0.1 signed by it, and a second
    // CA that signed nothing.
    void make_certificates() {
        const auto openssl = [this](std::vector<std::string> args) {
            args.insert(args.begin(), "openssl");
            const Output o = run_program(args);
            ASSERT_EQ(o.status, 0) << o.err;
        };
        const std::string d = dir_.string() + "/";
        for (const char* ca : {"ca", "other"})
            openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", std::string("/CN=") + ca,
                     "-keyout", d + ca + ".key", "-out", d + ca + ".crt"});
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", d + "broker.key",
                 "-out", d + "broker.csr"});
        write_file(path("ext"), "subjectAltName=IP:127.0.0.1\n");
        openssl({"x509", "-req", "-in", d + "broker.csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key",
                 "-CAcreateserial", "-days", "1", "-extfile", d + "ext", "-out", d + "broker.crt"});
    }

    int port_ = 0;
    std::unique_ptr<Background> broker_;
    std::vector<std::unique_ptr<PtySim>> sims_;
};

TEST_F(Broker, RetainedDiscoveryStateAvailabilityAndTheLastWill) {
    start_broker();
    auto run = start_run({"--mqtt", url()});
    const std::string state = wait_for("glacio/1/state", "\"readings\"", 15);
    ASSERT_FALSE(state.empty()) << run->err();
    const Json::Value s = parse(state);
    EXPECT_EQ(s["readings"]["analog_42[0]"].asDouble(), 23.5) << state;
    EXPECT_GT(s["round"].asInt(), 0);
    EXPECT_TRUE(s["alarms"]["glacio8000_17"]["active"].isBool());
    EXPECT_EQ(s["alarms"]["glacio8000_17"]["label"].asString(), "energy-saving card fault");
    EXPECT_EQ(wait_for("glacio/1/availability", "online", 5), "online");
    EXPECT_EQ(wait_for("glacio/bridge/availability", "online", 5), "online");

    // A new subscriber finds every config retained.
    const std::vector<std::string> configs = subscribe("homeassistant/#", 1000, 3);
    std::size_t sensors = 0, alarms = 0;
    for (const std::string& line : configs) {
        const std::size_t space = line.find(' ');
        const Json::Value v = parse(line.substr(space + 1));
        EXPECT_FALSE(v["unique_id"].asString().empty()) << line;
        EXPECT_TRUE(v["device"].isObject()) << line;
        EXPECT_FALSE(v["state_topic"].asString().empty()) << line;
        if (line.rfind("homeassistant/sensor/glacio_1/", 0) == 0) ++sensors;
        if (line.rfind("homeassistant/binary_sensor/glacio_1/", 0) == 0) {
            ++alarms;
            EXPECT_EQ(v["availability"].size(), 2u) << line;
        }
    }
    EXPECT_EQ(sensors, 9u);
    EXPECT_EQ(alarms, 19u);

    run->signal(SIGKILL);
    run->wait(5000);
    EXPECT_EQ(wait_for("glacio/bridge/availability", "offline", 10), "offline") << "the last will";
}

// The sink in process, handed events one by one: each is published once,
// so a subscriber that comes after finds only what the broker retained.
TEST_F(Broker, AUnitGoesOfflineWhenItsLineIsLostAndItsStateStaysRetained) {
    start_broker();
    tool::MqttSettings s;
    s.url = tool::parse_broker_url(url());
    s.password = kRunPassword;
    s.topic = "glacio";
    s.client_id = "glacio-test-" + std::to_string(getpid());
    const tool::UnitInfo unit{1, "", "/dev/ttyQ0"};
    tool::MqttSink sink(s, {{&unit, nullptr}}, std::chrono::seconds(1));
    sink.start();
    tool::RoundEvent round;
    round.number = 1;
    round.outcome = tool::RoundEvent::Published;
    sink.round(tool::Stamp::now(&unit), round);
    EXPECT_EQ(wait_for("glacio/1/availability", "online", 10), "online");
    EXPECT_NE(wait_for("glacio/1/state", "\"round\":1", 10), "") << "the state retained";

    // Lost, and not stale (yet): offline at once.
    sink.line(tool::Stamp::now(), {tool::LineEvent::Lost, unit.port, "Input/output error", 0});
    EXPECT_EQ(wait_for("glacio/1/availability", "offline", 10), "offline");
    EXPECT_NE(wait_for("glacio/1/state", "\"round\":1", 10), "") << "the last state left retained";
}

// The site's fields: Home Assistant is told each named reading's name and
// unit, and the state holds it in that unit.
TEST_F(Broker, ReadingsNamedInTheirUnitsAndScaledAsTheSitesFieldsSay) {
    start_broker();
    write_file(path("fields.json"), R"({"analog_42[0]": {"name": "return air", "unit": "°C"},
        "analog_42[2]": {"name": "supply pressure", "unit": "bar", "scale": 0.1}})");
    auto run = start_run({"--mqtt", url(), "--fields", path("fields.json").string()});
    const std::string state = wait_for("glacio/1/state", "\"readings\"", 15);
    ASSERT_FALSE(state.empty()) << run->err();
    const Json::Value s = parse(state);
    EXPECT_EQ(s["readings"]["analog_42[0]"].asDouble(), 23.5) << state;
    EXPECT_EQ(s["readings"]["analog_42[2]"].asDouble(), 4.5) << "45 times 0.1\n" << state;
    EXPECT_EQ(s["readings"]["analog_42[1]"].asDouble(), 30) << state;

    const Json::Value air = parse(wait_for("homeassistant/sensor/glacio_1/analog_42_0/config", "unique_id", 5));
    EXPECT_EQ(air["name"].asString(), "return air");
    EXPECT_EQ(air["unit_of_measurement"].asString(), "\u00b0C");
    EXPECT_EQ(air["unique_id"].asString(), "glacio_1_analog_42_0");
    const Json::Value pressure = parse(wait_for("homeassistant/sensor/glacio_1/analog_42_2/config", "unique_id", 5));
    EXPECT_EQ(pressure["name"].asString(), "supply pressure");
    EXPECT_EQ(pressure["unit_of_measurement"].asString(), "bar");
    const Json::Value other = parse(wait_for("homeassistant/sensor/glacio_1/analog_42_1/config", "unique_id", 5));
    EXPECT_EQ(other["name"].asString(), "analog_42[1]");
    EXPECT_FALSE(other.isMember("unit_of_measurement"));
}

// SIGHUP with a new configuration: a unit added appears in Home Assistant
// and publishes; one taken out is unavailable, its configs left retained.
TEST_F(Broker, AReloadPublishesAUnitAddedAndTakesOneOutOffline) {
    start_broker();
    const PtySim sim({"--address", "1,2"}, "");
    const auto config = [&](const std::string& units) {
        write_file(path("site.json"), R"({"lines": [{"port": ")" + sim.slave_path() +
                                          R"(", "units": [)" + units + "]}]}");
    };
    config(R"({"address": 1})");
    Background run(host_with({"run", "--config", path("site.json").string(), "--interval", "100",
                              "--quiet", "--mqtt", url(), "--mqtt-topic", "glacio",
                              "--mqtt-password-file", path("run.pass").string()}));
    ASSERT_FALSE(wait_for("glacio/1/state", "23.5", 15).empty()) << run.err();
    EXPECT_EQ(wait_for("glacio/1/availability", "online", 5), "online");
    EXPECT_TRUE(subscribe("homeassistant/sensor/glacio_2/#", 1, 2).empty()) << "no unit 2 yet";

    config(R"({"address": 1}, {"address": 2})");
    run.signal(SIGHUP);
    ASSERT_FALSE(wait_for("glacio/2/state", "23.5", 15).empty()) << run.err();
    EXPECT_EQ(wait_for("glacio/2/availability", "online", 5), "online");
    EXPECT_EQ(subscribe("homeassistant/sensor/glacio_2/#", 1000, 3).size(), 9u);
    EXPECT_EQ(subscribe("homeassistant/binary_sensor/glacio_2/#", 1000, 3).size(), 19u);

    config(R"({"address": 2})");
    run.signal(SIGHUP);
    EXPECT_EQ(wait_for("glacio/1/availability", "offline", 15), "offline") << run.err();
    EXPECT_EQ(subscribe("homeassistant/sensor/glacio_1/#", 1000, 3).size(), 9u) << "configs left";
    EXPECT_EQ(wait_for("glacio/2/availability", "online", 5), "online");
    EXPECT_EQ(run.wait(0), -1) << "still polling";
}

TEST_F(Broker, RidesOutABrokerRestart) {
    start_broker();
    auto run = start_run({"--mqtt", url(), "--listen", "0"});
    ASSERT_FALSE(wait_for("glacio/1/state", "23.5", 15).empty()) << run->err();
    // The connection's state is on /metrics.
    const int http = serving_port(*run);
    const auto connected_is = [&](const char* value) {
        return metric_is(http, "glacio_mqtt_connected", value);
    };
    EXPECT_TRUE(test_support::wait_until([&] { return connected_is("1"); },
                                         test_support::milliseconds(5000), "connected 1"));
    broker_->signal(SIGKILL);
    broker_->wait(5000);
    ASSERT_TRUE(run->wait_for_error("; reconnecting", 10000)) << run->err();
    EXPECT_TRUE(connected_is("0"));
    // Nothing persists: what the new broker holds was published again.
    start_broker();
    EXPECT_FALSE(wait_for("glacio/1/state", "23.5", 20).empty()) << run->err();
    EXPECT_TRUE(test_support::wait_until([&] { return connected_is("1"); },
                                         test_support::milliseconds(5000), "connected 1 again"));
    httplib::Client c("127.0.0.1", http);
    const auto status = c.Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("\"MQTT: connected to " + url()), std::string::npos)
        << status->body.substr(0, 300);
    EXPECT_EQ(wait_for("glacio/1/availability", "online", 5), "online");
    EXPECT_FALSE(wait_for("homeassistant/sensor/glacio_1/analog_42_0/config", "unique_id", 5).empty());
    EXPECT_EQ(run->wait(0), -1) << "still polling";
    EXPECT_NE(run->err().find("connected"), std::string::npos) << run->err();
}

// Without --mqtt-topic the base and the ids carry the site's name; a
// second run under the same base is told of; Home Assistant's birth message
// has every config published again.
TEST_F(Broker, ABasePerSiteAnotherRunUnderItToldAndConfigsAgainForHomeAssistant) {
    start_broker();
    auto hall = start_run({"--mqtt", url(), "--site", "hall"});
    const Json::Value config =
        parse(wait_for("homeassistant/sensor/glacio_hall_1/analog_42_0/config", "unique_id", 15));
    EXPECT_EQ(config["unique_id"].asString(), "glacio_hall_1_analog_42_0") << hall->err();
    EXPECT_EQ(config["state_topic"].asString(), "glacio/hall/1/state");
    const Json::Value origin = parse(wait_for("glacio/hall/bridge/origin", "\"id\"", 5));
    EXPECT_EQ(origin["id"].asString().size(), 16u) << origin["id"].asString();

    std::vector<std::string> sub = client("mosquitto_sub", false);
    sub.insert(sub.end(), {"-t", "homeassistant/sensor/glacio_hall_1/analog_42_0/config", "-C", "2",
                           "-W", "15"});
    Background watcher(sub);
    ASSERT_TRUE(
        broker_->wait_for_error(" homeassistant/sensor/glacio_hall_1/analog_42_0/config\n", 10000));
    ASSERT_EQ(publish("homeassistant/status", "online").status, 0);
    EXPECT_EQ(watcher.wait(15000), 0) << "the retained config, then the same again";

    auto other = start_run({"--mqtt", url(), "--mqtt-topic", "glacio/hall"});
    EXPECT_TRUE(hall->wait_for_error("publishes under glacio/hall", 15000)) << hall->err();
    EXPECT_NE(hall->err().find("--mqtt-topic of its own"), std::string::npos) << hall->err();
}

TEST_F(Broker, WrongPasswordIsOneClearLineAndAFailure) {
    start_broker();
    write_secret("run.pass", "not-the-password\n");
    auto run = start_run({"--mqtt", url(), "--rounds", "50"});
    const int status = run->wait(15000);
    EXPECT_EQ(status, 2) << run->err();
    const std::string err = run->err();
    EXPECT_NE(err.find("refused the connection"), std::string::npos) << err;
    EXPECT_NE(err.find("--mqtt-password-file"), std::string::npos) << err;
    EXPECT_EQ(err.find("not-the-password"), std::string::npos) << "never shown";
}

TEST_F(Broker, CommandOverMqttCarriedOutAndItsOutcomePublished) {
    start_broker();
    auto run = start_run({"--mqtt", url(), "--mqtt-control"});
    ASSERT_FALSE(wait_for("glacio/1/state", "23.5", 15).empty()) << run->err();
    std::vector<std::string> sub = client("mosquitto_sub", false);
    sub.insert(sub.end(), {"-t", "glacio/1/control", "-C", "2", "-W", "15"});
    Background watcher(sub);
    // The broker logs each subscription it takes: "TIME: CLIENT QOS TOPIC".
    ASSERT_TRUE(broker_->wait_for_error(" glacio/1/control\n", 10000)) << broker_->err();
    ASSERT_EQ(publish("glacio/1/set/setpoint", "25").status, 0);
    ASSERT_TRUE(watcher.wait_for_output("\n", 10000)) << run->err();
    ASSERT_EQ(publish("glacio/1/command", "106").status, 0);
    EXPECT_EQ(watcher.wait(10000), 0) << watcher.err();
    const std::vector<std::string> got = lines_of(watcher.out());
    ASSERT_EQ(got.size(), 2u) << watcher.out();
    const Json::Value done = parse(got[0]);
    EXPECT_TRUE(done["carried_out"].asBool()) << got[0];
    EXPECT_EQ(done["code"].asInt(), 106);
    EXPECT_EQ(done["value"].asInt(), 25);
    EXPECT_EQ(done["status_text"].asString(), "ok");
    const Json::Value refused = parse(got[1]);
    EXPECT_FALSE(refused["carried_out"].asBool());
    EXPECT_NE(refused["error"].asString().find("set/setpoint"), std::string::npos) << got[1];
}

TEST_F(Broker, TlsWithTheBrokersCertificateCheckedAgainstTheCa) {
    make_certificates();
    start_broker(true);
    auto run = start_run({"--mqtt", url("mqtts"), "--mqtt-ca", path("ca.crt").string()});
    EXPECT_FALSE(wait_for("glacio/1/state", "23.5", 15, true).empty()) << run->err();
    run.reset();

    auto wrong = start_run({"--mqtt", url("mqtts"), "--mqtt-ca", path("other.crt").string(), "--rounds", "50"});
    EXPECT_EQ(wrong->wait(15000), 2) << wrong->err();
    EXPECT_NE(wrong->err().find("certificate verify failed"), std::string::npos) << wrong->err();
}

// Options refused before anything starts, each in one line with status 2.
TEST_F(Broker, OptionsRefused) {
    write_secret("open.pass", "x\n", 0644);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--mqtt", "http://127.0.0.1"}, "expected mqtt://"},
        {{"--mqtt", "mqtt://u:pw@127.0.0.1"}, "--mqtt-password-file"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-topic", "a/#"}, "no wildcard"},
        {{"--mqtt-topic", "site"}, "only with --mqtt"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", path("acl").string()}, "only for an mqtts://"},
        {{"--mqtt", "mqtt://u@127.0.0.1:1", "--mqtt-password-file", path("open.pass").string()}, "chmod 600"},
        {{"--mqtt", "mqtt://127.0.0.1:1", "--mqtt-password-file", path("run.pass").string()}, "names no user"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"run", "--rounds", "1", "--port", sim()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Output o = run(args);
        EXPECT_EQ(o.status, 2) << c.says << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
}

}  // namespace
}  // namespace e2e
