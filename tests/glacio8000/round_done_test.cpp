// The end of a poll round and the cache path into it.
#include "fixture.h"

#include "glacio8000/alarms.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <stdio_ext.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace {

using standin::HostCall;

class RoundDone : public DeviceTest {
protected:
    RoundDone() {
        dev.ao_names_ = {"ao_a", "ao_missing", "ao_b"};
        dev.ao_values_ = {{"ao_a", 1.5f}, {"ao_b", -2.25f}, {"ao_unlisted", 9.0f}};
        dev.batch_rules_.resize(2);
    }

    // Runs a round end and returns what it wrote to standard output.
    std::string end_round() {
        testing::internal::CaptureStdout();
        dev.RoundDone();
        return testing::internal::GetCapturedStdout();
    }
};

std::vector<std::string> expected_round_end_calls() {
    std::vector<std::string> names = {"get_ttime", "SendSP", "Reset"};
    names.insert(names.end(), glacio::kAlarmCount, "CheckThresholdBool");
    names.insert(names.end(), {"CheckAOReport", "CheckThreshold", "CheckAOReport",
                               "CheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory"});
    return names;
}

TEST_F(RoundDone, CallsTheHostInOrderWithTheRecord) {
    dev.data_ = {};
    dev.data_.byte_43 = 0x5A;
    const std::string out = end_round();

    EXPECT_EQ(host().call_names(), expected_round_end_calls());
    EXPECT_EQ(out, "rvSize is 2\n");

    const HostCall& sp = calls()[1];
    EXPECT_EQ(sp.ints, (std::vector<long long>{5031, 81}));
    EXPECT_FALSE(sp.flag);
    EXPECT_EQ(sp.bytes, record_copy()) << "published record is the stamped record";
    EXPECT_EQ(calls().back().ints, std::vector<long long>{81});
    EXPECT_EQ(calls().back().bytes, record_copy());

    // The analog checks: listed keys with a value, in list order.
    const auto ao = calls_named("CheckAOReport");
    ASSERT_EQ(ao.size(), 2u);
    EXPECT_EQ(ao[0].texts[0], "ao_a");
    EXPECT_EQ(ao[0].value, 1.5);
    EXPECT_EQ(ao[1].texts[0], "ao_b");
    EXPECT_EQ(ao[1].value, -2.25);
    const auto th = calls_named("CheckThreshold");
    ASSERT_EQ(th.size(), 2u);
    EXPECT_EQ(th[0].texts, (std::vector<std::string>{"ao_a", ""}));
    EXPECT_EQ(th[0].ints, std::vector<long long>{1});
    EXPECT_EQ(th[1].value, -2.25);

    EXPECT_EQ(calls_named("DoBatchCheckThreshold")[0].ints, std::vector<long long>{2});
    EXPECT_TRUE(dev.batch_rules_.empty());
    EXPECT_TRUE(dev.data_ready_);
    EXPECT_EQ(dev.signal_seq_, 20);
}

TEST_F(RoundDone, StampsTheRecordWithTheLocalTime) {
    const auto before = boost::posix_time::second_clock::local_time();
    end_round();
    const auto after = boost::posix_time::second_clock::local_time();
    EXPECT_GE(dev.update_time_, before);
    EXPECT_LE(dev.update_time_, after);
    EXPECT_EQ(dev.update_time_.time_of_day().fractional_seconds(), 0);
    const TimeValue stamp = get_ttime(dev.update_time_);
    EXPECT_TRUE(std::equal(stamp.begin(), stamp.begin() + kTimeStampSize, dev.data_.update_time));
}

TEST_F(RoundDone, EmptyListsStillRunTheBatchCheck) {
    dev.ao_names_.clear();
    dev.batch_rules_.clear();
    EXPECT_EQ(end_round(), "rvSize is 0\n");
    EXPECT_TRUE(calls_named("CheckAOReport").empty());
    EXPECT_EQ(calls_named("DoBatchCheckThreshold").size(), 1u);
}

