// The poll round: request sequence, length limits and answer decoding.
#include "fixture.h"

#include "glacio8000/protocol.h"

#include <climits>
#include <cstddef>
#include <cstring>

namespace {

using Bytes = std::vector<unsigned char>;

// Drives the device's poll state machine and checks the requests it sends, the state it moves to
// and the bytes it stores. RefreshStatus sends 0x42 and enters state 1; each accepted answer then
// sends the next request, until the answer in state 5 ends the round and publishes the record.
// Tests either walk that path or set cmd_state_ directly to enter at one state. Stored values are
// compared as raw bytes at fixed record offsets, so a shifted field fails as well as a wrong
// value. Standard output is captured wherever a round can end, because the round end prints a
// line.
class Poll : public DeviceTest {
protected:
    // Request codes sent so far, in order.
    std::vector<long long> requests() const {
        std::vector<long long> codes;
        for (const auto& c : calls_named("write_pmbus_cmd")) {
            EXPECT_EQ(c.ints[0], 0x60) << "every request carries the device class";
            codes.push_back(c.ints[1]);
        }
        return codes;
    }
    Bytes bytes_at(std::size_t offset, std::size_t n) const {
        return Bytes(record() + offset, record() + offset + n);
    }
};

TEST_F(Poll, ARoundAsksFiveQuestionsOneAtATimeAndPublishesOnce) {
    EXPECT_EQ(dev.RefreshStatus(), 1);
    EXPECT_EQ(host().call_names(), (std::vector<std::string>{"RefreshStatus", "write_pmbus_cmd"}));
    EXPECT_EQ(dev.cmd_state_, 1);

    struct Step {
        std::uint16_t length;
        int result;
        int state_after;
        std::vector<long long> requests_after;
    };
    // The zero-length second answer is accepted because state 2 needs no data. The last answer
    // returns 0 and leaves the state at 5, since no request follows it.
    const Step steps[] = {
        {12, 1, 2, {0x42, 0x85}},
        {0, 1, 3, {0x42, 0x85, 0x43}},
        {4, 1, 4, {0x42, 0x85, 0x43, 0x47}},
        {12, 1, 5, {0x42, 0x85, 0x43, 0x47, 0x82}},
        {12, 0, 5, {0x42, 0x85, 0x43, 0x47, 0x82}},
    };
    testing::internal::CaptureStdout();
    for (const Step& s : steps) {
        EXPECT_TRUE(calls_named("SendSP").empty()) << "nothing is published before the last answer";
        EXPECT_EQ(answer(s.length), s.result);
        EXPECT_EQ(dev.cmd_state_, s.state_after);
        EXPECT_EQ(requests(), s.requests_after);
        for (const auto& c : calls_named("write_pmbus_cmd")) EXPECT_TRUE(c.bytes.empty());
    }
    // The fixture's device has no batch rules, hence the 0.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");
    EXPECT_EQ(calls_named("SendSP").size(), 1u);
    EXPECT_EQ(calls_named("SaveDeviceHistory").size(), 1u);
    EXPECT_TRUE(dev.data_ready_);
}

// Each state's length limit, one below and at the boundary.
TEST_F(Poll, AnswersShorterThanTheirStateNeedAreRefusedWhole) {
    struct Case {
        int state;
        std::uint16_t too_short, enough;
        int refused_result, accepted_result;
    };
    // State 2 has no limit and so no case. The result alone does not tell acceptance: state 5
    // returns 0 both ways, and state 6 returns 1 when it refuses and 0 when it accepts. The checks
    // on record and calls make the difference.
    const Case cases[] = {
        {1, 11, 12, 0, 1}, {3, 3, 4, 0, 1}, {4, 11, 12, 0, 1}, {5, 11, 12, 0, 0}, {6, 3, 4, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        host().clear_calls();
        dev.cmd_state_ = c.state;
        // Taken anew for each case, because the record keeps what the earlier cases stored.
        const Bytes before = record_copy();
        EXPECT_EQ(answer(c.too_short, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF}),
                  c.refused_result);
        EXPECT_EQ(dev.cmd_state_, c.state);
        EXPECT_TRUE(calls().empty()) << "no request, no round end";
        EXPECT_EQ(record_copy(), before) << "a refused answer stores nothing";

        testing::internal::CaptureStdout();
        EXPECT_EQ(answer(c.enough, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF}),
                  c.accepted_result);
        testing::internal::GetCapturedStdout();
        EXPECT_NE(record_copy(), before);
        EXPECT_FALSE(calls().empty());
    }
}

