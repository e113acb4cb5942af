#include "host/session/line.h"

#include "host/common/access.h"
#include "host/common/signals.h"
#include "host/wire/rfc2217.h"
#include "host/wire/tcp_line.h"

#include <algorithm>

namespace tool {

bool KeptLine::sleep_until(Clock::time_point when) {
    return pause_unless_stopped(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count()));
}

namespace {

// What a connection may take, each step: resolving, connecting, and the
// Telnet negotiation of a COM-PORT-OPTION line.
constexpr int kResolveMs = 5000;
constexpr int kConnectMs = 5000;
constexpr int kNegotiateMs = 5000;

}  // namespace

bool LineKeeper::remote() const { return wire::is_remote(path_); }

std::unique_ptr<wire::Channel> LineKeeper::connect() const {
    if (!remote())
        return std::make_unique<wire::SerialChannel>(wire::ExclusiveLine(path_, settings_));
    const wire::RemoteAddress address = wire::parse_remote(path_);
    wire::Fd fd = wire::connect_tcp(address, {kResolveMs, kConnectMs, &stop_requested});
    if (address.kind == wire::RemoteKind::Tcp)
        return std::make_unique<wire::TcpChannel>(std::move(fd));
    return std::make_unique<wire::Rfc2217Channel>(std::move(fd), settings_, address.url,
                                                  kNegotiateMs, &stop_requested);
}

void LineKeeper::open() {
    try {
        channel_ = connect();
        up_since_ = now();
    } catch (const wire::LineUnusable&) {
        throw;
    } catch (const wire::SerialError& e) {
        // The error names the line, which the report names already.
        std::string why = e.what();
        if (why.rfind(path_ + ": ", 0) == 0) why.erase(0, path_.size() + 2);
        unopened_ = why.empty() ? "cannot open" : why;
        // Said once, with the loss: the reopenings that follow are silent.
        if (dynamic_cast<const wire::AccessDenied*>(&e) != nullptr) {
            const std::string advice = access_advice("the device", path_, true);
            if (!advice.empty()) unopened_ += "; " + advice;
        }
        down();
    }
}

void LineKeeper::report_unopened() {
    if (unopened_.empty()) return;
    events_.line(Stamp::now(), {LineEvent::Lost, path_, unopened_, 0});
    unopened_.clear();
}

void LineKeeper::lost(const std::string& error) {
    if (!up()) return;
    channel_.reset();
    down();
    events_.line(Stamp::now(), {LineEvent::Lost, path_, error, 0});
}

// A line back for less than kSteadyMs has not shown that it works (a
// server that takes the connection and closes it at once): its loss waits
// on from the last wait, doubled, and its attempts count on.
void LineKeeper::down() {
    ++losses_;
    const bool steady =
        !reopened_since_steady_ || now() - up_since_ >= std::chrono::milliseconds(kSteadyMs);
    if (steady) {
        attempts_ = 0;
        backoff_ms_ = kFirstBackoffMs;
        reopened_since_steady_ = false;
    } else {
        backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
    }
    next_attempt_ = now() + std::chrono::milliseconds(backoff_ms_);
}

bool LineKeeper::try_reopen() {
    if (up()) return true;
    ++attempts_;
    try {
        channel_ = connect();
    } catch (const wire::SerialError&) {
        backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
        next_attempt_ = now() + std::chrono::milliseconds(backoff_ms_);
        return false;
    }
    up_since_ = now();
    reopened_since_steady_ = true;
    ++reopened_;
    events_.line(Stamp::now(), {LineEvent::Reopened, path_, {}, attempts_});
    return true;
}

}  // namespace tool
