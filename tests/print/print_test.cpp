// What the printing sinks make of a summary's refused frames and of a
// refused frame: every reason under its own name, in the reasons' order.
#include "host/print/output.h"
#include "host/print/print.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace tool {
namespace {

// The lines a sink wrote, read back from a temporary file.
class Written {
public:
    Written() : file_(std::tmpfile(), &std::fclose), out_(file_.get(), "test output") {}
    LineOutput& out() { return out_; }
    std::string text() {
        std::fflush(file_.get());
        std::rewind(file_.get());
        std::string s;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_.get())) != 0;)
            s.append(buf, n);
        return s;
    }

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    LineOutput out_;
};

// Reason i refused i+1 frames; every other count is 0.
Summary refusing_summary() {
    Summary s;
    for (std::size_t i = 0; i < kRefusedReasonCount; ++i) {
        s.refused_frames[i] = i + 1;
        s.frames_refused += i + 1;
    }
    return s;
}

TEST(PrintSummary, TextNamesEveryReasonThatRefusedAFrame) {
    Summary s = refusing_summary();
    s.refused_frames[reason_index(RefusedReason::BadHex)] = 0;
    s.frames_refused -= 2;
    Written w;
    TextSink(w.out(), false).summary(Stamp::now(), s);
    EXPECT_NE(w.text().find("; 43 frames refused (bad_checksum 1, bad_length 3, too_long 4, "
                            "truncated 5, wrong_address 6, wrong_version 7, wrong_class 8, "
                            "link_errors 9)\n"),
              std::string::npos)
        << w.text();
}

TEST(PrintSummary, JsonHasAMemberForEveryReason) {
    Written w;
    JsonSink(w.out(), false).summary(Stamp::now(), refusing_summary());
    EXPECT_NE(w.text().find("\"frames_refused\":45,\"refused_frames\":{\"bad_checksum\":1,"
                            "\"bad_hex\":2,\"bad_length\":3,\"too_long\":4,\"truncated\":5,"
                            "\"wrong_address\":6,\"wrong_version\":7,\"wrong_class\":8,"
                            "\"link_errors\":9},"),
              std::string::npos)
        << w.text();
}

TEST(FrameLog, ARefusedFrameWithWhatItHeld) {
    Written w;
    FrameLog log(w.out());
    log.frame(Stamp::now(),
              {false, {'~', 'A'}, 2, FrameFate::Refused, {RefusedReason::WrongAddress, "2"}});
    log.frame(Stamp::now(), {false, {}, 7, FrameFate::ThrownAway, {}});
    log.frame(Stamp::now(), {true, {'~'}, 1, FrameFate::Taken, {}});
    const std::string text = w.text();
    EXPECT_NE(text.find("  rx ~A  (answer from address 2)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  rx 7 bytes thrown away before the request\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  tx ~\n"), std::string::npos) << text;
}

// A plugin line is shown once while it repeats; the count comes when the
// line changes and at the end, never for a line shown once.
TEST(PluginLines, RepeatsAreCountedUntilTheLineChanges) {
    RepeatedLines lines(false);
    std::string shown;
    for (const char* line : {"rvSize is 0", "rvSize is 0", "rvSize is 0", "rvSize is 2", "x", "x"})
        shown += lines.take(line);
    shown += lines.end();
    EXPECT_EQ(shown,
              "plugin: rvSize is 0\n"
              "glacio-host run: the plugin printed \"rvSize is 0\" 2 more times\n"
              "plugin: rvSize is 2\n"
              "plugin: x\n"
              "glacio-host run: the plugin printed \"x\" 1 more time\n");
    EXPECT_EQ(lines.end(), "");

    RepeatedLines every(true);
    EXPECT_EQ(every.take("a") + every.take("a") + every.end(), "plugin: a\nplugin: a\n");
}

}  // namespace
}  // namespace tool