TEST_F(Poll, AShortAnswerEndsTheRoundUnpublishedAndTheNextRoundStartsOver) {
    dev.RefreshStatus();
    answer(12, {0x00, 0xEB});
    answer(0);
    // State 3 needs four bytes, so three are refused and 0x47 is not sent; the last 0x42 below
    // comes from the restart.
    EXPECT_EQ(answer(3), 0);
    EXPECT_EQ(dev.cmd_state_, 3);
    EXPECT_EQ(dev.RefreshStatus(), 1);
    EXPECT_EQ(dev.cmd_state_, 1);
    EXPECT_EQ(requests(), (std::vector<long long>{0x42, 0x85, 0x43, 0x42}));
    EXPECT_TRUE(calls_named("SendSP").empty());
    // 0x00EB is 235 tenths, 23.5, which as a float is 0x41BC0000, stored low byte first.
    EXPECT_EQ(bytes_at(4, 4), (Bytes{0x00, 0x00, 0xBC, 0x41})) << "values already taken stay";
}

TEST_F(Poll, DecodesEachAnswerIntoItsFields) {
    struct Case {
        const char* what;
        int state;
        std::uint16_t length;
        std::initializer_list<std::uint8_t> data;
        std::size_t offset;
        Bytes expected;
    };
    // Words arrive high byte first and floats are stored low byte first: 0x012C is 300 tenths, so
    // 30.0 and 00 00 F0 41. Bits unpack lowest first, one record byte each: 0x81 gives 1, six
    // zeros, 1. A 0xEE in an expected list marks a neighbouring byte that the answer must leave
    // alone.
    const Case cases[] = {
        {"0x42 readings", 1, 12, {0x00, 0xEB, 0x01, 0x2C, 0xFF, 0xFF, 0x12, 0x34}, 4,
         {0x00, 0x00, 0xBC, 0x41, 0x00, 0x00, 0xF0, 0x41, 0x00, 0xCC, 0xCC, 0x45, 0xEE}},
        {"0x42 zero and largest", 1, 12, {0x01, 0x2C, 0x00, 0x00, 0xFF, 0xFF}, 4,
         {0x00, 0x00, 0xF0, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0xCC, 0xCC, 0x45}},
        {"0x43 whole byte", 3, 4, {0xA7, 0x11}, 16, {0xA7, 0xEE}},
        {"0x47 first reading", 4, 12, {0x00, 0xEB}, 16,
         {0xEE, 0x00, 0x00, 0xBC, 0x41, 0x00, 0x00, 0x00, 0x00}},
        {"0x47 last reading", 4, 12, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xCE}, 37,
         {0xCD, 0xA4, 0xCC, 0x45, 0xEE}},
        {"0x82 bits", 5, 12, {0xEE, 0xFF, 0x5A, 0x00, 0xFF, 0x81}, 41,
         {1, 1, 1, 1, 1, 1, 0x5A, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
          0, 1, 0xEE, 0xEE}},
        {"0x82 bits, other pattern", 5, 12, {0x00, 0xC1, 0x5A, 0x81, 0x00, 0xFF}, 41,
         {1, 0, 0, 0, 0, 0, 0x5A, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1,
          1, 1}},
        {"lock answer", 6, 4, {0x0B, 0x05, 0xFF}, 71, {0xEE, 0x0B, 0x05}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(&dev.data_, 0xEE, sizeof dev.data_);  // shows every byte a field leaves alone
        dev.cmd_state_ = c.state;
        testing::internal::CaptureStdout();
        answer(c.length, c.data);
        testing::internal::GetCapturedStdout();
        // No window reaches offset 74, where the time stamp begins, so a round end cannot disturb
        // the comparison.
        EXPECT_EQ(bytes_at(c.offset, c.expected.size()), c.expected);
    }
}

// Data byte 0 of the bit answer and bits 6-7 of its byte 1 reach nothing.
TEST_F(Poll, BitAnswerIgnoresByteZeroAndTheTopBitsOfByteOne) {
    Bytes first, second;
    // 0x15 and 0xD5 share their low six bits and differ only in bits 6 and 7.
    for (auto [b0, b1, out] : {std::tuple{0x00, 0x15, &first}, std::tuple{0xFF, 0xD5, &second}}) {
        dev.cmd_state_ = 5;
        testing::internal::CaptureStdout();
        answer(12, {static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1), 3, 4, 5, 6});
        testing::internal::GetCapturedStdout();
        *out = bytes_at(41, 33);
    }
    EXPECT_EQ(first, second);
}

