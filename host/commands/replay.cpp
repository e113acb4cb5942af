// glacio-host replay: the command line of the script interpreter
// (host/replay/): its options, the script opened, the exit statuses.
#include "host/replay/replay.h"

#include "host/commands/commands.h"
#include "host/common/installed_docs.h"
#include "host/common/paths.h"
#include "host/common/std_streams.h"
#include "host/common/user_error.h"
#include "host/input/bounded_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace tool {

namespace {

constexpr const char* kProgram = "glacio-host replay";

struct ReplayOptions {
    ReplaySettings settings{default_plugin(), false};
    std::string script;
};

// The script's descriptor, closed at the end unless it is standard input.
class ScriptFile {
public:
    explicit ScriptFile(const std::string& name) {
        if (name == "-") return;
        fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = "cannot open script " + name + ": " + std::strerror(errno);
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode))
            error_ = "script " + name + " is a directory";
    }
    ~ScriptFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    int fd() const { return fd_ >= 0 ? fd_ : STDIN_FILENO; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

int replay(const ReplayOptions& options) {
    const ScriptFile script(options.script);
    if (!script.error().empty()) return report_user_error(script.error(), kProgram);
    input::LineReader lines(script.fd(), "script " + options.script);
    try {
        const std::string error = run_script(lines, options.settings);
        return error.empty() ? 0 : report_user_error(error, kProgram);
    } catch (const OutputError& e) {
        return output_failure(e, kProgram);
    }
}

}  // namespace

void add_replay_command(CLI::App& app, int& status) {
    auto options = std::make_shared<ReplayOptions>();
    CLI::App* cmd = app.add_subcommand(
        "replay", "Run a script of host actions (JSON Lines) against one device and print "
                  "every host call the plugin makes, as JSON Lines");
    cmd->add_option("--plugin", options->settings.plugin,
                    "Plugin to load (default: the one installed with glacio-host, which "
                    "--version names)");
    cmd->add_option("script", options->script, "Script file, or - for standard input")
        ->required();
    cmd->add_flag("--strict", options->settings.strict,
                  "Give the device no more than the host guarantees: frames of exactly the "
                  "guaranteed size, and only the plugin's lines it flushed itself");
    name_values(*cmd, {{"--plugin", "PATH"}, {"script", "FILE"}});
    cmd->footer(
        "One action per line, {\"op\":...} plus fields:\n"
        "  settings   settings (object), data_id     refresh\n"
        "  frame      data (hex), status, length     ioctl      code, in (hex), out_size\n"
        "  cache      hex                            get_value  index, name\n"
        "  analog     names, values                  rules      count\n"
        "  thresholds levels, values                 state      cmd_state\n"
        "  returns    CheckAOReport, DoBatchCheckThreshold (bools)\n"
        "  throw      call (a host call's name)      new        dump\n"
        "A malformed line stops the script with exit status 2; a script that runs to\n"
        "its end exits 0. Format and samples: " +
        guide("host-tool.md") + ".");
    cmd->callback([options, &status] { status = replay(*options); });
}

}  // namespace tool
