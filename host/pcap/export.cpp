#include "host/pcap/export.h"

#include "host/common/json_writer.h"
#include "host/common/round_outcome.h"
#include "host/common/text.h"
#include "host/wire/framing.h"
#include "host/wire/hex.h"

#include <cctype>
#include <deque>
#include <utility>

namespace pcap {

namespace {

using tool::CaptureEntry;

// Most packets held back for the verdicts still to come; more than a round
// of any unit holds. Older ones are written without them.
constexpr std::size_t kMaxHeld = 4096;
// The longest packet of noise; a longer run of it continues in the next.
constexpr std::size_t kMaxNoise = 4096;

// What the decoder makes of one whole frame, start byte to end byte.
struct FrameVerdict {
    wire::Outcome outcome = wire::Outcome::None;
    wire::Header header;
};

FrameVerdict judge(const std::vector<std::uint8_t>& bytes) {
    wire::Decoder d;
    FrameVerdict v;
    for (std::uint8_t b : bytes) {
        const wire::Outcome o = d.push(b);
        if (o != wire::Outcome::None && o != wire::Outcome::Garbage) v.outcome = o;
    }
    if (v.outcome == wire::Outcome::Frame) v.header = d.frame().header;
    return v;
}

const char* fault_text(wire::Outcome o) {
    switch (o) {
        case wire::Outcome::BadChecksum: return "bad checksum";
        case wire::Outcome::BadHex: return "a character that is not a hex digit";
        case wire::Outcome::BadLength: return "length word and data disagree";
        default: return "not a frame";
    }
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct Held {
    Packet packet;
    bool request = false;     // a frame written to the line
    bool open = false;        // a request whose verdict has not come yet
    bool good = false;        // a good frame read from the line
    int address = 0;          // the frame's address (requests and good frames)
    std::string code;         // the request code, hex ("42")
};

class Exporter {
public:
    Exporter(std::int64_t start_us, PcapngWriter& out) : start_us_(start_us), out_(out) {}

    void entry(const CaptureEntry& e) {
        const std::int64_t t = start_us_ + e.us;
        switch (e.kind) {
            case CaptureEntry::Sent: sent(e, t); break;
            case CaptureEntry::Received:
                for (std::uint8_t b : e.bytes) byte(b, t);
                break;
            case CaptureEntry::Request: request(e); break;
            case CaptureEntry::Late: late(e); break;
            case CaptureEntry::Round: note(round_text(e)); break;
            case CaptureEntry::Control: note(control_text(e)); break;
            case CaptureEntry::Line:
                note("line " + e.result + (e.why.empty() ? "" : ": " + e.why));
                break;
            case CaptureEntry::Unit: note("unit " + std::to_string(e.unit) + " " + e.result); break;
            case CaptureEntry::End: note("the run ended"); break;
        }
        while (held_.size() > kMaxHeld) write_front();
        // Everything before the oldest open request is final; the last
        // packet waits for a round's or a line's note.
        while (held_.size() > 1 && !held_.front().open) write_front();
    }

    ExportCounts finish() {
        end_of_reads("the capture ended");
        while (!held_.empty()) write_front();
        return counts_;
    }

private:
    void sent(const CaptureEntry& e, std::int64_t t) {
        end_of_reads("the next request left");
        Held h;
        h.packet.time_us = t;
        h.packet.bytes.assign(e.bytes.begin(), e.bytes.end());
        h.packet.flags = flag::kOutbound;
        h.request = true;
        const FrameVerdict v = judge(h.packet.bytes);
        if (v.outcome == wire::Outcome::Frame) {
            h.open = true;
            h.address = v.header.address;
            h.code = wire::hex_byte(v.header.code);
            unit_ = v.header.address;
        } else {
            h.packet.comments.push_back(std::string("not a frame the unit can read: ") +
                                        fault_text(v.outcome));
        }
        ++counts_.requests;
        hold(std::move(h));
    }

    // One byte read from the line at time t.
    void byte(std::uint8_t b, std::int64_t t) {
        if (!in_frame_) {
            if (b == wire::kStartByte) {
                end_noise();
                in_frame_ = true;
                frame_.assign(1, b);
                frame_time_ = t;
                return;
            }
            noise_.push_back(b);
            noise_time_ = t;
            if (noise_.size() == kMaxNoise) end_noise();
            return;
        }
        if (b == wire::kStartByte) {
            cut("cut short: a start byte came before its end byte", flag::kTooShort);
            in_frame_ = true;
            frame_.assign(1, b);
            frame_time_ = t;
            return;
        }
        frame_.push_back(b);
        frame_time_ = t;
        if (b == wire::kEndByte) {
            whole_frame();
        } else if (frame_.size() >= wire::kMaxFrameSize) {
            cut("too long: no end byte within " + std::to_string(wire::kMaxFrameSize) + " bytes",
                flag::kTooLong);
        }
    }

    void whole_frame() {
        Held h;
        h.packet.time_us = frame_time_;
        h.packet.bytes = std::move(frame_);
        h.packet.flags = flag::kInbound;
        const FrameVerdict v = judge(h.packet.bytes);
        if (v.outcome == wire::Outcome::Frame) {
            h.good = true;
            h.address = v.header.address;
        } else {
            if (v.outcome == wire::Outcome::BadChecksum) h.packet.flags |= flag::kCrcError;
            h.packet.comments.push_back(std::string("refused by the link: ") +
                                        fault_text(v.outcome) + unit_text());
        }
        frame_.clear();
        in_frame_ = false;
        ++counts_.frames;
        hold(std::move(h));
    }

    void cut(const std::string& why, std::uint32_t flags) {
        Held h;
        h.packet.time_us = frame_time_;
        h.packet.bytes = std::move(frame_);
        h.packet.flags = flag::kInbound | flags;
        h.packet.comments.push_back(why + unit_text());
        frame_.clear();
        in_frame_ = false;
        ++counts_.cut;
        hold(std::move(h));
    }

    void end_noise() {
        if (noise_.empty()) return;
        Held h;
        h.packet.time_us = noise_time_;
        h.packet.bytes = std::move(noise_);
        h.packet.flags = flag::kInbound | flag::kSymbolError;
        h.packet.comments.push_back("noise: " + std::to_string(h.packet.bytes.size()) +
                                    " bytes outside any frame" + unit_text());
        noise_.clear();
        ++counts_.noise;
        hold(std::move(h));
    }

    // Nothing more of what was read belongs with what came before.
    void end_of_reads(const char* why) {
        end_noise();
        if (in_frame_) cut(std::string("cut short: ") + why + " before its end byte", flag::kTooShort);
    }

    // ", while unit N was polled", for what cannot name its unit itself.
    std::string unit_text() const {
        return unit_ == 0 ? std::string() : " (unit " + std::to_string(unit_) + " was asked)";
    }

    void request(const CaptureEntry& e) {
        const std::string code = upper(e.code);
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (!it->open || it->address != e.unit || it->code != code) continue;
            it->open = false;
            const std::string what = "request " + code + " to unit " + std::to_string(e.unit) +
                                     (e.round == 0 ? std::string(", a control command")
                                                   : ", round " + std::to_string(e.round));
            it->packet.comments.push_back(what + ": " + e.result +
                                          (e.why.empty() ? "" : ": " + tool::one_line(e.why)));
            if (e.result != "answered") return;
            // The answer is the first good frame from the unit after it.
            for (auto a = it + 1; a != held_.end() && !a->request; ++a)
                if (a->good && a->address == e.unit) {
                    a->packet.comments.push_back("the answer to " + what);
                    return;
                }
            return;
        }
    }

    void late(const CaptureEntry& e) {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it)
            if (it->good) {
                it->packet.comments.push_back("a late answer to request " + upper(e.code) + ", " +
                                              std::to_string(e.ms) +
                                              " ms after it: given up, dropped");
                return;
            }
    }

