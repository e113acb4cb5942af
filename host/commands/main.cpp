// glacio-host: drives the plugin as the controller does.
#include "host/commands/commands.h"
#include "host/common/paths.h"
#include "host/common/std_streams.h"
#include "host/common/text.h"
#include "host/common/user_error.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kProgram = "glacio-host";

// The program and, once one was named, the subcommand: what starts every
// message of a parse error.
std::string command_name(const CLI::App& app) {
    const auto chosen = app.get_subcommands();
    return chosen.empty() ? kProgram : std::string(kProgram) + " " + chosen.front()->get_name();
}

}  // namespace

int main(int argc, char** argv) {
    tool::open_standard_descriptors();
    tool::ignore_broken_pipes();
    tool::ignore_file_size_limit();

    CLI::App app{"glacio-host: drive the vqz_glacio8000 plugin as the controller does", kProgram};
    app.require_subcommand(1);
    // The second line names the plugin a run or replay without --plugin loads.
    app.set_version_flag("--version", [] {
        const std::string plugin = tool::default_plugin();
        return std::string(kProgram) + " " + GLACIO_VERSION + "\nplugin: " + plugin +
               (tool::is_file(plugin) ? "" : " (not found)");
    });
    // Usage errors are one line naming the subcommand; --help shows the rest.
    app.failure_message([](const CLI::App* parsed, const CLI::Error& e) {
        const std::string name = command_name(*parsed);
        std::string what = tool::one_line_error(e.what());
        // A misspelt subcommand is left over, and the parser only notes
        // that none was given.
        const std::vector<std::string> left = parsed->remaining();
        if (parsed->get_subcommands().empty() && !left.empty() && left.front().rfind('-', 0) != 0) {
            std::string names;
            std::vector<std::string> words;
            for (const CLI::App* sub : parsed->get_subcommands({})) {
                names += (names.empty() ? "" : ", ") + sub->get_name();
                words.push_back(sub->get_name());
            }
            const std::string near = tool::nearest_word(left.front(), words);
            what = "\"" + tool::one_line_error(left.front()) + "\" is not a subcommand (" + names +
                   ")" + (near.empty() ? "" : "; did you mean " + near + "?");
        }
        const auto chosen = parsed->get_subcommands();
        if (!chosen.empty()) {
            const std::string typo = tool::unknown_option(chosen.front()->remaining(),
                                                          tool::long_option_names(*chosen.front()),
                                                          chosen.front()->get_name());
            if (!typo.empty()) what = typo;
        }
        return name + ": " + what + " (see " + name + " --help)\n";
    });
    int status = 0;
    tool::add_replay_command(app, status);
    tool::add_decode_command(app, status);
    tool::add_rerun_command(app, status);
    tool::add_run_command(app, status);
    tool::add_history_command(app, status);
    tool::add_plot_command(app, status);
    tool::add_export_command(app, status);
    tool::add_help_command(app, status);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return tool::print_help(app, command_name(app));
    } catch (const CLI::CallForVersion& e) {
        return tool::print_text(std::string(e.what()) + "\n", command_name(app));
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    } catch (const tool::OutputError& e) {
        return tool::output_failure(e, command_name(app));
    } catch (const tool::UserError& e) {
        return tool::finish_standard_output(tool::report_user_error(e, command_name(app)),
                                            command_name(app));
    } catch (const std::exception& e) {
        return tool::report_internal_failure(e, command_name(app));
    }
    return tool::finish_standard_output(status, command_name(app));
}
