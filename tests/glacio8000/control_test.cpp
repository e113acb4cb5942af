// Control commands, their answers and the value query.
#include "fixture.h"

#include "glacio8000/protocol.h"

#include <array>
#include <climits>
#include <stdexcept>

namespace {

using Bytes = std::vector<unsigned char>;

class Control : public DeviceTest {
protected:
    struct Result {
        int ret;
        Bytes out;  // the whole output buffer after the call
        int out_len;
    };
    // Calls DeviceIoControl with an output buffer of `out_size` bytes of 0xAA
    // placed at an odd address, and the output length preset to -7.
    Result ioctl(int code, const Bytes& in = {}, int out_size = 4) {
        std::array<unsigned char, 17> storage;
        storage.fill(0xAA);
        unsigned char* out = storage.data() + 1;
        int out_len = -7;
        const int ret = dev.DeviceIoControl(code, in.empty() ? nullptr : in.data(),
                                            static_cast<int>(in.size()), out, out_size, out_len);
        return {ret, Bytes(out, out + out_size), out_len};
    }
    static Bytes le32(std::int32_t v) {
        return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    }
    static Bytes host_order(std::int16_t v) {
        Bytes b(2);
        std::memcpy(b.data(), &v, 2);
        return b;
    }
    std::vector<standin::HostCall> requests() const { return calls_named("write_pmbus_cmd"); }
    int status_read() { return static_cast<int>(glacio::load_u32(ioctl(101).out.data())); }
};

TEST_F(Control, CodesAndTheirOutValues) {
    struct Case {
        int code;
        Bytes in;
        Bytes out;
        int out_len;
        long long request;  // -1: none sent
        Bytes request_data;
    };
    const Bytes untouched(4, 0xAA);
    const Case cases[] = {
        {100, {}, le32(1), 4, 0x45, {0x10}},
        {102, {}, le32(1), 4, 0x45, {0x1F}},
        {106, host_order(25), le32(1), 4, 0x49, {0x82, 0x00, 0xFA}},
        {106, {0, 0, 0, 0}, untouched, -7, -1, {}},
        {106, {}, untouched, -7, -1, {}},
        {101, {}, le32(-1), 4, -1, {}},
        {103, {}, le32(-1), 4, -1, {}},
        {107, {}, le32(-1), 4, -1, {}},
        {104, {}, le32(2), 4, -1, {}},
        {105, {}, le32(2), 4, -1, {}},
        {99, {}, le32(2), 4, -1, {}},
        {108, {}, le32(2), 4, -1, {}},
        {INT_MIN, {1, 2}, le32(2), 4, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " in " << c.in.size());
        host().clear_calls();
        const Result r = ioctl(c.code, c.in);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.out_len, c.out_len);
        const auto sent = requests();
        if (c.request < 0) {
            EXPECT_TRUE(calls().empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].ints[0], 0x60);
            EXPECT_EQ(sent[0].ints[1], c.request);
            EXPECT_EQ(sent[0].bytes, c.request_data);
        }
    }
}

TEST_F(Control, CommandSetsStateAndStatusBeforeOpeningThePort) {
    dev.ctl_status_ = glacio::CTL_FAILED;
    ioctl(102);
    EXPECT_EQ(host().call_names(), (std::vector<std::string>{"OpenPort", "write_pmbus_cmd"}));
    EXPECT_EQ(dev.cmd_state_, 102);
    EXPECT_EQ(dev.ctl_status_, -1);

    host().throw_next("OpenPort");
    EXPECT_THROW(ioctl(100), std::runtime_error);
    EXPECT_EQ(dev.cmd_state_, 100);
    EXPECT_EQ(dev.ctl_status_, -1);
    EXPECT_EQ(requests().size(), 1u) << "no request after a failed OpenPort";
}

