// The stand-in host's end of the serial line to one unit: requests out in
// the wire framing, answers in, each checked against the request it answers
// and laid out as the PMBusFrame the device reads.
//
// One request is outstanding at a time, as the unit's protocol has it. An
// answer carries no request code, so what makes it the answer to the
// outstanding request is that it is the first good frame after it, from the
// unit asked, in the device class asked, in our protocol version, with a
// return code that says the unit took the request. Anything else is counted
// and skipped until the answer comes or the time is up.
//
// A late answer must never pass for the answer to a later request. After a
// timeout with nothing on the line the link keeps listening for up to one
// more timeout: a good frame from the unit in that time is counted as late
// and dropped. After any timeout it waits until the line has been quiet for
// a few character times before it lets the next request go, and whatever is
// still on the line when the next request leaves is thrown away as well.
// The line is not asked for that when it cannot hold anything: the answer
// before was read with the line left empty, less than a character's time
// ago, so no byte can have come whole since.
#pragma once

#include "framework/host.h"
#include "host/events/events.h"
#include "host/wire/channel.h"
#include "host/wire/framing.h"
#include "host/wire/serial.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

struct LinkStats {
    std::uint64_t requests = 0;         // requests the device asked to send
    std::uint64_t send_failures = 0;    // requests the line did not take
    std::uint64_t answers = 0;          // answers taken
    std::uint64_t timeouts = 0;         // requests given up with no answer
    std::uint64_t late = 0;             // answers that came after their request was given up
    std::uint64_t wrong_version = 0;    // good frames in another protocol version
    std::uint64_t wrong_address = 0;    // good frames from another unit
    std::uint64_t wrong_class = 0;      // good frames of another device class
    std::uint64_t link_errors = 0;      // the unit could not take the request (return codes 1-4)
    std::uint64_t discarded_bytes = 0;  // bytes dropped between requests

    // Good frames that were not taken as an answer.
    std::uint64_t not_answers() const {
        return wrong_version + wrong_address + wrong_class + link_errors;
    }
};

// The outcome of waiting for an answer.
struct Await {
    enum Result {
        Answered,     // `frame` holds the answer
        Timeout,      // nothing that looked like an answer
        Refused,      // frames came, none of them the answer (`why` says the last)
        Lost,         // the line failed; `why` is the system's text
        Interrupted,  // a stop was asked for while waiting
    };
    Result result = Timeout;
    std::string why;
    bool answered() const { return result == Answered; }
};

// The line as the link sees it: the serial port itself, or for a re-run the
// bytes a capture holds, on the capture's clock. Every wait and every time
// stamp of the link comes from here.
class LineIO {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~LineIO() = default;
    virtual Clock::time_point now() = 0;
    // The wall and monotonic time of now(), with no unit.
    virtual Stamp stamp() = 0;
    // wire::write_all, wire::read_some and wire::drain_input on the line.
    virtual bool write_all(const std::uint8_t* bytes, std::size_t n, int timeout_ms,
                           int* error) = 0;
    virtual wire::ReadResult read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) = 0;
    virtual std::size_t drain_input(std::uint8_t* buf, std::size_t cap) = 0;
    // What a Closed read's or a failed write's error means on this line.
    virtual std::string error_text(int error) { return wire::line_error_text(error); }
    // As wire::Channel::short_read_empties.
    virtual bool short_read_empties() { return false; }
};

// A serial line's descriptor, or a line's channel (a serial port or a
// connection to a serial device server), on the system's clocks.
class FdLineIO : public LineIO {
public:
    explicit FdLineIO(int fd) : fd_(fd) {}
    explicit FdLineIO(wire::Channel* channel) : channel_(channel) {}
    void reattach(wire::Channel* channel) { channel_ = channel; }
    Clock::time_point now() override { return Clock::now(); }
    Stamp stamp() override { return Stamp::now(); }
    bool write_all(const std::uint8_t* bytes, std::size_t n, int timeout_ms, int* error) override;
    wire::ReadResult read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) override;
    std::size_t drain_input(std::uint8_t* buf, std::size_t cap) override;
    std::string error_text(int error) override;
    bool short_read_empties() override;

private:
    int fd_ = -1;
    wire::Channel* channel_ = nullptr;
};

