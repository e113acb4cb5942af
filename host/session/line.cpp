#include "host/session/line.h"

#include "host/common/signals.h"

#include <algorithm>

namespace tool {

bool KeptLine::sleep_until(Clock::time_point when) {
    return pause_unless_stopped(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count()));
}

void LineKeeper::open() {
    try {
        line_ = wire::ExclusiveLine(path_, baud_);
    } catch (const wire::LineUnusable&) {
        throw;
    } catch (const wire::SerialError& e) {
        // The error names the port, which the report names already.
        std::string why = e.what();
        if (why.rfind(path_ + ": ", 0) == 0) why.erase(0, path_.size() + 2);
        unopened_ = why.empty() ? "cannot open" : why;
        down();
    }
}

void LineKeeper::report_unopened() {
    if (unopened_.empty()) return;
    events_.line(Stamp::now(), {LineEvent::Lost, path_, unopened_, 0});
    unopened_.clear();
}

void LineKeeper::down() {
    ++losses_;
    attempts_ = 0;
    backoff_ms_ = kFirstBackoffMs;
    next_attempt_ = Clock::now() + std::chrono::milliseconds(backoff_ms_);
}

void LineKeeper::lost(const std::string& error) {
    if (!up()) return;
    line_.close();
    down();
    events_.line(Stamp::now(), {LineEvent::Lost, path_, error, 0});
}

bool LineKeeper::try_reopen() {
    if (up()) return true;
    ++attempts_;
    try {
        line_ = wire::ExclusiveLine(path_, baud_);
    } catch (const wire::SerialError&) {
        backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
        next_attempt_ = Clock::now() + std::chrono::milliseconds(backoff_ms_);
        return false;
    }
    ++reopened_;
    events_.line(Stamp::now(), {LineEvent::Reopened, path_, {}, attempts_});
    return true;
}

}  // namespace tool