// Every value of every bit byte of the 0x82 answer, against the bits one by
// one: each flag is 0 or 1, and nothing outside the answer's fields changes.
TEST(BitAnswer, EveryValueOfEveryBitByte) {
    constexpr std::size_t first = offsetof(Glacio8000_data_t, bits_82_1);
    // One past the last flag: the start of the final eight-flag field plus its length.
    constexpr std::size_t last = offsetof(Glacio8000_data_t, bits_82_5) + 8;
    for (unsigned v = 0; v < 256; ++v) {
        SCOPED_TRACE(v);
        const auto b = static_cast<unsigned char>(v);
        // The 0xA5 on either side of the five bytes would show up in the record if a neighbouring
        // byte were decoded by mistake.
        const unsigned char data[12] = {0xA5, b, b, b, b, b, 0xA5};
        Glacio8000_data_t record;
        std::memset(&record, 0xEE, sizeof record);
        glacio::store_answer_82(data, record);

        Bytes expected(glacio::kRecordSize, 0xEE);
        // For v = 0xC1 the six flags are 1, 0, 0, 0, 0, 0; the raw byte behind them still holds
        // 0xC1, with the top two bits the flags leave out.
        for (std::size_t k = 0; k < 6; ++k) expected[first + k] = (v >> k) & 1u;
        expected[first + 6] = b;
        // k % 8 restarts the bit count for each of the three bytes, so 0xC1 gives 1, 0, 0, 0, 0,
        // 0, 1, 1 three times.
        for (std::size_t k = 0; k < 24; ++k) expected[first + 7 + k] = (v >> (k % 8)) & 1u;
        static_assert(last - first == 31, "six flags, the raw byte and three bytes of eight");
        EXPECT_EQ(Bytes(glacio::record_bytes(record), glacio::record_bytes(record) + glacio::kRecordSize),
                  expected);
    }
}

TEST_F(Poll, StatusPlaysNoPartInAPollState) {
    dev.cmd_state_ = 1;
    EXPECT_EQ(answer(12, {0x00, 0xEB}, /*status=*/7), 1);
    EXPECT_EQ(bytes_at(4, 4), (Bytes{0x00, 0x00, 0xBC, 0x41}));
    EXPECT_EQ(dev.ctl_status_, -1);
}

TEST_F(Poll, TheAnswerToRequest85IsNeverRead) {
    dev.cmd_state_ = 2;
    dev.rx_frame_ = nullptr;  // not even looked at
    // Called directly, since answer() would put a frame in place of the null pointer.
    EXPECT_EQ(dev.process_payload(), 1);
    EXPECT_EQ(dev.cmd_state_, 3);
    EXPECT_EQ(requests(), std::vector<long long>{0x43});
}

TEST_F(Poll, RefreshStatusRestartsWheneverCalled) {
    dev.RefreshStatus();
    dev.RefreshStatus();
    EXPECT_EQ(requests(), (std::vector<long long>{0x42, 0x42}));
    EXPECT_EQ(dev.cmd_state_, 1);
    EXPECT_EQ(calls_named("RefreshStatus").size(), 2u) << "the host's own refresh runs first";
    EXPECT_EQ(calls().front().name, "RefreshStatus");
}

// Besides plain neighbours of the two sets: the ends of the int range, and
// the states 32 above each control code (132, 134, 138), which a bit test on
// the distance from 100 would take for that code if the shift wrapped.
TEST_F(Poll, StatesOutsideThePollAndControlSetIgnoreTheFrame) {
    for (const int state : {0, 7, -1, 99, 101, 103, 104, 107, 131, 132, 134, 138, 1000, INT_MIN,
                            INT_MAX}) {
        SCOPED_TRACE(state);
        dev.cmd_state_ = state;
        // Twelve bytes meet the longest limit of the poll states, so it is the state and not the
        // length that keeps the data out.
        EXPECT_EQ(answer(12, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1);
        EXPECT_EQ(dev.cmd_state_, state);
        EXPECT_EQ(dev.ctl_status_, -1);
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(record_copy(), Bytes(glacio::kRecordSize, 0));
}

TEST_F(Poll, LockBytesStayThroughPollingUnlessACacheBringsThem) {
    for (int round = 0; round < 3; ++round) {
        testing::internal::CaptureStdout();
        // All bits set, so a poll answer that spilled into the lock bytes would leave them
        // nonzero. The round never enters state 6, where they are stored.
        poll_round({}, {}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(dev.data_.lock_state, 0);
    EXPECT_EQ(dev.data_.lock_flags, 0);

    Bytes blob = record_copy();
    // Offsets 72 and 73 are lock_state and lock_flags, the last two bytes before the time stamp.
    blob[72] = 0x03;
    blob[73] = 0x04;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(dev.LoadFromCache(blob.data(), static_cast<int>(blob.size())));
    // A full round after the load shows that polling does not clear the cached values either.
    poll_round();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev.data_.lock_state, 0x03);
    EXPECT_EQ(dev.data_.lock_flags, 0x04);
}

}  // namespace
