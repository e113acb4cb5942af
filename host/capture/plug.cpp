// run --capture: every byte of the line kept as JSON Lines.
#include "host/capture/plug.h"

#include "host/capture/writer.h"
#include "host/common/user_error.h"

namespace tool {

namespace {

class CapturePlug : public SinkPlug {
public:
    bool wanted(const RunOptions& o) const override { return !o.capture.empty(); }

    void make(RunContext& run) override {
        const RunOptions& o = run.options();
        // A capture holds one line (the plan refuses more).
        for (const RunLine& l : run.lines()) {
            try {
                sink_ = std::make_unique<CaptureSink>(
                    o.capture,
                    capture_header(o, *l.options, *l.settings, l.path, l.baud, run.version()),
                    o.overwrite);
            } catch (const CaptureError& e) {
                throw UserError(e.what());
            }
            run.add_guarded(*sink_);
        }
    }

private:
    std::unique_ptr<CaptureSink> sink_;
};

}  // namespace

std::unique_ptr<SinkPlug> capture_plug() { return std::make_unique<CapturePlug>(); }

}  // namespace tool
