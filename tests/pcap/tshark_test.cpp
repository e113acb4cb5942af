// A run's capture exported to pcapng and read back by Debian's own tshark
// and capinfos, with the dissector deploy/wireshark/glacio.lua: every frame
// dissected, each round's requests in order, answers linked to them, the
// corrupted answer flagged. Ends with status 77 (skipped) where tshark or
// capinfos is not installed.
#include "tests/support/programs.h"
#include "host/session/sim_child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace e2e;

// Runs the host against a simulated unit once, exports the capture and checks the pcapng file
// through tshark and capinfos. The suite's set-up leaves the files and both programs' outputs in
// static members, which the tests read and do not change, so the tests can run in any order. Most
// checks go through dissect(), which turns tshark's field output into rows. main() looks for both
// tools first, before any of this starts.
constexpr int kSkipped = 77;
const std::string kDissector = GLACIO_DISSECTOR;

// Looks in each directory of PATH in turn. An unset PATH is read as an empty one and gives false,
// since a null pointer must not reach the string stream.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps empty cells, so that a column holds its place. std::getline gives no cell after a final
// separator, so that one is added by hand: "a||" gives "a" and "" from the loop and a third, empty
// cell from the check. An empty line gives no cells at all.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, sep)) out.push_back(cell);
    if (!line.empty() && line.back() == sep) out.emplace_back();
    return out;
}

// One dissected packet, as tshark's fields give it.
struct Row {
    // Kept as tshark's text, where an empty string means that the packet lacks the field. That is
    // why response is compared with both "0" and "1": a packet can be neither.
    std::string protocol, response, code, status, request_in, crc_flag;
};

// The answer to every tenth request is corrupted: the tenth is round 2's
// last, so all three rounds still ask all five requests. Noise before every
// fourth answer puts noise and cut frames between them.
constexpr const char* kScenario = R"({"faults": {"corrupt": {"every": 10}, "garbage": {"every": 4}}})";

class Exported : public ::testing::Test {
protected:
    // Assertions are left to the tests, which look at the stored status of the run and of the
    // export and show the program's error output if it failed.
    static void SetUpTestSuite() {
        scenario_ = new TempFile("pcap_scenario.json", kScenario);
        capture_ = new TempFile("pcap_capture.jsonl", "");
        pcapng_ = new TempFile("pcap_export.pcapng", "");
        {
            // The block ends the simulator's life once the run is over; the export needs nothing
            // but the capture file.
            const tool::SimProcess sim(sim_with({}), scenario_->path());
            run_ = new Output(run_program(host_with({"run", "--port", sim.slave_path(), "--rounds",
                                                     "3", "--interval", "0", "--timeout", "200",
                                                     "--capture", capture_->path()})));
        }
        export_ = new Output(run_program(host_with({"export", capture_->path(), "-o", pcapng_->path()})));
    }
    // The static pointers own their objects, which are released here in the reverse order of their
    // creation.
    static void TearDownTestSuite() {
        delete export_;
        delete run_;
        delete pcapng_;
        delete capture_;
        delete scenario_;
    }

    // Gives one row per packet that passes the display filter. The order of the -e options must
    // match the cells taken below and the members of Row. Without a filter, rows[i] is frame i +
    // 1; with one, that relation is lost, so request_in can be used as an index on unfiltered rows
    // only.
    static std::vector<Row> dissect(const std::string& filter = "") {
        std::vector<std::string> cmd = {"tshark", "-r", pcapng_->path(), "-X",
                                        "lua_script:" + kDissector, "-T", "fields", "-E",
                                        "separator=|", "-e", "_ws.col.Protocol", "-e",
                                        "glacio.response", "-e", "glacio.code", "-e",
                                        "glacio.checksum.status", "-e", "glacio.request_in", "-e",
                                        "frame.packet_flags_crc_error"};
        if (!filter.empty()) cmd.insert(cmd.end(), {"-Y", filter});
        const Output o = run_program(cmd);
        EXPECT_EQ(o.status, 0) << o.err;
        // Both streams are searched for script errors, in addition to the check of the exit
        // status.
        EXPECT_EQ(o.err.find("Lua Error"), std::string::npos) << o.err;
        EXPECT_EQ(o.out.find("Lua Error"), std::string::npos) << o.out;
        std::vector<Row> rows;
        for (const std::string& line : lines_of(o.out)) {
            std::vector<std::string> c = split(line, '|');
            // Pads a short line, so that the indexes up to c[5] exist.
            c.resize(6);
            // A generated answer code follows the frame's own: the first is the request's.
            rows.push_back({c[0], c[1], split(c[2], ',').empty() ? "" : split(c[2], ',')[0], c[3],
                            c[4], c[5]});
        }
        return rows;
    }

    static inline TempFile* scenario_ = nullptr;
    static inline TempFile* capture_ = nullptr;
    static inline TempFile* pcapng_ = nullptr;
    static inline Output* run_ = nullptr;
    static inline Output* export_ = nullptr;
};

