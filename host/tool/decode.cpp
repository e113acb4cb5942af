#include "host/tool/commands.h"

namespace tool {

void add_decode_command(CLI::App& app, int& status) {
    (void)app;
    (void)status;
}

}  // namespace tool
