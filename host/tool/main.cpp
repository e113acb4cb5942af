// glacio-host: drives the plugin as the controller does.
#include "host/tool/commands.h"

int main(int argc, char** argv) {
    CLI::App app{"glacio-host: drive the vqz_glacio8000 plugin as the controller does"};
    app.require_subcommand(1);
    int status = 0;
    tool::add_replay_command(app, status);
    tool::add_decode_command(app, status);
    tool::add_run_command(app, status);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    return status;
}
