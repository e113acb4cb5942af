// A poll round allocates nothing on the heap: from RefreshStatus through the
// five answers to the end of RoundDone, against a host that does nothing.
// Allocations are counted by the replaced operator new of bench/alloc_count.
#include "bench/alloc_count.h"
#include "fixture.h"

namespace {

class Allocations : public DeviceTest {
protected:
    Allocations() {
        host().set_recording(false);
        // The frames are the host's allocations too: whole ones, made in place.
        host().strict = false;
        // The host's analog and batch lists are the host's own allocations.
        dev.ao_names_ = {"temperature_return_air", "humidity"};
        dev.ao_values_ = {{"temperature_return_air", 23.5f}, {"humidity", 40.0f}};
        dev.batch_rules_.resize(3);
    }
    static long allocations() { return proving::allocations(); }
};

TEST_F(Allocations, APollRoundAllocatesNothing) {
    const long before = allocations();
    poll_round({0x00, 0xEB, 0x01, 0x2C, 0xFF, 0xFF}, {0x12, 0x34},
               {0x00, 0x3F, 0x5A, 0x4F, 0x74, 0xBE});
    EXPECT_EQ(allocations() - before, 0);
    EXPECT_TRUE(dev.batch_rules_.empty());
    EXPECT_EQ(dev.signal_seq_, 20) << "the round really ran its alarm table";
}

TEST_F(Allocations, ControlAndCacheAllocateNothing) {
    const std::int16_t setpoint = 22;
    std::int32_t out = 0;
    int out_len = 0;
    unsigned char blob[glacio::kRecordSize] = {};
    const long before = allocations();
    dev.DeviceIoControl(106, &setpoint, 2, &out, 4, out_len);
    answer(0);
    dev.DeviceIoControl(107, nullptr, 0, &out, 4, out_len);
    EXPECT_TRUE(dev.LoadFromCache(blob, sizeof blob));
    EXPECT_EQ(allocations() - before, 0);
    EXPECT_EQ(out, 1);
}

}  // namespace
