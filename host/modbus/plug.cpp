// run --modbus: every unit served to a BMS over Modbus TCP.
#include "host/modbus/plug.h"

#include "host/common/listen.h"
#include "host/common/user_error.h"
#include "host/modbus/map.h"
#include "host/modbus/server.h"
#include "host/modbus/service.h"
#include "host/modbus/sink.h"
#include "host/modbus/unit_ids.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <optional>
#include <utility>

namespace tool {

namespace {

// A bare port listens on 127.0.0.1; this one is the example.
constexpr int kExamplePort = 1502;

class ModbusPlug : public SinkPlug, public FigureSource {
public:
    void declare(CLI::App& run, RunOptions&) override {
        run.add_option("--modbus", listen_,
                       "serve every unit over Modbus TCP at [ADDR:]PORT, each unit a unit id (its\n"
                       "address, or its \"modbus_id\"); a bare port listens on 127.0.0.1 (see\n"
                       "docs/modbus.md)");
        run.add_flag("--modbus-control", control_,
                     "take the set-point (holding register 0) and the commands (coils 0 and 1)\n"
                     "from Modbus clients; without it, writes answer exception 0x01");
        run.add_option(
               "--modbus-max-clients", max_clients_,
               "Modbus connections at once, 1 to 1000; a new one closes the one idle longest")
            ->default_str("32");
        run.add_option("--modbus-idle-timeout", idle_,
                       "seconds a Modbus client may stay silent before it is closed, 1 to 86400")
            ->default_str("60");
    }

    bool wanted(const RunOptions& o) const override { return !o.modbus.listen.empty(); }

    // The options of the command line over those of the configuration.
    std::string take(RunOptions& o) override {
        ModbusOptions& m = o.modbus;
        if (listen_) m.listen = *listen_;
        if (control_) m.control = true;
        if (max_clients_) {
            if (*max_clients_ < 1 || *max_clients_ > 1000)
                return "--modbus-max-clients: " + std::to_string(*max_clients_) +
                       " is not from 1 to 1000";
            m.max_clients = static_cast<unsigned>(*max_clients_);
        }
        if (idle_) {
            if (*idle_ < 1 || *idle_ > 86400)
                return "--modbus-idle-timeout: " + std::to_string(*idle_) +
                       " is not from 1 to 86400 seconds";
            m.idle_s = static_cast<unsigned>(*idle_);
        }
        if (m.listen.empty()) {
            const std::pair<bool, const char*> given[] = {
                {control_, "--modbus-control"},
                {max_clients_.has_value(), "--modbus-max-clients"},
                {idle_.has_value(), "--modbus-idle-timeout"}};
            for (const auto& [yes, name] : given)
                if (yes)
                    return std::string(name) +
                           ": only with --modbus (or \"modbus\" in the configuration)";
            return {};
        }
        try {
            parse_listen_address("--modbus", m.listen, kExamplePort);
        } catch (const UserError& e) {
            return e.what();
        }
        return {};
    }

    void check(const RunOptions& o, const std::vector<LineOptions>& lines) const override {
        if (!wanted(o)) return;
        const std::string clash = modbus::unit_id_clash(lines);
        if (!clash.empty()) throw UserError("--modbus: " + clash);
    }

    void prepare(RunContext& run) override {
        where_ = parse_listen_address("--modbus", run.options().modbus.listen, kExamplePort);
    }

    void make(RunContext& run) override {
        const ModbusOptions& m = run.options().modbus;
        sink_ = std::make_unique<modbus::ModbusSink>(units(run));
        modbus::ServerLimits limits;
        limits.max_clients = m.max_clients;
        limits.idle = std::chrono::seconds(m.idle_s);
        server_ = std::make_unique<modbus::Server>(
            *sink_, modbus::Service(modbus::register_map(run.options().fields), m.control), where_,
            limits);
        const int port = server_->start();
        run.add(*sink_);
        run.add_figures(*this);
        const std::string host =
            where_.host.find(':') != std::string::npos ? "[" + where_.host + "]" : where_.host;
        std::string ids;
        for (const modbus::ModbusUnit& u : units(run))
            ids += (ids.empty() ? "" : ", ") + std::to_string(u.id);
        served_ = host + ":" + std::to_string(port);
        run.say("serving Modbus TCP at " + served_ + " (unit ids " + ids +
                (m.control ? "; set-point and commands taken" : "; read only") + ")");
    }

    void reloaded(RunContext& run, std::string&) override { sink_->set_units(units(run)); }

    // The server's work, for /metrics and the page.
    std::vector<Figure> figures() const override {
        const modbus::ServerCounts c = server_->counts();
        std::vector<Figure> f;
        f.push_back({"glacio_modbus_requests",
                     Figure::Counter,
                     "Modbus TCP requests answered, exceptions included.",
                     {},
                     double(c.requests)});
        for (std::size_t i = 0; i < modbus::kExceptionCount; ++i) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", unsigned{modbus::kExceptions[i]});
            f.push_back({"glacio_modbus_exceptions",
                         Figure::Counter,
                         "Modbus TCP requests answered with an exception, by its code.",
                         {{"code", code}},
                         double(c.exceptions[i])});
        }
        f.push_back({"glacio_modbus_clients",
                     Figure::Gauge,
                     "Modbus TCP clients connected now.",
                     {},
                     double(c.clients)});
        const std::pair<const char*, std::uint64_t> closed[] = {{"malformed", c.malformed},
                                                                {"evicted", c.evicted},
                                                                {"refused", c.refused},
                                                                {"timed_out", c.timed_out}};
        for (const auto& [reason, n] : closed)
            f.push_back({"glacio_modbus_connections_closed",
                         Figure::Counter,
                         "Modbus TCP connections the server closed or turned away, by why: not "
                         "Modbus TCP, idle longest for a newcomer, all places taken, too slow.",
                         {{"reason", reason}},
                         double(n)});
        return f;
    }
    std::string overview() const override {
        const modbus::ServerCounts c = server_->counts();
        std::uint64_t exceptions = 0;
        for (const std::uint64_t n : c.exceptions) exceptions += n;
        return "Modbus TCP at " + served_ + ": " + std::to_string(c.clients) +
               (c.clients == 1 ? " client, " : " clients, ") + std::to_string(c.requests) +
               " requests, " + std::to_string(exceptions) + " exceptions";
    }

private:
    // Each unit with its id, and its inbox with --modbus-control. The
    // units are those of the lines, in their order.
    static std::vector<modbus::ModbusUnit> units(RunContext& run) {
        std::vector<const UnitOptions*> options;
        for (const RunLine& l : run.lines())
            for (const UnitOptions& u : l.options->units) options.push_back(&u);
        const std::vector<RunUnit> polled = run.units();
        const bool control = run.options().modbus.control;
        std::vector<modbus::ModbusUnit> out;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            const UnitInfo& info = *polled[i].info;
            const int id = i < options.size() ? modbus::unit_id(*options[i]) : info.address;
            out.push_back(
                {&info, static_cast<std::uint8_t>(id), control ? run.inbox(info) : nullptr});
        }
        return out;
    }

    std::optional<std::string> listen_;
    bool control_ = false;
    std::optional<long> max_clients_, idle_;
    ListenAddress where_;
    std::unique_ptr<modbus::ModbusSink> sink_;
    std::unique_ptr<modbus::Server> server_;
    std::string served_;  // HOST:PORT
};

}  // namespace

std::unique_ptr<SinkPlug> modbus_plug() { return std::make_unique<ModbusPlug>(); }

}  // namespace tool
