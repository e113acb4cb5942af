// The line a run keeps: a port the run's user may not open is reported once,
// with whom the device belongs to, who the run is and what to change.
#include "host/common/access.h"
#include "host/session/line.h"
#include "host/wire/serial.h"
#include "tests/support/as_nobody.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

struct Losses : tool::Sink {
    void line(const tool::Stamp&, const tool::LineEvent& e) override {
        if (e.kind == tool::LineEvent::Lost) errors.push_back(e.error);
    }
    std::vector<std::string> errors;
};

TEST(LineKeeper, APortTheUserMayNotOpenSaysWhoOwnsItAndWhoTheRunIs) {
    if (!test_support::can_drop_privileges()) GTEST_SKIP() << "needs root to run as another user";
    // A pseudo-terminal's slave is root's, and its group may only write.
    wire::PtyPair pty = wire::open_pty(19200);
    ASSERT_EQ(::chmod(pty.slave_path.c_str(), 0620), 0);
    struct stat st {};
    ASSERT_EQ(::stat(pty.slave_path.c_str(), &st), 0);
    const std::string said = test_support::as_nobody([&] {
        Losses losses;
        tool::LineKeeper line(pty.slave_path, wire::LineSettings{}, losses);
        line.open();
        line.report_unopened();
        line.report_unopened();
        std::string all;
        for (const std::string& e : losses.errors) all += e + "|";
        return all;
    });
    EXPECT_EQ(said, "cannot open: Permission denied; the device is " + tool::owner_text(st) +
                        " and this run is user nobody (uid 65534) in group " +
                        tool::group_name(65534) +
                        "; give the device a group nobody is in and mode 0660 (a udev rule: "
                        "GROUP=\"dialout\", MODE=\"0660\")|")
        << "said once";
}

}  // namespace
