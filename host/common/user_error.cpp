#include "host/common/user_error.h"

#include "host/common/exit_status.h"
#include "host/common/text.h"

#include <iostream>

namespace tool {

int report_user_error(const std::string& message, const std::string& program) {
    std::cout.flush();
    std::cerr << program << ": " << one_line(message) << '\n';
    return wire::kExitUsage;
}

int report_user_error(const UserError& e, const std::string& program) {
    return report_user_error(e.what(), program);
}

int report_internal_failure(const std::exception& e, const std::string& program) {
    std::cout.flush();
    std::cerr << program << ": internal failure: " << one_line(e.what()) << '\n';
    return wire::kExitInternal;
}

}  // namespace tool
