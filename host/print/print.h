// The sinks of glacio-host run that people and scripts read: text lines,
// JSON Lines, and the frame log of --verbose. Every line and every object
// carries its time (ISO 8601 with the UTC offset).
#pragma once

#include "host/events/events.h"
#include "host/options/shown_reading.h"
#include "host/print/output.h"
#include "host/record/reader.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace tool {

// One line per round, state change, control command and line event, and the
// summary. With `fields`, a published round's readings are shown one by one,
// each as its name (or key), its value as shown (shown_value()) and its unit:
//   return air 23.5 °C  analog_42[1] 12.0  humidity 45.0 %  byte_43 0x5A  ... `quiet`: the summary
//   only. Events: what an operator must see
// whatever else is shown (the line lost and reopened, a unit stale and
// re-established, control commands, notes such as reloads), and nothing
// else.
class TextSink : public Sink {
public:
    enum class Shows { Everything, Summary, Events };
    TextSink(LineOutput& out, bool quiet, const FieldLabels& fields = {})
        : TextSink(out, quiet ? Shows::Summary : Shows::Everything, fields) {}
    TextSink(LineOutput& out, Shows shows, const FieldLabels& fields = {})
        : out_(out), shows_(shows), readings_(fields) {}

    void line(const Stamp& t, const LineEvent& e) override;
    void round(const Stamp& t, const RoundEvent& e) override;
    void unit(const Stamp& t, const UnitEvent& e) override;
    void control(const Stamp& t, const ControlEvent& e) override;
    void note(const Stamp& t, const std::string& text) override;
    void summary(const Stamp& t, const Summary& s) override;
    void round_end() override { out_.flush(); }
    bool takes_frames() const override { return false; }
    bool takes_raw() const override { return false; }

private:
    void begin(const Stamp& t);
    void emit(const Stamp& t, const std::string& text);
    bool shows_events() const { return shows_ != Shows::Summary; }

    LineOutput& out_;
    Shows shows_;
    ShownReadings readings_;
    IsoTimeWriter clock_;
    std::string line_;  // the line being written, its buffer kept from line to line
};

// The same events as one JSON object a line. With `fields`, a published
// round's object has "readings" as well: each reading the fields name,
// {"name", "unit", "value"} (the value as shown; name and unit when given).
class JsonSink : public Sink {
public:
    JsonSink(LineOutput& out, bool quiet, const FieldLabels& fields = {})
        : out_(out), quiet_(quiet), readings_(fields) {}

    void line(const Stamp& t, const LineEvent& e) override;
    void round(const Stamp& t, const RoundEvent& e) override;
    void unit(const Stamp& t, const UnitEvent& e) override;
    void control(const Stamp& t, const ControlEvent& e) override;
    void note(const Stamp& t, const std::string& text) override;
    void summary(const Stamp& t, const Summary& s) override;
    void round_end() override { out_.flush(); }
    bool takes_frames() const override { return false; }
    bool takes_raw() const override { return false; }

private:
    void emit(const std::string& object);
    void begin(const Stamp& t);

    LineOutput& out_;
    bool quiet_;
    ShownReadings readings_;
    IsoTimeWriter clock_;
    std::string line_;  // the round's object being written, its buffer kept from round to round
};

// --verbose: every frame sent and every chunk received, bytes shown as they
// travel (printable ASCII as it is, anything else as <HH>), with what became
// of it.
class FrameLog : public Sink {
public:
    explicit FrameLog(LineOutput& out) : out_(out) {}
    void frame(const Stamp& t, const FrameEvent& e) override;
    void late(const Stamp& t, const LateEvent& e) override;
    bool takes_raw() const override { return false; }

private:
    LineOutput& out_;
};

}  // namespace tool
