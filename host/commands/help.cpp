// glacio-host help [SUBCOMMAND]: the same text as --help, for those who
// type the word.
#include "host/commands/commands.h"
#include "host/common/std_streams.h"

#include <iostream>
#include <memory>

namespace tool {

// Makes a text fit one line: line breaks and tabs become blanks, a run of blanks becomes one, and
// blanks at the end go. "a\r\n\tb " becomes "a b"; a blank at the start stays as one.
std::string one_line_error(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

namespace {

// The help of `app` itself, not of a subcommand chosen on the command line.
std::string help_of(const CLI::App& app) {
    // Walks up the parents to build the full name, such as "glacio-host plot", which the usage
    // line then shows.
    std::string name = app.get_name();
    for (const CLI::App* p = app.get_parent(); p != nullptr; p = p->get_parent())
        name = p->get_name() + " " + name;
    return app.get_formatter()->make_help(&app, name, CLI::AppFormatMode::Normal);
}

}  // namespace

int print_text(const std::string& text, const std::string& program) {
    try {
        LineOutput out(stdout, "standard output");
        out.write_text(text);
        out.flush();
        return 0;
    } catch (const OutputError& e) {
        return output_failure(e, program);
    }
}

void name_values(CLI::App& cmd,
                 std::initializer_list<std::pair<const char*, const char*>> names) {
    // get_option() throws for a name the command does not have, so call this after the options
    // were added.
    for (const auto& [option, value] : names) cmd.get_option(option)->type_name(value);
}

int print_help(const CLI::App& app, const std::string& program) {
    // Without an argument get_subcommands() gives the ones chosen in the parse; with an empty
    // filter, as below, it gives all that are registered.
    const auto chosen = app.get_subcommands();
    return print_text(help_of(chosen.empty() ? app : *chosen.front()), program);
}

void add_help_command(CLI::App& app, int& status) {
    auto name = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand(
        "help", "Show the help of glacio-host, or of one of its subcommands");
    cmd->add_option("subcommand", *name, "the subcommand whose help to show");
    CLI::App* top = &app;
    cmd->callback([top, name, &status] {
        if (name->empty()) {
            status = print_text(help_of(*top), "glacio-host help");
            return;
        }
        std::string names;
        // One pass both searches and collects the names for the error message, which is reached
        // only when nothing matched and the list is complete. "help" is left out, so `help help`
        // ends in that message.
        for (const CLI::App* sub : top->get_subcommands({})) {
            if (sub->get_name() == "help") continue;
            if (sub->get_name() == *name) {
                status = print_text(help_of(*sub), "glacio-host help");
                return;
            }
            names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        std::cerr << "glacio-host help: no subcommand is named \"" << one_line_error(*name)
                  << "\" (" << names << ")\n";
        status = 2;
    });
}

}  // namespace tool
