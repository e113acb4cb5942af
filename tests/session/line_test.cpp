// The line's reopening on a clock of the test's own, against a device
// server on 127.0.0.1 that takes each connection and closes it at once.
#include "host/session/line.h"

#include "host/wire/tcp_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tool {
namespace {

using std::chrono::seconds;

class ClockedKeeper : public LineKeeper {
public:
    using LineKeeper::LineKeeper;
    Clock::time_point now() override { return t; }
    Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);
};

struct Reopenings : Sink {
    void line(const Stamp&, const LineEvent& e) override {
        if (e.kind == LineEvent::Reopened) attempts.push_back(e.attempt);
    }
    std::vector<unsigned> attempts;
};

TEST(LineKeeper, EachWaitIsTwiceTheLastUpTo30sUntilTheLineStaysUp) {
    std::string bound;
    wire::Fd server = wire::listen_tcp("127.0.0.1:0", bound);
    Reopenings events;
    ClockedKeeper line("tcp://" + bound, wire::LineSettings{}, events);
    line.open();
    ASSERT_TRUE(line.up());
    // Taken and closed at once, each time: the line is lost as soon as it is back.
    const auto flap = [&](seconds up_for) {
        wire::Fd taken = wire::accept_client(server.get(), 2000);
        ASSERT_TRUE(taken);
        line.t += up_for;
        line.lost("connection closed by the server");
        ASSERT_FALSE(line.up());
    };
    std::vector<long long> waits;
    for (int i = 0; i < 8; ++i) {
        flap(seconds(0));
        waits.push_back(std::chrono::duration_cast<seconds>(line.next_attempt() - line.t).count());
        line.t = line.next_attempt();
        ASSERT_TRUE(line.try_reopen());
    }
    EXPECT_EQ(waits, (std::vector<long long>{1, 2, 4, 8, 16, 30, 30, 30}));
    EXPECT_EQ(events.attempts, (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8}))
        << "its attempts count on";

    // Up for 30 s, the line has shown it works: the next loss starts afresh.
    flap(seconds(30));
    EXPECT_EQ(line.next_attempt() - line.t, seconds(1));
    line.t = line.next_attempt();
    ASSERT_TRUE(line.try_reopen());
    EXPECT_EQ(events.attempts.back(), 1u);
    EXPECT_EQ(line.losses(), 9u);
    EXPECT_EQ(line.reopened(), 9u);

    // The server gone: each failed attempt waits twice as long, up to 30 s too.
    flap(seconds(30));
    server.close();
    waits.clear();
    for (int i = 0; i < 7; ++i) {
        line.t = line.next_attempt();
        ASSERT_FALSE(line.try_reopen());
        waits.push_back(std::chrono::duration_cast<seconds>(line.next_attempt() - line.t).count());
    }
    EXPECT_EQ(waits, (std::vector<long long>{2, 4, 8, 16, 30, 30, 30}));
}

}  // namespace
}  // namespace tool
