// How a command that ends on an exception says so: a mistake in what was
// asked is status 2 (which the service's unit does not restart on), any
// other failure a status of its own.
#include "host/common/exit_status.h"
#include "host/common/user_error.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tool {
namespace {

TEST(Report, AnInternalFailureIsNoMistakeInWhatWasAsked) {
    const struct {
        const char* what;
        int (*report)();
        int status;
        const char* line;
    } cases[] = {
        {"a user's mistake",
         [] { return report_user_error(UserError("--rounds: bad\nnumber"), "glacio-host run"); },
         wire::kExitUsage, "glacio-host run: --rounds: bad number\n"},
        {"out of memory",
         [] { return report_internal_failure(std::bad_alloc(), "glacio-host run"); },
         wire::kExitInternal, "glacio-host run: internal failure: std::bad_alloc\n"},
        {"a thread the system would not give",
         [] {
             return report_internal_failure(
                 std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                   "thread"),
                 "glacio-host history");
         },
         wire::kExitInternal,
         "glacio-host history: internal failure: thread: Resource temporarily unavailable\n"},
    };
    for (const auto& k : cases) {
        ::testing::internal::CaptureStderr();
        const int status = k.report();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.line) << k.what;
        EXPECT_EQ(status, k.status) << k.what;
    }
}

}  // namespace
}  // namespace tool
