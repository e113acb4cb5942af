// run --capture: every byte of the line kept as JSON Lines.
#include "host/capture/plug.h"

#include "host/capture/folder.h"
#include "host/capture/writer.h"
#include "host/common/user_error.h"

#include <CLI/CLI.hpp>

namespace tool {

namespace {

// What a folder of captures keeps when --capture-keep is not given.
constexpr long kKeepByDefault = 10;

class CapturePlug : public SinkPlug {
public:
    void declare(CLI::App& run, RunOptions&) override {
        keep_option_ = run.add_option(
            "--capture-keep", keep_text_,
            "with --capture FOLDER/: the captures the folder keeps, the newest, 1 to 1000\n"
            "(default 10); older ones this tool wrote there are removed");
    }

    bool wanted(const RunOptions& o) const override { return !o.capture.empty(); }

    std::string take(RunOptions& o) override {
        folder_ = !o.capture.empty() && names_a_folder(o.capture);
        if (keep_option_ == nullptr || keep_option_->count() == 0) return {};
        if (!folder_) return "--capture-keep: only with --capture FOLDER/ (a folder of captures)";
        char* end = nullptr;
        const long n = std::strtol(keep_text_.c_str(), &end, 10);
        if (keep_text_.empty() || *end != '\0' || n < 1 || n > 1000)
            return "--capture-keep: \"" + keep_text_ + "\" is not a whole number from 1 to 1000";
        keep_ = static_cast<std::size_t>(n);
        return {};
    }

    void make(RunContext& run) override {
        const RunOptions& o = run.options();
        // A capture holds one line (the plan refuses more).
        for (const RunLine& l : run.lines()) {
            try {
                const CaptureHeader header = header_of(run, l);
                const Stamp now = Stamp::now();
                const std::string path =
                    folder_ ? new_capture_in_folder(o.capture, now.wall) : o.capture;
                sink_ = std::make_unique<CaptureSink>(path, header, now, o.overwrite);
                if (folder_) {
                    keep_newest_captures(o.capture, keep_);
                    run.say("capturing to " + path);
                }
            } catch (const CaptureError& e) {
                throw UserError(e.what());
            }
            run.add_guarded(*sink_);
        }
    }

    // A reload that changed the captured line or its units ends the
    // capture and goes on in a new one: a capture has one header, which
    // says what was polled.
    void reloaded(RunContext& run, std::string& message) override {
        const std::vector<RunLine> lines = run.lines();
        if (sink_ == nullptr || lines.size() != 1) return;
        const CaptureHeader header = header_of(run, lines.front());
        if (sink_->begun_with(header)) return;
        const RunOptions& o = run.options();
        const Stamp now = Stamp::now();
        try {
            const std::string next = folder_ ? new_capture_in_folder(o.capture, now.wall)
                                             : new_capture_beside(sink_->path(), now.wall);
            sink_->go_on_in(next, header, now);
            message += "; capture goes on in " + next;
            if (folder_) keep_newest_captures(o.capture, keep_);
        } catch (const CaptureError& e) {
            message += "; the capture stays in " + sink_->path() + " (" + e.what() + ")";
        }
    }

private:
    static CaptureHeader header_of(RunContext& run, const RunLine& l) {
        return capture_header(run.options(), *l.options, *l.settings, l.path, l.baud,
                              run.version());
    }

    CLI::Option* keep_option_ = nullptr;
    std::string keep_text_;
    std::size_t keep_ = kKeepByDefault;
    bool folder_ = false;
    std::unique_ptr<CaptureSink> sink_;
};

}  // namespace

std::unique_ptr<SinkPlug> capture_plug() { return std::make_unique<CapturePlug>(); }

}  // namespace tool