struct LinkSettings {
    int timeout_ms = 500;
    int baud = 19200;
    // Called between waits: true ends the wait at once.
    bool (*stop)() = nullptr;
};

class Link {
public:
    // `fd` is an open, raw line; every frame sent and every chunk received
    // goes to `events` as a frame event, every byte as a raw event.
    Link(int fd, const LinkSettings& settings, Sink& events)
        : own_io_(fd), io_(own_io_), settings_(settings), events_(events) {}
    // The same over a line's channel (null while the line is down); the
    // channel outlives the link or its reattachment.
    Link(wire::Channel* channel, const LinkSettings& settings, Sink& events)
        : own_io_(channel), io_(own_io_), settings_(settings), events_(events) {}
    // The same over another kind of line; `io` outlives the link.
    Link(LineIO& io, const LinkSettings& settings, Sink& events)
        : own_io_(-1), io_(io), settings_(settings), events_(events) {}

    // The line's new channel, after it was lost and reopened.
    void reattach(wire::Channel* channel);

    // Sends one request and makes it the outstanding one. Called from inside
    // the device, through the host's transport. A request the line does not
    // take leaves nothing outstanding and sets send_error().
    void send(const wire::Header& header, const std::uint8_t* data, int count);

    bool pending() const { return pending_; }
    // The last request that went out, whether or not it is outstanding.
    std::uint8_t last_code() const { return request_.code; }
    // Why the last send failed ("" when it did not): the system's text.
    const std::string& send_error() const { return send_error_; }

    // Waits for the answer to the outstanding request. On success `frame`
    // holds it (zero beyond its data) and nothing is outstanding any more;
    // otherwise the request is given up.
    Await await(PMBusFrame& frame);

    const LinkStats& stats() const { return stats_; }
    const wire::DecoderStats& framing() const { return decoder_.stats(); }
    // Frames refused: broken on the line or not an answer to what was asked.
    std::uint64_t frames_refused() const { return framing().refused() + stats_.not_answers(); }

private:
    using Clock = std::chrono::steady_clock;

    // Whether a good frame answers the outstanding request; if not, why.
    bool answers_request(const wire::Frame& f, Refusal& why);
    // After a timeout: listens up to `listen_ms` for a late answer, and
    // until the line has been quiet for a few character times.
    void linger(Clock::time_point sent_at, int listen_ms);
    // A received byte and what the decoder made of it; `if_frame` and
    // `refusal` are what became of it when it ends a good frame.
    void note_rx(std::uint8_t byte, wire::Outcome o, FrameFate if_frame = FrameFate::Taken,
                 const Refusal& refusal = {});
    // Digits the decoder took inside a frame: note_rx() of each, in one go.
    void note_rx_digits(const std::uint8_t* digits, std::size_t n);
    void flush_rx(FrameFate fate, const Refusal& refusal = {});
    void clear_rx();
    int char_time_ms(unsigned chars) const;

    // A received chunk's stamp: read while waiting up to `limit`, it counts
    // as come by then even if the read returned a little later, so that a
    // reader of the stamps places it in the wait that read it.
    Stamp rx_stamp(Clock::time_point limit);

    FdLineIO own_io_;
    LineIO& io_;
    LinkSettings settings_;
    Sink& events_;
    FrameEvent rx_;  // received bytes not reported yet
    FrameEvent tx_{true, {}, 0, FrameFate::Taken, {}};  // the last request sent, its buffer kept
    wire::Decoder decoder_;
    wire::Header request_;
    Clock::time_point sent_at_{};
    // Set when an answer was read with nothing after it and the line left
    // empty: when that read returned.
    bool emptied_ = false;
    Clock::time_point emptied_at_{};
    bool pending_ = false;
    std::string send_error_;
    LinkStats stats_;
};

// The frame image for PMBusProtocol::process: the host's framing bytes
// (version, address, device class), status = return code, length = data
// bytes, then the data.
void to_pmbus_frame(const wire::Frame& f, PMBusFrame& out);

// The reason a decoder outcome refuses a frame for; nullopt for one that
// refuses nothing (nothing yet, a good frame, a byte of noise).
std::optional<RefusedReason> refused_reason_of(wire::Outcome outcome);

// The refused frames a line's decoder and link counted, by reason.
RefusedCounts refused_counts(const wire::DecoderStats& framing, const LinkStats& link);

}  // namespace tool
