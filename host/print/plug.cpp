// The run's own outputs: the text or JSON lines on standard output, the
// events on standard error, --log and the frame log of --verbose.
#include "host/print/plug.h"

#include "host/common/std_streams.h"
#include "host/common/user_error.h"
#include "host/print/output.h"
#include "host/print/print.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tool {

namespace {

// Whether two streams write to the same file (standard output and error
// both on a terminal, or both in the journal).
bool same_file(std::FILE* a, std::FILE* b) {
    struct stat sa {
    }, sb{};
    if (::fstat(::fileno(a), &sa) != 0 || ::fstat(::fileno(b), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The file of --log, closed after everything that writes to it.
struct LogFile {
    std::FILE* file = nullptr;
    ~LogFile() {
        if (file != nullptr) std::fclose(file);
    }
};

class PrintPlug : public SinkPlug {
public:
    bool wanted(const RunOptions&) const override { return true; }

    void prepare(RunContext& run) override {
        const RunOptions& o = run.options();
        if (o.log.empty()) return;
        log_.file = std::fopen(o.log.c_str(), "ae");
        if (log_.file == nullptr) throw UserError(o.log + ": cannot open: " + std::strerror(errno));
    }

    void make(RunContext& run) override {
        const RunOptions& o = run.options();
        output_ = std::make_unique<PluginOutput>(o.verbose);
        out_ = std::make_unique<LineOutput>(output_->out(), "standard output");
        err_ = std::make_unique<LineOutput>(stderr, "standard error");
        if (o.json) {
            shown_ = std::make_unique<JsonSink>(*out_, o.quiet, o.fields);
            // The summary when standard output fails.
            instead_ = std::make_unique<JsonSink>(*err_, true);
        } else {
            shown_ = std::make_unique<TextSink>(*out_, o.quiet, o.fields);
            instead_ = std::make_unique<TextSink>(*err_, true);
        }
        run.add_guarded(*shown_, instead_.get());
        if (log_.file != nullptr) {
            log_out_ = std::make_unique<LineOutput>(log_.file, o.log, true);
            if (o.json)
                logged_ = std::make_unique<JsonSink>(*log_out_, false, o.fields);
            else
                logged_ = std::make_unique<TextSink>(*log_out_, false, o.fields);
            run.add_guarded(*logged_);
        }
        // Events reach standard error whatever standard output shows, unless
        // they are on it already as text and it is the same file.
        if (o.json || o.quiet || !same_file(output_->out(), stderr)) {
            events_ = std::make_unique<TextSink>(*err_, TextSink::Shows::Events);
            run.add(*events_);
        }
        if (o.verbose) {
            frames_ = std::make_unique<FrameLog>(*err_);
            run.add(*frames_);
        }
    }

    // The log opened anew, so that a rotated log is left to its rotator.
    void reloaded(RunContext& run, std::string& message) override {
        if (log_.file == nullptr) return;
        const std::string& path = run.options().log;
        std::FILE* fresh = std::fopen(path.c_str(), "ae");
        if (fresh == nullptr) {
            message += "; " + path + ": cannot open anew: " + std::strerror(errno) +
                       " (still written where it was)";
            return;
        }
        log_out_->flush();
        log_out_->switch_to(fresh);
        std::fclose(log_.file);
        log_.file = fresh;
        message += "; log " + path + " opened anew";
    }

private:
    LogFile log_;
    std::unique_ptr<PluginOutput> output_;
    std::unique_ptr<LineOutput> out_, err_, log_out_;
    std::unique_ptr<Sink> shown_, instead_, logged_, events_, frames_;
};

}  // namespace

std::unique_ptr<SinkPlug> print_plug() { return std::make_unique<PrintPlug>(); }

}  // namespace tool
