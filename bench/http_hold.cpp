// What a scrape of run --listen costs while other clients hold connections
// open: the figures of docs/monitoring.md. Run by hand against a run serving
// on 127.0.0.1 (docs/monitoring.md says how); it sends traffic to nothing
// else, and every phase ends by itself.
#include "tests/support/held_connections.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

using held::HeldConnections;
using Kind = HeldConnections::Kind;

// Takes its own copy of the times because it sorts them in place for the median and the maximum.
// Only answered scrapes are among them, so failures show in the count and not in the milliseconds.
// With an even count the median is the upper of the two middle times: of 200 it is element 100,
// the 101st smallest.
void report(const char* what, std::vector<double> times, int tries) {
    std::sort(times.begin(), times.end());
    // With no answers there is no middle or last element to read, so this case has to leave first.
    if (times.empty()) {
        std::printf("%-58s  %d of %d answered\n", what, 0, tries);
        return;
    }
    std::printf("%-58s  %zu of %d answered, median %.1f ms, max %.1f ms\n", what, times.size(), tries,
                times[times.size() / 2], times.back());
}

// Scrapes from 127.0.0.2 every half second for `seconds` while `hold` is
// held, the byte-a-second ones fed every second.
void scrape_beside(const char* what, HeldConnections& hold, int port, int seconds) {
    std::vector<double> times;
    int tries = 0;
    const auto end = held::Clock::now() + std::chrono::seconds(seconds);
    auto tick = held::Clock::now();
    while (held::Clock::now() < end) {
        // The schedule advances by whole seconds from its last due time, so ticks delayed by a
        // slow scrape are made up on later passes, one per pass. The first is due at once.
        if (held::Clock::now() >= tick) {
            hold.tick();
            tick += std::chrono::seconds(1);
        }
        // Counted before the outcome is known, so failed scrapes stay in the denominator.
        ++tries;
        const held::Answer a = held::get_from("127.0.0.2", port, "/metrics", 10000);
        if (a.status == 200)
            times.push_back(a.ms);
        else
            std::printf("  no answer at %.1f s: %s\n",
                        std::chrono::duration<double>(held::Clock::now() - (end - std::chrono::seconds(seconds))).count(),
                        a.status == 0 ? "connection refused, closed or timed out" : std::to_string(a.status).c_str());
        // The pause starts after the answer: scrapes that take 200 ms start 700 ms apart, and a
        // phase of 10 seconds makes at most 20.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    report(what, times, tries);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Times /metrics of a run --listen on 127.0.0.1 beside held connections"};
    int port = 0;
    int seconds = 10;
    int many = 2000;
    app.add_option("port", port, "the port the run serves on 127.0.0.1")->required();
    app.add_option("--seconds", seconds, "how long each phase holds its connections")->check(CLI::Range(1, 120));
    app.add_option("--many", many, "idle connections of the last phase")->check(CLI::Range(0, 20000));
    CLI11_PARSE(app, argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    report("keep-alive: 200 GET /metrics on one connection", held::keep_alive_times(port, "/metrics", 200), 200);
    {
        // Each phase has its own block, so its connections object is destroyed before the next
        // phase begins.
        HeldConnections none;
        scrape_beside("nothing held", none, port, 2);
    }
    {
        HeldConnections hold;
        hold.open(Kind::Idle, 50, port, "127.0.0.1");
        hold.open(Kind::HalfSent, 30, port, "127.0.0.1");
        hold.open(Kind::ByteASecond, 10, port, "127.0.0.1");
        scrape_beside("50 idle, 30 half-sent, 10 byte-a-second, one peer", hold, port, seconds);
    }
    {
        HeldConnections hold;
        hold.open(Kind::Idle, 50, port);
        hold.open(Kind::HalfSent, 30, port);
        hold.open(Kind::ByteASecond, 10, port);
        scrape_beside("50 idle, 30 half-sent, 10 byte-a-second, 90 peers", hold, port, seconds);
    }
    {
        HeldConnections hold;
        hold.open(Kind::ByteASecond, 4, port, "127.0.0.1");
        scrape_beside("4 byte-a-second", hold, port, seconds);
    }
    {
        HeldConnections hold;
        // The label of the scrape line gives neither number, so the connections made are printed
        // here beside those asked for.
        const int opened = hold.open(Kind::Idle, many, port);
        std::printf("%d idle connections from as many peers: %d connected\n", many, opened);
        scrape_beside("  and beside them", hold, port, seconds);
    }
    return 0;
}
