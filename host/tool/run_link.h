// The stand-in host's end of the serial line to one unit: requests out in
// the wire framing, answers in, each checked against the request it answers
// and laid out as the PMBusFrame the device reads.
//
// One request is outstanding at a time, as the unit's protocol has it. An
// answer carries no request code, so what makes it the answer to the
// outstanding request is that it is the first good frame after it, from the
// unit asked, in the device class asked, in our protocol version, with a
// return code that says the unit took the request. Anything else is counted
// and skipped until the answer comes or the time is up; whatever is still on
// the line when the next request leaves is thrown away, so a late answer
// cannot pass for the answer to a later request.
#pragma once

#include "framework/host.h"
#include "host/wire/framing.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace tool {

struct LinkStats {
    std::uint64_t requests = 0;         // requests sent
    std::uint64_t send_failures = 0;    // requests the line did not take
    std::uint64_t answers = 0;          // answers accepted
    std::uint64_t timeouts = 0;         // requests left without an answer
    std::uint64_t wrong_version = 0;    // good frames in another protocol version
    std::uint64_t wrong_address = 0;    // good frames from another unit
    std::uint64_t wrong_class = 0;      // good frames of another device class
    std::uint64_t link_errors = 0;      // the unit could not take the request (return codes 1-4)
    std::uint64_t discarded_bytes = 0;  // bytes on the line when a request left
    std::uint64_t line_closed = 0;      // waits that found the line hung up

    // Good frames that were not taken as an answer.
    std::uint64_t not_answers() const {
        return wrong_version + wrong_address + wrong_class + link_errors;
    }
};

// The outcome of waiting for an answer.
struct Await {
    bool answered = false;
    std::string why;  // when not answered: the last thing that went wrong, or "timeout"
};

class Link {
public:
    // `fd` is an open, raw line; `log`, if not null, gets every frame sent
    // and every chunk received.
    Link(int fd, int timeout_ms, std::FILE* log) : fd_(fd), timeout_ms_(timeout_ms), log_(log) {}

    // Sends one request and makes it the outstanding one. Called from inside
    // the device, through the host's transport.
    void send(const wire::Header& header, const std::uint8_t* data, int count);

    bool pending() const { return pending_; }
    std::uint8_t pending_code() const { return request_.code; }

    // Waits for the answer to the outstanding request. On success `frame`
    // holds it (zero beyond its data) and nothing is outstanding any more;
    // otherwise the request is given up.
    Await await(PMBusFrame& frame);

    const LinkStats& stats() const { return stats_; }
    const wire::DecoderStats& framing() const { return decoder_.stats(); }
    // Frames refused: broken on the line or not an answer to what was asked.
    std::uint64_t frames_refused() const { return framing().refused() + stats_.not_answers(); }

private:
    // Whether a good frame answers the outstanding request; if not, why.
    bool answers_request(const wire::Frame& f, std::string& why);
    void log(const char* dir, const std::uint8_t* bytes, std::size_t n) const;
    void log_rx(std::uint8_t byte, wire::Outcome o, const std::string& verdict);
    void flush_rx(const std::string& verdict);
    static void append_visible(std::string& text, std::uint8_t b);

    int fd_;
    int timeout_ms_;
    std::FILE* log_;
    std::string rx_text_;  // received bytes not logged yet
    wire::Decoder decoder_;
    wire::Header request_;
    bool pending_ = false;
    LinkStats stats_;
};

// The frame image for PMBusProtocol::process: the host's framing bytes
// (version, address, device class), status = return code, length = data
// bytes, then the data.
void to_pmbus_frame(const wire::Frame& f, PMBusFrame& out);

// What a decoder outcome means, for a round's reason ("bad checksum").
const char* describe(wire::Outcome outcome);

}  // namespace tool
