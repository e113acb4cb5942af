// The built plugin, loaded through dlopen as the controller loads it. This
// program contains the stand-in host and not the plugin's code.
#include "host/standin/loader.h"
#include "host/standin/recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(Loader, CreatesDevicesThatEndARound) {
    standin::Host& host = standin::Host::instance();
    host.clear();
    standin::Plugin plugin(GLACIO_PLUGIN_PATH);
    ASSERT_EQ(plugin.providers().size(), 1u);
    {
        standin::DevicePtr a = plugin.create_device();
        standin::DevicePtr b = plugin.create_device();
        ASSERT_NE(a.get(), b.get());
        EXPECT_EQ(a->DeviceType(), "vqz_glacio8000");
        auto* unit = dynamic_cast<PMBusProtocol*>(a.get());
        ASSERT_NE(unit, nullptr) << "the device is the host's own protocol class";

        unit->data_id_ = 0x01020304;
        EXPECT_EQ(a->RefreshStatus(), 1);
        const std::uint16_t lengths[] = {12, 0, 4, 12, 12};
        PMBusFrame frame{};
        frame.data[1] = 0xEB;
        testing::internal::CaptureStdout();
        for (const std::uint16_t length : lengths) {
            frame.length = length;
            unit->rx_frame_ = &frame;
            unit->process_payload();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");

        std::vector<std::string> published;
        for (const auto& c : host.calls())
            if (c.name == "SendSP") {
                EXPECT_EQ(c.device, a.get());
                ASSERT_EQ(c.bytes.size(), 81u);
                float reading;
                std::memcpy(&reading, c.bytes.data() + 4, 4);
                EXPECT_EQ(reading, 23.5f);
                published.push_back(c.name);
            }
        EXPECT_EQ(published.size(), 1u);
    }
    host.clear();
}

// A host without a log that observes only SendSP hands the observer that call
// alone, each time with that round's record, though it builds every call in
// the same storage; a throw asked for still comes from a call not observed
// (while one is asked for, every call is observed).
TEST(Loader, AHostObservingOneCallSeesOnlyThatCallWithEachRoundsArguments) {
    standin::Host& host = standin::Host::instance();
    host.clear();
    host.set_keep_log(false);
    host.set_observed({"SendSP"});
    std::vector<std::string> names;
    std::vector<float> readings;
    host.observer = [&](const standin::HostCall& c) {
        names.push_back(c.name);
        float reading = 0;
        if (c.bytes.size() == 81u) std::memcpy(&reading, c.bytes.data() + 4, 4);
        readings.push_back(reading);
    };
    standin::Plugin plugin(GLACIO_PLUGIN_PATH);
    {
        standin::DevicePtr a = plugin.create_device();
        auto* unit = dynamic_cast<PMBusProtocol*>(a.get());
        ASSERT_NE(unit, nullptr);
        auto round = [&](unsigned char tenths_low) {
            a->RefreshStatus();
            const std::uint16_t lengths[] = {12, 0, 4, 12, 12};
            PMBusFrame frame{};
            frame.data[1] = tenths_low;
            for (const std::uint16_t length : lengths) {
                frame.length = length;
                unit->rx_frame_ = &frame;
                unit->process_payload();
            }
        };
        testing::internal::CaptureStdout();
        round(0xEB);
        round(0xEC);
        EXPECT_EQ(names, (std::vector<std::string>{"SendSP", "SendSP"}));
        EXPECT_EQ(readings, (std::vector<float>{23.5f, 23.6f}));
        host.throw_next("CheckThresholdBool");
        EXPECT_THROW(round(0xEB), std::runtime_error);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(host.calls().empty());
    }
    host.clear();
}

// A name with no slash is the file in the current folder, as for any other
// file a user names; dlopen alone would look for it on the library path.
TEST(Loader, ANameWithNoSlashIsTheFileInTheCurrentFolder) {
    const std::filesystem::path plugin = GLACIO_PLUGIN_PATH;
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(plugin.parent_path());
    try {
        standin::Plugin loaded(plugin.filename().string());
        EXPECT_EQ(loaded.providers().size(), 1u);
    } catch (const standin::LoadError& e) {
        ADD_FAILURE() << e.what();
    }
    std::filesystem::current_path(before);
}

TEST(Loader, RefusesWhatIsNotAPlugin) {
    struct Case {
        std::string path;
        std::string message_part;
    };
    const Case cases[] = {
        {"/nonexistent/vqz_glacio8000.so", "plugin not found: /nonexistent/vqz_glacio8000.so"},
        {"/", "not a regular file"},
        {GLACIO_NOT_A_PLUGIN, "cannot load plugin"},
        {GLACIO_NO_ENTRY_PLUGIN, "no get_providers entry point"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            standin::Plugin plugin(c.path);
            ADD_FAILURE() << "loaded";
        } catch (const standin::LoadError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << "one line";
        }
    }
}

}  // namespace