// The set-point goes out as signed tenths, high byte first. A value whose
// tenths do not fit in 16 bits is refused as failed: nothing goes out and only
// the control status changes. A wrong input length changes nothing at all.
TEST_F(Control, SetPointEncodingAndItsRange) {
    enum Outcome { Sent, Refused, Ignored };
    struct Case {
        Bytes in;
        Outcome outcome;
        std::uint8_t hi, lo;
    };
    const Case cases[] = {
        {host_order(25), Sent, 0x00, 0xFA},
        {host_order(-1), Sent, 0xFF, 0xF6},
        {host_order(250), Sent, 0x09, 0xC4},
        {host_order(0), Sent, 0x00, 0x00},
        {host_order(glacio::kSetpointMax), Sent, 0x7F, 0xF8},
        {host_order(-glacio::kSetpointMax), Sent, 0x80, 0x08},
        {host_order(glacio::kSetpointMax + 1), Refused, 0, 0},
        {host_order(-glacio::kSetpointMax - 1), Refused, 0, 0},
        {host_order(6554), Refused, 0, 0},
        {host_order(32767), Refused, 0, 0},
        {host_order(-32768), Refused, 0, 0},
        {{0x0C}, Ignored, 0, 0},
        {{0x0C, 0x0D, 0x00}, Ignored, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "outcome " << c.outcome << " in " << c.in.size());
        host().clear_calls();
        dev.cmd_state_ = 5;
        dev.ctl_status_ = glacio::CTL_OK;
        dev.setpoint_be_[0] = 0x12;
        dev.setpoint_be_[1] = 0x34;
        const Result r = ioctl(106, c.in);
        EXPECT_EQ(r.ret, 0);
        if (c.outcome == Sent) {
            ASSERT_EQ(requests().size(), 1u);
            EXPECT_EQ(requests()[0].bytes, (Bytes{0x82, c.hi, c.lo}));
            EXPECT_EQ(dev.setpoint_be_[0], c.hi);
            EXPECT_EQ(dev.setpoint_be_[1], c.lo);
            EXPECT_EQ(dev.cmd_state_, 106);
            EXPECT_EQ(dev.ctl_status_, glacio::CTL_PENDING);
            EXPECT_EQ(r.out, le32(1));
            EXPECT_EQ(r.out_len, 4);
        } else {
            EXPECT_TRUE(calls().empty());
            EXPECT_EQ(dev.setpoint_be_[0], 0x12);
            EXPECT_EQ(dev.setpoint_be_[1], 0x34);
            EXPECT_EQ(dev.cmd_state_, 5);
            EXPECT_EQ(dev.ctl_status_, c.outcome == Refused ? glacio::CTL_FAILED : glacio::CTL_OK);
            EXPECT_EQ(r.out, Bytes(4, 0xAA));
            EXPECT_EQ(r.out_len, -7);
        }
    }
}

// A refused set-point reads back as failed until the next command, whatever
// frames arrive: a control command still in the command state is dropped, so
// its answer, late or repeated, changes nothing; a poll round under way goes
// on and ends as usual.
TEST_F(Control, RefusedSetPointStaysFailedUntilTheNextCommand) {
    struct Case {
        const char* what;
        int command;          // sent before the refusal; 0: a poll round instead
        bool answered;        // its answer came before the refusal
        std::int32_t state;   // command state after the refusal
    };
    const Case cases[] = {
        {"after a success", 100, true, glacio::kNoExchange},
        {"with 102 awaited", 102, false, glacio::kNoExchange},
        {"with 106 awaited", 106, false, glacio::kNoExchange},
        {"in a poll round", 0, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.command == 0) {
            dev.RefreshStatus();
            answer(12);
            answer(0);
        } else {
            ioctl(c.command, c.command == 106 ? host_order(20) : Bytes{});
            if (c.answered) answer(0);
        }
        host().clear_calls();
        ioctl(106, host_order(glacio::kSetpointMax + 1));
        EXPECT_TRUE(calls().empty());
        EXPECT_EQ(dev.cmd_state_, c.state);
        for (const std::uint8_t status : {0, 5}) {
            EXPECT_EQ(answer(12, {}, status), 1);
            for (const int read : {101, 103, 107})
                EXPECT_EQ(glacio::load_u32(ioctl(read).out.data()),
                          std::uint32_t{glacio::CTL_FAILED});
        }
        if (c.command == 0) {
            EXPECT_EQ(requests().size(), 2u) << "the round went on: 0x47, then 0x82";
        } else {
            EXPECT_TRUE(calls().empty()) << "a late answer is not taken";
            EXPECT_EQ(dev.cmd_state_, glacio::kNoExchange);
        }
        ioctl(100);
        EXPECT_EQ(status_read(), glacio::CTL_PENDING) << "the next command starts afresh";
        answer(0);
        EXPECT_EQ(status_read(), glacio::CTL_OK);
    }
}

