// run --listen: metrics, the status page and remote control over HTTP. The
// options are checked here; the server is in the module (module.cpp).
#include "host/http/plug.h"

#include "host/common/installed_docs.h"
#include "host/events/sink_module.h"
#include "host/http/listen.h"

#include <CLI/CLI.hpp>

namespace tool {

namespace {

class HttpPlug : public ModulePlug {
public:
    HttpPlug() : ModulePlug({"--listen", "glacio-sink-http.so", "glacio-host-http"}) {}

    void declare(CLI::App& run, RunOptions& o) override {
        listen_ = run.add_option(
            "--listen", o.listen,
            "serve /metrics (Prometheus), /api/status and a status page over HTTP at\n"
            "[ADDR:]PORT; a bare port listens on 127.0.0.1 (see " +
                guide("monitoring.md") + ")");
        run.add_option("--control-token-file", o.control_token_file,
                       "accept control commands at POST /api/control with this bearer token\n"
                       "(a file only its owner can read, of at least 16 bytes)")
            ->needs(listen_);
        run.add_option(
               "--web-config", o.web_config,
               "serve HTTPS and ask for a password, as this YAML file says (tls_server_config,\n"
               "basic_auth_users with bcrypt hashes; see " +
                   guide("monitoring.md") + ")")
            ->needs(listen_);
        run.add_flag(
               "--web-enable-reload", o.web_reload,
               "reload the run (as SIGHUP does) on POST /-/reload, answering 500 when the\n"
               "configuration cannot be used (with --control-token-file, the token is needed)")
            ->needs(listen_);
    }

    bool wanted(const RunOptions& o) const override { return !o.listen.empty(); }

    std::string take(RunOptions& o) override {
        if (listen_ == nullptr || listen_->count() == 0) return {};
        try {
            parse_listen(o.listen);
        } catch (const HttpError& e) {
            return e.what();
        }
        return {};
    }

    // Metrics and control commands name a unit by its label alone.
    void check(const RunOptions&, const std::vector<LineOptions>& lines) const override {
        refuse_label_on_two_units(lines, "--listen");
    }

private:
    CLI::Option* listen_ = nullptr;
};

}  // namespace

std::unique_ptr<SinkPlug> http_plug() { return std::make_unique<HttpPlug>(); }

}  // namespace tool
