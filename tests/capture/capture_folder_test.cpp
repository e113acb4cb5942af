// The folder of captures: new names never taken twice, and the newest kept
// in the order they were made.
#include "host/capture/folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// More captures begun in one second than one digit numbers: the newest are
// those made last, STEM-10 after STEM-9, and a file of the same pattern
// that is not a capture stays.
TEST(CaptureFolder, KeepsTheNewestInTheOrderTheyWereMade) {
    const fs::path folder =
        fs::path(::testing::TempDir()) / ("glacio_capture_folder_" + std::to_string(getpid()));
    fs::remove_all(folder);
    const auto at = std::chrono::system_clock::from_time_t(1'800'000'000);
    std::vector<std::string> made;
    for (int i = 0; i < 11; ++i) {
        made.push_back(tool::new_capture_in_folder(folder.string(), at));
        std::ofstream(made.back()) << "{\"event\":\"header\",\"format\":1}\n";
    }
    EXPECT_EQ(fs::path(made[0]).filename(), "capture-20270115T080000Z.jsonl");
    EXPECT_EQ(fs::path(made[10]).filename(), "capture-20270115T080000Z-11.jsonl");
    const fs::path foreign = folder / "capture-20270115T080000Z-12.jsonl";
    std::ofstream(foreign) << "not a capture\n";

    const std::vector<std::string> removed = tool::keep_newest_captures(folder.string(), 3);
    EXPECT_EQ(removed, std::vector<std::string>(made.begin(), made.begin() + 8));
    for (std::size_t i = 8; i < made.size(); ++i) EXPECT_TRUE(fs::exists(made[i])) << made[i];
    EXPECT_TRUE(fs::exists(foreign));
    fs::remove_all(folder);
}

}  // namespace
