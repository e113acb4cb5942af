// What the user asked a run to do: the lines, the units on them and the
// control commands to send, from the command line or a configuration file
// (config.h). Plain values, included by every room that needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// A control command to send between rounds.
struct ControlRequest {
    int code = 0;            // 100, 102 or 106
    std::int16_t value = 0;  // set-point, for 106
    std::string text;        // as given on the command line
};

// One unit on a line.
struct UnitOptions {
    int address = 1;
    std::string name;                    // labels its output; "" for its address
    std::string settings;                // settings file for its InitSetting; "" for {}
    std::optional<unsigned> interval_ms;  // not given: the run's
    std::vector<ControlRequest> controls;
};

// One serial line and the units on it.
struct LineOptions {
    std::optional<std::string> port;  // not given: start glacio-sim on a pseudo-terminal
    std::optional<int> baud;          // not given: the device's preset
    std::string scenario;             // scenario file for the started simulator
    std::vector<UnitOptions> units;
};

struct RunOptions {
    std::string plugin;
    std::string sim;  // the simulator program
    std::vector<LineOptions> lines;
    unsigned rounds = 0;  // per unit; 0: until interrupted
    unsigned interval_ms = 1000;
    unsigned timeout_ms = 500;
    bool json = false;
    bool verbose = false;
    bool quiet = false;
    std::string capture;  // capture file of the line's traffic; "" for none
    std::string log;  // file the output lines are appended to as well
    std::string history;  // history database the run is kept in; "" for none
    std::string listen;   // [ADDR:]PORT of the HTTP server; "" for none
    std::string control_token_file;  // enables POST /api/control; "" for none
    std::string web_config;  // TLS and passwords of the HTTP server; "" for none
};

}  // namespace tool