// A host that changes its analog list from inside its own checks. Every
// change reallocates the list, so a walk that held on to an element or an
// iterator across the call would read freed memory (AddressSanitizer stops
// the asan build there). Appended keys are walked in turn.
TEST_F(RoundDone, HostChangingItsAnalogListDuringTheChecks) {
    struct Case {
        const char* what;
        std::vector<std::string> appended;  // one per CheckAOReport, while they last
        bool clear;                         // the first CheckAOReport empties the list instead
        std::vector<std::string> ao_keys, threshold_keys;
    };
    const Case cases[] = {
        {"append", {"ao_c", "ao_missing_too", "ao_a"}, false,
         {"ao_a", "ao_b", "ao_c", "ao_a"}, {"ao_a", "ao_b", "ao_c", "ao_a"}},
        {"clear", {}, true, {"ao_a"}, {"ao_a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host().clear_calls();
        dev.ao_names_ = {"ao_a", "ao_missing", "ao_b"};
        dev.ao_names_.shrink_to_fit();
        dev.ao_values_["ao_c"] = 3.0f;
        dev.batch_rules_.resize(2);
        std::size_t next = 0;
        host().observer = [&](const HostCall& call) {
            if (call.name != "CheckAOReport") return;
            if (c.clear) {
                dev.ao_names_.clear();
            } else if (next < c.appended.size()) {
                dev.ao_names_.push_back(c.appended[next++]);
            }
            dev.ao_names_.shrink_to_fit();
        };
        EXPECT_EQ(end_round(), "rvSize is 2\n");
        host().observer = nullptr;

        std::vector<std::string> ao, threshold;
        for (const HostCall& call : calls_named("CheckAOReport")) ao.push_back(call.texts.at(0));
        for (const HostCall& call : calls_named("CheckThreshold"))
            threshold.push_back(call.texts.at(0));
        EXPECT_EQ(ao, c.ao_keys);
        EXPECT_EQ(threshold, c.threshold_keys);
        EXPECT_EQ(calls().back().name, "SaveDeviceHistory");
    }
}

// A host that changes its list inside CheckAOReport, in new storage, and
// reads the key it was handed only afterwards: the key is still the step's,
// and the step's CheckThreshold gets the same key. A reference into the old
// list would be a read of freed memory (AddressSanitizer stops there), or,
// after an insertion at the front, another step's key.
TEST_F(RoundDone, KeyHandedToTheHostOutlivesItsListChange) {
    using standin::ListChange;
    struct Case {
        const char* what;
        ListChange how;
        std::vector<std::string> ao_keys;  // for CheckAOReport and CheckThreshold alike
    };
    const Case cases[] = {
        {"append", ListChange::Append, {"ao_a", "ao_b", "ao_c"}},
        {"insert at the front", ListChange::InsertFront, {"ao_a", "ao_a", "ao_b"}},
        {"erase the front", ListChange::EraseFront, {"ao_a", "ao_b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host().clear_calls();
        dev.ao_names_ = {"ao_a", "ao_missing", "ao_b"};
        dev.ao_values_["ao_c"] = 3.0f;
        dev.batch_rules_.resize(2);
        host().change_ao_names_at_next_check(c.how, "ao_c");
        EXPECT_EQ(end_round(), "rvSize is 2\n");

        std::vector<std::string> ao, threshold;
        for (const HostCall& call : calls_named("CheckAOReport")) ao.push_back(call.texts.at(0));
        for (const HostCall& call : calls_named("CheckThreshold"))
            threshold.push_back(call.texts.at(0));
        EXPECT_EQ(ao, c.ao_keys);
        EXPECT_EQ(threshold, c.ao_keys);
        EXPECT_EQ(calls().back().name, "SaveDeviceHistory");
    }
}

// The round's line reaches standard output whole and flushed before the next
// host call, in its place among what the host writes itself, through
// std::cout or through C stdio.
TEST_F(RoundDone, LineIsFlushedInOrderWithTheHostsOwnOutput) {
    std::size_t pending_at_batch = 999;
    host().observer = [&](const HostCall& call) {
        if (call.name == "SendSP") std::printf("host stdio\n");
        if (call.name == "Reset") std::cout << "host cout\n";
        if (call.name == "DoBatchCheckThreshold") {
            pending_at_batch = __fpending(stdout);
            std::printf("host after");
        }
    };
    EXPECT_EQ(end_round(), "host stdio\nhost cout\nrvSize is 2\nhost after");
    host().observer = nullptr;
    EXPECT_EQ(pending_at_batch, 0u) << "bytes left in the stdout buffer after the line";
}

// report_flag_ is cleared before the checks and only raised by them.
TEST_F(RoundDone, ReportFlagFollowsTheChecks) {
    struct Case {
        bool ao, batch, expected;
    };
    for (const Case c : {Case{false, false, false}, Case{true, false, true},
                         Case{false, true, true}, Case{true, true, true}}) {
        host().check_ao_report_result = c.ao;
        host().batch_check_result = c.batch;
        dev.report_flag_ = true;
        end_round();
        EXPECT_EQ(dev.report_flag_, c.expected) << "ao " << c.ao << " batch " << c.batch;
        EXPECT_EQ(calls_named("CheckAOReport").size(), 2u) << "every listed key is checked";
        host().clear_calls();
    }
}

// A throwing host call ends the round there: later steps do not happen.
TEST_F(RoundDone, HostExceptionStopsTheRoundWhereItIsThrown) {
    for (const char* thrower : {"get_ttime", "SendSP", "Reset", "CheckThresholdBool",
                                "CheckAOReport", "CheckThreshold", "DoBatchCheckThreshold",
                                "SaveDeviceHistory"}) {
        SCOPED_TRACE(thrower);
        host().clear_calls();
        dev.batch_rules_.resize(2);
        host().throw_next(thrower);
        testing::internal::CaptureStdout();
        EXPECT_THROW(dev.RoundDone(), std::runtime_error);
        const std::string out = testing::internal::GetCapturedStdout();

        auto expected = expected_round_end_calls();
        const auto stop = std::find(expected.begin(), expected.end(), thrower);
        expected.erase(stop + 1, expected.end());
        EXPECT_EQ(host().call_names(), expected);
        EXPECT_EQ(dev.batch_rules_.size(), 2u) << "rules are kept when the round fails";
        const bool printed = std::string(thrower) == "DoBatchCheckThreshold" ||
                             std::string(thrower) == "SaveDeviceHistory";
        EXPECT_EQ(out, printed ? "rvSize is 2\n" : "");
    }
}

class Cache : public DeviceTest {};

TEST_F(Cache, RefusesEveryOtherSizeAndChangesNothing) {
    const std::vector<unsigned char> blob(200, 0xAB);
    for (const int size : {80, 82, 0, -1, -81, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(size);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(dev.LoadFromCache(blob.data(), size));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_FALSE(dev.LoadFromCache(nullptr, 0));
    EXPECT_FALSE(dev.LoadFromCache(nullptr, static_cast<int>(glacio::kRecordSize)))
        << "a null blob is an empty one";
    EXPECT_FALSE(dev.LoadFromCache(std::string(80, 'x')));
    EXPECT_FALSE(dev.LoadFromCache(std::string()));
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(dev.data_ready_);
    EXPECT_EQ(record_copy(), std::vector<unsigned char>(glacio::kRecordSize, 0));
}

TEST_F(Cache, AcceptedBlobRunsAWholeRoundEnd) {
    std::vector<unsigned char> blob(glacio::kRecordSize);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<unsigned char>(i * 7 + 1);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(dev.LoadFromCache(blob.data(), static_cast<int>(blob.size())));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");

    std::vector<unsigned char> expected = blob;
    std::copy(dev.data_.update_time, dev.data_.update_time + kTimeStampSize, expected.begin() + 74);
    EXPECT_EQ(record_copy(), expected) << "all but the time stamp comes from the blob";
    EXPECT_NE(std::vector<unsigned char>(blob.begin() + 74, blob.end()),
              std::vector<unsigned char>(expected.begin() + 74, expected.end()));
    EXPECT_TRUE(dev.data_ready_);
    EXPECT_EQ(calls_named("SendSP").at(0).bytes, expected);
    EXPECT_EQ(calls_named("SaveDeviceHistory").at(0).bytes, expected);
    EXPECT_EQ(calls_named("CheckThresholdBool").size(), glacio::kAlarmCount);
}

TEST_F(Cache, TextFormTakesTheSameBytes) {
    std::string blob(glacio::kRecordSize, '\0');
    blob[0] = 0x2A;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(dev.LoadFromCache(blob));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev.DataId(), 0u) << "data_id_ is the host's, the record's copy came from the blob";
    EXPECT_EQ(dev.data_.data_id, 0x2Au);
}

// A text whose size does not fit in an int must not be narrowed to one: a
// blob of 2^32 + 81 bytes would otherwise pass as 81 bytes.
TEST_F(Cache, TextFormRefusesABlobLongerThanAnIntCounts) {
    if (sizeof(std::size_t) <= sizeof(int)) GTEST_SKIP() << "no such text on this platform";
    const std::string huge(static_cast<std::size_t>((std::uint64_t{1} << 32) + glacio::kRecordSize), '\0');
    EXPECT_FALSE(dev.LoadFromCache(huge));
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(dev.data_ready_);
}

}  // namespace
