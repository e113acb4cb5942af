// What libmosquitto itself costs for the two messages run --mqtt sends a
// unit each round: a state of the size the run writes, published on the
// unit's telemetry topic and retained on its state topic, both at QoS 1,
// and the loop that writes them and reads back their acknowledgements. The
// payload is written once before the rounds, so that everything counted per
// round is the library's (bench/mqtt_cost.sh, docs/proving.md).
//
// Usage: glacio-mqtt-floor --broker HOST:PORT --rounds N
#include "glacio8000/record.h"
#include "host/events/events.h"
#include "host/mqtt/messages.h"

#include <CLI/CLI.hpp>
#include <mosquitto.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

struct Client {
    int unacked = 0;
    bool connected = false;
    int refused = -1;
};

int fail(const std::string& what) {
    std::fprintf(stderr, "glacio-mqtt-floor: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"libmosquitto's cost of the two messages a unit-round"};
    std::string broker;
    unsigned rounds = 0;
    app.add_option("--broker", broker, "HOST:PORT of the broker")->required();
    app.add_option("--rounds", rounds, "rounds of two messages")
        ->required()
        ->check(CLI::Range(1u, 10000000u));
    CLI11_PARSE(app, argc, argv);
    const std::size_t colon = broker.rfind(':');
    int port = 0;
    try {
        port = colon == std::string::npos ? 0 : std::stoi(broker.substr(colon + 1));
    } catch (const std::exception&) {
    }
    if (port <= 0 || port > 65535) return fail("--broker \"" + broker + "\" is not HOST:PORT");
    const std::string host = broker.substr(0, colon);

    tool::UnitInfo unit;
    unit.address = 1;
    const std::array<unsigned char, glacio::kRecordSize> record{};
    const std::string payload =
        tool::state_payload(unit, 1, std::chrono::system_clock::now(), record.data());
    const std::string telemetry = "glacio/floor/" + unit.label() + "/telemetry";
    const std::string state = "glacio/floor/" + unit.label() + "/state";

    mosquitto_lib_init();
    Client c;
    mosquitto* m = mosquitto_new(nullptr, true, &c);
    if (m == nullptr) return fail("cannot make an MQTT client");
    mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) {
        auto* client = static_cast<Client*>(self);
        client->connected = rc == 0;
        client->refused = rc;
    });
    mosquitto_publish_callback_set(
        m, [](mosquitto*, void* self, int) { --static_cast<Client*>(self)->unacked; });
    if (const int rc = mosquitto_connect(m, host.c_str(), port, 30); rc != MOSQ_ERR_SUCCESS)
        return fail(broker + ": " + mosquitto_strerror(rc));
    // Every wait bounded: a broker that stops answering ends the run.
    const auto wait = [&](const auto& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (mosquitto_loop(m, 50, 1) != MOSQ_ERR_SUCCESS ||
                std::chrono::steady_clock::now() > deadline)
                return false;
        }
        return true;
    };
    if (!wait([&] { return c.refused >= 0; }) || !c.connected)
        return fail(broker + ": no connection");
    for (unsigned r = 0; r < rounds; ++r) {
        c.unacked += 2;
        if (mosquitto_publish(m, nullptr, telemetry.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, false) != MOSQ_ERR_SUCCESS ||
            mosquitto_publish(m, nullptr, state.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, true) != MOSQ_ERR_SUCCESS)
            return fail("the library refused a publish");
        if (!wait([&] { return c.unacked == 0; }))
            return fail(broker + ": round " + std::to_string(r) + " not acknowledged");
    }
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    std::printf("%u rounds of 2 messages of %zu bytes\n", rounds, payload.size());
    return 0;
}
