// The entry point, the provider and the device's state at construction.
#include "plugin/glacio8000_provider.h"

#include "fixture.h"

#include <memory>

// Exercises the plugin from outside, through its C entry point, and a bare device from the
// fixture. A list from get_providers is cast to the device provider, whose create() yields raw
// pointers that the test takes into unique_ptr, so two devices can be built and destroyed
// separately. The fixture's device then shows the constructor's presets and the interface's
// default answers.
extern "C" ProviderList get_providers();

namespace {

const SMDSPDeviceProvider& device_provider(const ProviderList& list) {
    // An empty list throws std::out_of_range and a wrong element type std::bad_cast, so neither
    // goes on with a bad reference.
    return dynamic_cast<const SMDSPDeviceProvider&>(*list.at(0));
}

TEST(Providers, EachCallBuildsItsOwnOneElementList) {
    const ProviderList a = get_providers();
    const ProviderList b = get_providers();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(a[0].get(), b[0].get());
    EXPECT_EQ(a[0].use_count(), 1) << "the plugin keeps no reference to its provider";
    EXPECT_NE(dynamic_cast<const VQZ_Glacio8000Provider*>(a[0].get()), nullptr);
}

TEST(Providers, DevicesAreIndependent) {
    const ProviderList list = get_providers();
    std::unique_ptr<SMDSPDevice> first(device_provider(list).create());
    std::unique_ptr<SMDSPDevice> second(device_provider(list).create());
    ASSERT_NE(first.get(), second.get());
    first->data_id_ = 7;
    first.reset();
    // The survivor still works after its sibling is gone.
    EXPECT_EQ(second->DeviceType(), "vqz_glacio8000");
    EXPECT_TRUE(second->LoadFromCache(std::string(glacio::kRecordSize, '\0')));
    // The 7 written to the first device would show here if the two shared their state.
    EXPECT_EQ(second->DataId(), 0u);
}

using Construction = DeviceTest;

TEST_F(Construction, PresetsTheHostSettingsAndNothingElse) {
    EXPECT_EQ(dev.DeviceType(), "vqz_glacio8000");
    EXPECT_EQ(dev.ctl_status_, -1);
    EXPECT_EQ(dev.setpoint_be_[0], 0xFF);
    EXPECT_EQ(dev.setpoint_be_[1], 0xFF);
    EXPECT_EQ(dev.serial_setting_, 19200);
    EXPECT_EQ(dev.protocol_setting_, 0x21);
    EXPECT_EQ(dev.host_flag_, 1);
    EXPECT_EQ(dev.b_mode_, 1);
    EXPECT_EQ(dev.cmd_state_, 0);
    EXPECT_FALSE(dev.data_ready_);
    EXPECT_EQ(record_copy(), std::vector<unsigned char>(glacio::kRecordSize, 0));
    EXPECT_TRUE(calls().empty()) << "the constructor opens and sends nothing";
}

TEST_F(Construction, InterfaceDefaults) {
    dev.data_id_ = 4242;
    dev.use_controller_db_ = true;
    EXPECT_EQ(dev.DataId(), 4242u);
    EXPECT_TRUE(dev.UseControllerDb());
    EXPECT_EQ(dev.GetChildVDevice(0), nullptr);
    EXPECT_EQ(dev.GetChildVDevice(12345), nullptr);
    EXPECT_TRUE(dev.GetAllChildVDevices().empty());
    // The qualified name bypasses virtual dispatch, so the interface's own body runs and not an
    // override in the device.
    try {
        (void)dev.VDeviceInterface::Get_Value(3, "x");
        FAIL() << "the interface's Get_Value knows no value";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "数据未就绪");
    }
}

}  // namespace
