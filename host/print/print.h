// The sinks of glacio-host run that people and scripts read: text lines,
// JSON Lines, and the frame log of --verbose. Every line and every object
// carries its time (ISO 8601 with the UTC offset).
#pragma once

#include "host/events/events.h"
#include "host/print/output.h"

namespace tool {

// One line per round, state change, control command and line event, and the
// summary. `quiet`: the summary only. Events: what an operator must see
// whatever else is shown (the line lost and reopened, a unit stale and
// re-established, control commands, notes such as reloads), and nothing
// else.
class TextSink : public Sink {
public:
    enum class Shows { Everything, Summary, Events };
    TextSink(LineOutput& out, bool quiet)
        : TextSink(out, quiet ? Shows::Summary : Shows::Everything) {}
    TextSink(LineOutput& out, Shows shows) : out_(out), shows_(shows) {}

    void line(const Stamp& t, const LineEvent& e) override;
    void round(const Stamp& t, const RoundEvent& e) override;
    void unit(const Stamp& t, const UnitEvent& e) override;
    void control(const Stamp& t, const ControlEvent& e) override;
    void note(const Stamp& t, const std::string& text) override;
    void summary(const Stamp& t, const Summary& s) override;
    void round_end() override { out_.flush(); }

private:
    void emit(const Stamp& t, const std::string& text);
    bool shows_events() const { return shows_ != Shows::Summary; }

    LineOutput& out_;
    Shows shows_;
};

// The same events as one JSON object a line.
class JsonSink : public Sink {
public:
    JsonSink(LineOutput& out, bool quiet) : out_(out), quiet_(quiet) {}

    void line(const Stamp& t, const LineEvent& e) override;
    void round(const Stamp& t, const RoundEvent& e) override;
    void unit(const Stamp& t, const UnitEvent& e) override;
    void control(const Stamp& t, const ControlEvent& e) override;
    void note(const Stamp& t, const std::string& text) override;
    void summary(const Stamp& t, const Summary& s) override;
    void round_end() override { out_.flush(); }

private:
    void emit(const std::string& object);

    LineOutput& out_;
    bool quiet_;
};

// --verbose: every frame sent and every chunk received, bytes shown as they
// travel (printable ASCII as it is, anything else as <HH>), with what became
// of it.
class FrameLog : public Sink {
public:
    explicit FrameLog(LineOutput& out) : out_(out) {}
    void frame(const Stamp& t, const FrameEvent& e) override;
    void late(const Stamp& t, const LateEvent& e) override;

private:
    LineOutput& out_;
};

}  // namespace tool
