// The nineteen alarm reports of a round end.
#include "fixture.h"

#include "glacio8000/alarms.h"

#include <stdexcept>

namespace {

using standin::HostCall;

class Alarms : public DeviceTest {
protected:
    // The reports of one round end on the current record.
    std::vector<HostCall> reports_of_round_end() {
        host().clear_calls();
        testing::internal::CaptureStdout();
        dev.RoundDone();
        testing::internal::GetCapturedStdout();
        return calls_named("CheckThresholdBool");
    }
    // The reports after a round whose answer to 0x82 carries these data bytes 3 to 5.
    std::vector<HostCall> reports_after_bits(std::uint8_t b3, std::uint8_t b4, std::uint8_t b5) {
        host().clear_calls();
        testing::internal::CaptureStdout();
        poll_round({}, {}, {0, 0, 0, b3, b4, b5});
        testing::internal::GetCapturedStdout();
        return calls_named("CheckThresholdBool");
    }
    // The reports after a cache blob that carries these lock bytes.
    std::vector<HostCall> reports_after_lock(std::uint8_t state, std::uint8_t flags) {
        std::vector<unsigned char> blob(glacio::kRecordSize, 0);
        blob[72] = state;
        blob[73] = flags;
        host().clear_calls();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(dev.LoadFromCache(blob.data(), static_cast<int>(blob.size())));
        testing::internal::GetCapturedStdout();
        return calls_named("CheckThresholdBool");
    }
    // Row numbers (1-based) reported active.
    static std::vector<int> active_rows(const std::vector<HostCall>& reports) {
        std::vector<int> rows;
        for (std::size_t i = 0; i < reports.size(); ++i)
            if (reports[i].flag) rows.push_back(static_cast<int>(i) + 1);
        return rows;
    }
};

TEST_F(Alarms, ANewDeviceReportsAllNineteenInactiveInRowOrder) {
    const auto reports = reports_of_round_end();
    ASSERT_EQ(reports.size(), 19u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const HostCall& r = reports[i];
        SCOPED_TRACE(i + 1);
        EXPECT_FALSE(r.flag);
        EXPECT_EQ(r.ints[1], static_cast<long long>(i + 1)) << "sequence numbers run 1 to 19";
        EXPECT_EQ(r.device, &dev);
    }
    EXPECT_EQ(dev.signal_seq_, 20);
}

// The sequence is the host's 16-bit counter: past 65535 it wraps to 0.
TEST_F(Alarms, TheSequenceWrapsFrom65535To0) {
    dev.signal_seq_ = 65534;
    host().clear_calls();
    dev.RunCheckThreshold();
    const auto reports = calls_named("CheckThresholdBool");
    ASSERT_EQ(reports.size(), 19u);
    EXPECT_EQ(reports[0].ints[1], 65534);
    EXPECT_EQ(reports[1].ints[1], 65535);
    EXPECT_EQ(reports[2].ints[1], 0);
    EXPECT_EQ(reports[18].ints[1], 16);
    EXPECT_EQ(dev.signal_seq_, 17);
}

// The properties an integrator's alarm mapping relies on.
TEST_F(Alarms, ReportsCarryTheUnitsKeysIdsLevelsAndTexts) {
    const auto reports = reports_of_round_end();
    ASSERT_EQ(reports.size(), 19u);
    const char* const keys[] = {
        "VQZ_Glacio8000_0", "VQZ_Glacio8000_1", "VQZ_Glacio8000_2", "VQZ_Glacio8000_3",
        "VQZ_Glacio8000_4", "VQZ_Glacio8000_6", "glacio8000_7",     "glacio8000_8",
        "glacio8000_9",     "glacio8000_11",    "glacio8000_12",    "glacio8000_13",
        "glacio8000_14",    "glacio8000_15",    "glacio8000_17",    "glacio8000_18",
        "glacio8000_19",    "glacio8000_20",    "glacio8000_21"};
    const char* const first_ids[] = {"12008", "12009", "12006", "12007"};
    for (std::size_t i = 0; i < 19; ++i) {
        const HostCall& r = reports[i];
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(r.texts[0], keys[i]);
        EXPECT_EQ(r.texts[1], i < 4 ? first_ids[i] : "12017");
        EXPECT_EQ(r.ints[0], i == 3 || i == 6 ? 4 : 2);
        if (i >= 4) {
            EXPECT_EQ(r.texts[3], r.texts[2]) << "description repeats the name";
        }
    }
    // UTF-8, byte for byte.
    EXPECT_EQ(reports[0].texts[2], "\xE5\x8E\x8B\xE7\xBC\xA9\xE6\x9C\xBA\xE9\xAB\x98\xE5\x8E\x8B"
                                   "\xE5\x91\x8A\xE8\xAD\xA6");
    EXPECT_EQ(reports[15].texts[2], "\xE9\x94\x81\xE5\xAE\x9A");
    EXPECT_EQ(reports[2].texts[3], "空调机的回风温度超过设定阈值");
}

TEST_F(Alarms, StatusBitsOfTheBitAnswerDriveRowsOneToFifteen) {
    std::vector<int> one_to_fifteen;
    for (int row = 1; row <= 15; ++row) one_to_fifteen.push_back(row);
    EXPECT_EQ(active_rows(reports_after_bits(0x4F, 0x74, 0xBE)), one_to_fifteen);
    EXPECT_EQ(active_rows(reports_after_bits(0xB0, 0x8B, 0x41)), std::vector<int>{});
    EXPECT_EQ(active_rows(reports_after_bits(0x00, 0x10, 0x00)), std::vector<int>{7});
}

TEST_F(Alarms, LockBytesDriveRowsSixteenToNineteen) {
    struct Case {
        std::uint8_t state, flags;
        std::vector<int> active;
    };
    const Case cases[] = {
        {0x03, 0x00, {16}}, {0x0B, 0x00, {16}}, {0xFB, 0x00, {16}}, {0x00, 0x00, {}},
        {0x04, 0x00, {}},   {0x07, 0x00, {}},   {0x00, 0x05, {17, 19}}, {0x00, 0xF8, {}},
        {0x00, 0x02, {18}}, {0x03, 0x07, {16, 17, 18, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.state) << "/" << int(c.flags));
        EXPECT_EQ(active_rows(reports_after_lock(c.state, c.flags)), c.active);
    }
}

// A cached bit byte other than 1 is not a set bit.
TEST_F(Alarms, ABitByteOfTwoIsInactive) {
    std::vector<unsigned char> blob(glacio::kRecordSize, 0);
    blob[48] = 2;
    blob[49] = 1;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(dev.LoadFromCache(blob.data(), static_cast<int>(blob.size())));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(active_rows(calls_named("CheckThresholdBool")), std::vector<int>{2});
}

// An exception from a report ends the evaluation at that row, with the
// sequence already advanced for it, and leaves the round unsaved.
TEST_F(Alarms, AThrowingReportStopsTheRestOfTheRound) {
    for (const int failing_row : {1, 7, 19}) {
        SCOPED_TRACE(failing_row);
        host().clear_calls();
        // The observer sees each call before the host decides whether to throw.
        int seen = 0;
        host().observer = [&](const HostCall& c) {
            if (c.name == "CheckThresholdBool" && ++seen == failing_row)
                host().throw_next("CheckThresholdBool");
        };
        testing::internal::CaptureStdout();
        EXPECT_THROW(dev.RoundDone(), std::runtime_error);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        host().observer = nullptr;
        EXPECT_EQ(calls_named("CheckThresholdBool").size(), static_cast<std::size_t>(failing_row));
        EXPECT_EQ(dev.signal_seq_, failing_row + 1);
        EXPECT_TRUE(calls_named("SaveDeviceHistory").empty());
        EXPECT_TRUE(calls_named("DoBatchCheckThreshold").empty());
    }
}

}  // namespace
