// glacio-host: drives the plugin as the controller does.
#include "host/tool/commands.h"

#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    CLI::App app{"glacio-host: drive the vqz_glacio8000 plugin as the controller does"};
    app.require_subcommand(1);
    // Usage errors are one line; --help shows the rest.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "glacio-host: " + std::string(e.what()) + " (see --help)\n";
    });
    // The callbacks registered below hold a reference to this and write it while app.parse() runs,
    // so it must outlive the parse.
    int status = 0;
    tool::add_replay_command(app, status);
    tool::add_decode_command(app, status);
    tool::add_run_command(app, status);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A --help request also arrives as a ParseError, with exit code 0. That stays a success;
        // the library's various other codes are folded into 2.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "glacio-host: " << e.what() << '\n';
        return 2;
    }
    return status;
}
