// A frame a port refuses or does not keep is named by what it is: the
// parity, the stop bits, not the speed.
#include "host/wire/serial.h"

#include <gtest/gtest.h>
#include <termios.h>

namespace wire {
namespace {

TEST(SerialFrame, WhatADriverDroppedIsNamed) {
    const LineSettings even{19200, Parity::Even, 1, false};
    const LineSettings odd2{19200, Parity::Odd, 2, false};
    const struct {
        LineSettings asked;
        unsigned cflag;
        const char* dropped;
    } cases[] = {
        {even, PARENB, ""},
        {even, 0, "parity even"},
        {even, PARENB | PARODD, "parity even"},
        {odd2, PARENB | PARODD, "2 stop bits"},
        {odd2, CSTOPB, "parity odd"},
        {odd2, 0, "parity odd and 2 stop bits"},
        {LineSettings{}, CSTOPB, ""},  // more than asked is not a refusal
    };
    for (const auto& c : cases) EXPECT_EQ(unkept_frame(c.asked, c.cflag), c.dropped) << c.cflag;
    EXPECT_EQ(frame_words(LineSettings{}), "8N1");
}

// A pseudo-terminal drops the parity bit it is given; it frames no bits, so
// the simulator's line takes any frame.
TEST(SerialFrame, APseudoTerminalTakesAnyFrame) {
    PtyPair pty = open_pty(19200);
    EXPECT_NO_THROW(
        set_raw(pty.slave.get(), LineSettings{9600, Parity::Even, 2, false}, pty.slave_path));
}

}  // namespace
}  // namespace wire