    static std::string round_text(const CaptureEntry& e) {
        std::string s = "unit " + std::to_string(e.unit) + " round " + std::to_string(e.round) +
                        ": " + e.result;
        if (e.result != tool::round_outcome_row(tool::RoundOutcomes::Published).capture)
            s += " at request " + upper(e.code) + ": " + tool::one_line(e.why);
        return s + " (" + std::to_string(e.ms) + " ms)";
    }

    static std::string control_text(const CaptureEntry& e) {
        const Json::Value& j = e.json;
        std::string s = "control " + tool::one_line(j["text"].asString()) + " to unit " +
                        std::to_string(e.unit);
        if (j["status"].isInt()) s += ": status " + std::to_string(j["status"].asInt());
        if (!e.why.empty()) s += ": " + tool::one_line(e.why);
        return s;
    }

    void note(const std::string& text) {
        if (!held_.empty()) held_.back().packet.comments.push_back(text);
    }

    void hold(Held h) { held_.push_back(std::move(h)); }

    void write_front() {
        out_.packet(held_.front().packet);
        held_.pop_front();
        ++counts_.packets;
    }

    std::int64_t start_us_;
    PcapngWriter& out_;
    std::deque<Held> held_;
    ExportCounts counts_;
    int unit_ = 0;  // the unit of the last request
    bool in_frame_ = false;
    std::vector<std::uint8_t> frame_;
    std::int64_t frame_time_ = 0;
    std::vector<std::uint8_t> noise_;
    std::int64_t noise_time_ = 0;
};

}  // namespace

ExportCounts export_capture(tool::CaptureReader& reader, std::int64_t start_us,
                            const std::string& application, PcapngWriter& out) {
    const tool::CaptureHeader& h = reader.header();
    std::string units;
    for (const tool::CaptureUnit& u : h.units)
        units += (units.empty() ? "" : ", ") + std::to_string(u.address) +
                 (u.name.empty() ? "" : " (" + tool::one_line(u.name) + ")");
    out.section(application, "exported from " + tool::one_line(reader.path()) + ": a run of " +
                                 tool::one_line(h.tool_version.empty() ? "glacio-host"
                                                                       : "glacio-host " + h.tool_version) +
                                 " started " + tool::one_line(h.start) + ", plugin " +
                                 tool::one_line(h.plugin) + ", units " + units);
    out.interface(tool::one_line(h.port),
                  "serial line " + tool::one_line(h.port) + ", " + std::to_string(h.baud) +
                      " baud " + tool::one_line(h.framing) + ", answer timeout " +
                      std::to_string(h.timeout_ms) + " ms",
                  static_cast<std::uint64_t>(h.baud));
    Exporter x(start_us, out);
    CaptureEntry e;
    while (reader.next(e)) x.entry(e);
    return x.finish();
}

}  // namespace pcap
