// A sink whose libraries not every site needs (libmicrohttpd and GnuTLS,
// libmosquitto and OpenSSL, net-snmp) is built as a module of its own,
// glacio-sink-NAME.so, installed beside the plugin and loaded only by a run
// that asks for the sink. glacio-host keeps the sink's light part, its plug
// (a ModulePlug): the options, their checks and the plan's. The module
// holds the rest: what is read before the lines open, the sink, its
// reloads.
//
// A module is loaded RTLD_LOCAL and keeps the code of ours it links to
// itself (--exclude-libs), so the plugin still binds its host calls to
// glacio-host alone. It is never unloaded: its libraries may have left
// handlers to run at exit.
#pragma once

#include "host/events/sink_plug.h"

#include <memory>
#include <string>

namespace tool {

// What a module makes of a run; the calls are SinkPlug's of the same names.
class SinkModule {
public:
    virtual ~SinkModule() = default;
    virtual void prepare(RunContext& /*run*/) {}
    virtual void make(RunContext& run) = 0;
    virtual void reloaded(RunContext& /*run*/, std::string& /*message*/) {}
};

// The one symbol a module exports: its SinkModule, or null when the module
// was built for another version of glacio-host than `host_version`;
// `module_version` is set to the module's own either way.
using SinkModuleEntry = SinkModule* (*)(const char* host_version, const char** module_version);
constexpr const char* kSinkModuleEntry = "glacio_sink_module";

#define GLACIO_SINK_MODULE(Type)                                                            \
    extern "C" __attribute__((visibility("default"))) tool::SinkModule* glacio_sink_module( \
        const char* host_version, const char** module_version) {                            \
        *module_version = GLACIO_VERSION;                                                   \
        if (std::string(host_version) != GLACIO_VERSION) return nullptr;                    \
        return new Type();                                                                  \
    }

// Where a sink's module is, and the package that installs it.
struct ModuleName {
    const char* option;   // "--mqtt": what the error names the sink by
    const char* file;     // "glacio-sink-mqtt.so"
    const char* package;  // "glacio-host-mqtt"
};

// Loads the module from the first folder of module_candidates() that holds
// it. Throws UserError, one line naming the package to install when the
// file is in none of them, and dlopen's words when it cannot be loaded.
std::unique_ptr<SinkModule> load_sink_module(const ModuleName& name, const std::string& version);

// The plug of a sink in a module: a plug of its own declares, takes and
// checks the options; this loads the module before any line is opened and
// hands it the rest.
class ModulePlug : public SinkPlug {
public:
    explicit ModulePlug(ModuleName name) : name_(name) {}
    void prepare(RunContext& run) override;
    void make(RunContext& run) override { module_->make(run); }
    void reloaded(RunContext& run, std::string& message) override {
        module_->reloaded(run, message);
    }

private:
    ModuleName name_;
    std::unique_ptr<SinkModule> module_;
};

}  // namespace tool
