// glacio-sim as a child of glacio-host run: started on a pseudo-terminal
// pair, its slave path read from its first output line, stopped at the end.
#pragma once

#include "host/common/user_error.h"
#include "host/wire/serial.h"

#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tool {

class SimError : public tool::UserError {
public:
    using tool::UserError::UserError;
};

class SimProcess {
public:
    // Starts `command... --pty --until-eof [--scenario FILE]` (the command
    // is the simulator program, possibly behind a launcher) and waits for
    // its slave path; throws SimError.
    SimProcess(std::vector<std::string> command, const std::string& scenario);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& slave_path() const { return slave_path_; }

    // True while the simulator runs; once it has ended, `how` says how.
    bool running(std::string& how);
    // True once running() has seen it end.
    bool ended() const { return pid_ < 0; }

private:
    void stop();

    pid_t pid_ = -1;
    wire::Fd lifeline_;  // the simulator's standard input
    std::string slave_path_;
};

}  // namespace tool
