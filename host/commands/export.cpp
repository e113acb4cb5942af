// glacio-host export CAPTURE -o FILE.pcapng: a wire capture (run --capture)
// as a pcapng file for Wireshark, one packet per frame as the line carried
// it (host/pcap/export.h); `-o -` writes it to standard output.
#include "host/pcap/export.h"

#include "host/capture/reader.h"
#include "host/commands/commands.h"
#include "host/common/installed_docs.h"
#include "host/common/json_writer.h"
#include "host/common/std_streams.h"
#include "host/common/text.h"
#include "host/common/user_error.h"
#include "host/history/time.h"
#include "host/pcap/pcapng.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tool {

namespace {

constexpr const char* kProgram = "glacio-host export";

class ExportError : public UserError {
public:
    using UserError::UserError;
};

struct ExportArgs {
    std::string input, output;
};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// True when `path` starts as a pcapng file does (a section header block).
bool is_pcapng_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return false;
    unsigned char magic[4] = {};
    const bool read = std::fread(magic, 1, 4, f) == 4;
    std::fclose(f);
    return read && magic[0] == 0x0A && magic[1] == 0x0D && magic[2] == 0x0D && magic[3] == 0x0A;
}

// Opens the output: a file of ours is replaced, anything else is left alone.
std::FILE* open_output(const ExportArgs& a) {
    struct stat out {}, in {};
    if (::stat(a.output.c_str(), &out) == 0) {
        if (::stat(a.input.c_str(), &in) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino)
            throw ExportError(a.output + ": is the capture itself");
        if (S_ISREG(out.st_mode) && out.st_size > 0 && !is_pcapng_file(a.output))
            throw ExportError(a.output + ": exists and is not a pcapng file; not overwritten");
    }
    std::FILE* f = std::fopen(a.output.c_str(), "wbe");
    if (f == nullptr) throw ExportError(a.output + ": cannot write: " + std::strerror(errno));
    return f;
}

int export_file(const ExportArgs& a) {
    const bool to_stdout = a.output == "-";
    if (!to_stdout && !ends_with(a.output, ".pcapng"))
        throw ExportError(a.output + ": the format is chosen by the extension; .pcapng is the one "
                                     "written (or - for standard output)");
    CaptureReader reader(a.input);
    std::string why;
    const std::optional<std::int64_t> start_ms = parse_iso_time(reader.header().start, why);
    if (!start_ms)
        throw ExportError(a.input + ": line 1: start: " + why);
    std::FILE* file = to_stdout ? stdout : open_output(a);
    LineOutput out(file, to_stdout ? "standard output" : a.output, true);
    pcap::PcapngWriter writer([&out](const std::string& block) { out.write_text(block); });
    try {
        pcap::export_capture(reader, *start_ms * 1000, std::string("glacio-host ") + GLACIO_VERSION,
                             writer);
        out.flush();
    } catch (...) {
        if (!to_stdout) {
            std::fclose(file);
            std::remove(a.output.c_str());
        }
        throw;
    }
    if (!to_stdout && std::fclose(file) != 0) {
        const int error = errno;
        std::remove(a.output.c_str());
        throw ExportError(a.output + ": cannot write: " + std::strerror(error));
    }
    if (reader.torn()) std::cerr << kProgram << ": " << one_line(reader.torn_note()) << '\n';
    return 0;
}

int run_export(const ExportArgs& a) {
    try {
        return export_file(a);
    } catch (const UserError& e) {
        return report_user_error(e, kProgram);
    } catch (const OutputError& e) {
        return output_failure(e, kProgram);
    }
}

}  // namespace

void add_export_command(CLI::App& app, int& status) {
    auto args = std::make_shared<ExportArgs>();
    CLI::App* cmd = app.add_subcommand(
        "export",
        "Write a wire capture (run --capture) as a pcapng file for Wireshark: one packet per\n"
        "frame as the line carried it, requests outbound and answers inbound, noise and cut\n"
        "frames as packets of their own, the run's verdicts in packet comments. Open it with\n"
        "the dissector " +
            installed_dissector() + " (" + guide("wireshark.md") + ")");
    cmd->add_option("capture", args->input, "a wire capture of run --capture")->required();
    cmd->add_option("-o,--output", args->output,
                    "the file to write, FILE.pcapng, or - for standard output")
        ->required();
    name_values(*cmd, {{"capture", "FILE"}, {"--output", "FILE.pcapng"}});
    cmd->callback([args, &status] { status = run_export(*args); });
}

}  // namespace tool