TEST_F(Exported, CapinfosReadsTheLineAndItsSpeed) {
    // A failed run is reported here with its own error output, before capinfos is asked about a
    // file that may be incomplete.
    ASSERT_EQ(run_->status, 0) << run_->err;
    ASSERT_EQ(export_->status, 0) << export_->err;
    const Output o = run_program({"capinfos", pcapng_->path()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("pcapng"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Wireshark Upper PDU"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Speed = 19200"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("19200 baud 8N1"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("microseconds"), std::string::npos) << o.out;
}

TEST_F(Exported, EveryRoundsRequestsInOrderAnswersLinkedCorruptionFlagged) {
    ASSERT_EQ(export_->status, 0) << export_->err;
    const std::vector<Row> rows = dissect();
    std::vector<std::string> requests;
    int glacio = 0, good = 0, answers = 0;
    std::vector<std::size_t> bad;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        glacio += r.protocol == "GLACIO";
        good += r.status == "1";
        if (r.status == "0") bad.push_back(i);
        if (r.response == "0") requests.push_back(r.code);
        if (r.response == "1" && !r.request_in.empty()) {
            // request_in counts frames from 1 while rows counts from 0. An answer at rows[4] is
            // frame 5, so its request must be one of frames 1 to 4, and frame 4 is rows[3]. The
            // two assertions keep the index in range before it is used.
            ++answers;
            // Linked to a request frame before it.
            const std::size_t to = std::stoul(r.request_in);
            ASSERT_GE(to, 1u);
            ASSERT_LT(to, i + 1);
            EXPECT_EQ(rows[to - 1].response, "0");
            EXPECT_EQ(r.code, rows[to - 1].code);
        }
    }
    // Packets of noise and cut frames must also carry the protocol name, since every row is
    // counted.
    EXPECT_EQ(glacio, static_cast<int>(rows.size()));
    EXPECT_GE(glacio, 20);
    const std::vector<std::string> round = {"0x42", "0x85", "0x43", "0x47", "0x82"};
    std::vector<std::string> expected;
    for (int n = 0; n < 3; ++n) expected.insert(expected.end(), round.begin(), round.end());
    // Comparing the whole list also rules out a request that is missing, repeated or out of order:
    // three rounds of five codes, 15 in all.
    EXPECT_EQ(requests, expected);
    EXPECT_EQ(answers, 14);  // the corrupted answer answers nothing
    EXPECT_GE(good, 15);
    ASSERT_EQ(bad.size(), 1u);
    // The answer to round 2's last request, flagged in its packet flags too.
    const Row& corrupted = rows[bad[0]];
    EXPECT_EQ(corrupted.response, "1");
    EXPECT_EQ(corrupted.crc_flag, "1");
    // Steps back over answers and noise until the row just before this index is a request.
    // Reaching 0 means that there was none, and the assertion then stops the test before
    // rows[before - 1] is read.
    std::size_t before = bad[0];
    while (before > 0 && rows[before - 1].response != "0") --before;
    ASSERT_GT(before, 0u);
    EXPECT_EQ(rows[before - 1].code, "0x82");
}

TEST_F(Exported, TheFiltersOfTheDocsFindWhatTheySay) {
    ASSERT_EQ(export_->status, 0) << export_->err;
    const std::vector<Row> by_code = dissect("glacio.code == 0x47");
    ASSERT_EQ(by_code.size(), 6u);  // three requests and their answers
    for (const Row& r : by_code) EXPECT_EQ(r.code, "0x47");
    const std::vector<Row> bad = dissect("glacio.checksum.status == 0");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].response, "1");
    // Noise and cut frames are packets of their own, marked so.
    EXPECT_FALSE(dissect("glacio.noise").empty());
    // The escaped quotes are part of the filter expression, whose text contains a space.
    EXPECT_FALSE(dissect("_ws.expert.message contains \"cut short\"").empty());
}

TEST_F(Exported, StandardOutputCarriesTheSameFile) {
    ASSERT_EQ(export_->status, 0) << export_->err;
    const Output o = run_program(host_with({"export", capture_->path(), "-o", "-"}));
    ASSERT_EQ(o.status, 0) << o.err;
    // Equal bytes from two separate exports mean that the output may not depend on the time of the
    // export or on where it is written.
    EXPECT_EQ(o.out, read_file(pcapng_->path()));
}

TEST_F(Exported, RefusesAnotherFormatAndLeavesOtherFilesAlone) {
    const Output pcap = run_program(host_with({"export", capture_->path(), "-o", "x.pcap"}));
    EXPECT_EQ(pcap.status, 2);
    EXPECT_NE(pcap.err.find("x.pcap: the format is chosen by the extension"), std::string::npos)
        << pcap.err;
    // The name has the right extension but the content is not pcapng, so the refusal has to come
    // from looking into the file. Its text is read again below to show that it was left as it was.
    const TempFile notes("notes.pcapng", "not a capture of ours\n");
    const Output kept = run_program(host_with({"export", capture_->path(), "-o", notes.path()}));
    EXPECT_EQ(kept.status, 2);
    EXPECT_NE(kept.err.find("exists and is not a pcapng file; not overwritten"), std::string::npos)
        << kept.err;
    EXPECT_EQ(read_file(notes.path()), "not a capture of ours\n");
    const Output missing = run_program(host_with({"export", "no-such.jsonl", "-o", "-"}));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("no-such.jsonl: cannot open"), std::string::npos) << missing.err;
    // Nothing may reach standard output on failure, or a program reading from the pipe would get
    // the start of a file.
    EXPECT_TRUE(missing.out.empty());
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* program : {"tshark", "capinfos"})
        if (!on_path(program)) {
            std::printf("%s is not installed (scripts/deps.sh installs it): skipped\n", program);
            return kSkipped;
        }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