TEST_F(Control, SmallOutputBuffers) {
    for (const int size : {0, 1, 3}) {
        SCOPED_TRACE(size);
        host().clear_calls();
        const Result send = ioctl(100, {}, size);
        EXPECT_EQ(requests().size(), 1u) << "the command still goes out";
        EXPECT_EQ(send.out, Bytes(static_cast<std::size_t>(size), 0xAA));
        EXPECT_EQ(send.out_len, -7);
        for (const int code : {101, 104}) {
            const Result r = ioctl(code, {}, size);
            EXPECT_EQ(r.out, Bytes(static_cast<std::size_t>(size), 0xAA));
            EXPECT_EQ(r.out_len, 0);
        }
    }
    // A larger buffer gets the out-value in its first four bytes only.
    const Result big = ioctl(104, {}, 8);
    EXPECT_EQ(big.out, (Bytes{2, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}));
}

TEST_F(Control, TheUnitsAnswerBecomesTheStatusOfEveryStatusRead) {
    for (const int command : {100, 102, 106}) {
        // Any status but 0 is a failure: 1 and 3 as much as 5 or 255.
        for (const auto& [status, expected] : {std::pair{0, 1}, std::pair{1, 3}, std::pair{3, 3},
                                               std::pair{5, 3}, std::pair{255, 3}}) {
            SCOPED_TRACE(testing::Message() << command << " status " << status);
            ioctl(command, command == 106 ? host_order(20) : Bytes{});
            EXPECT_EQ(status_read(), -1);
            host().clear_calls();
            EXPECT_EQ(answer(0, {}, static_cast<std::uint8_t>(status)), 0);
            EXPECT_EQ(host().call_names(), std::vector<std::string>{"Reset"});
            EXPECT_EQ(dev.cmd_state_, command) << "the answer leaves the state alone";
            for (const int read : {101, 103, 107})
                EXPECT_EQ(glacio::load_u32(ioctl(read).out.data()), static_cast<std::uint32_t>(expected));
        }
    }
    EXPECT_EQ(record_copy(), Bytes(glacio::kRecordSize, 0)) << "control answers store nothing";
}

TEST_F(Control, ControlAnswersComeFirstAndPollsTakeOver) {
    // A command abandons a round in progress: the next answer is its answer.
    dev.RefreshStatus();
    answer(12);
    ioctl(100);
    EXPECT_EQ(answer(12, {0x00, 0xEB}), 0);
    EXPECT_EQ(dev.ctl_status_, 1);
    EXPECT_EQ(dev.data_.analog_42[0], 0.0f);

    // A refresh replaces a pending command: the next answer is a 0x42 answer.
    ioctl(102);
    dev.RefreshStatus();
    EXPECT_EQ(answer(12, {0x00, 0xEB}, 5), 1);
    EXPECT_EQ(dev.ctl_status_, -1);
    EXPECT_EQ(glacio::load_float(record() + 4), 23.5f);
}

TEST_F(Control, GetValueSaysWhetherDataHasArrived) {
    auto what = [&](unsigned index, const std::string& name) -> std::string {
        try {
            (void)dev.Get_Value(index, name);
        } catch (const std::out_of_range& e) {
            return e.what();
        }
        return "returned";
    };
    EXPECT_EQ(what(0, ""), "数据未就绪");
    EXPECT_EQ(what(7, "analog_42"), "数据未就绪");
    testing::internal::CaptureStdout();
    poll_round();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(what(0, ""), "不支持变量");
    EXPECT_EQ(what(UINT_MAX, "x"), "不支持变量");
}

}  // namespace
