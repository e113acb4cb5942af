// The sinks that are modules of their own (glacio-sink-NAME.so): a run maps
// the libraries of those it asks for and no others, and a module that is not
// installed is one line naming the package that brings it.
#include "tests/support/programs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace e2e {
namespace {

// The libraries each module brings, by a part of their file names.
const std::vector<std::string> kHttpLibraries{"libmicrohttpd", "libgnutls"};
const std::vector<std::string> kMqttLibraries{"libmosquitto", "libssl"};
const std::vector<std::string> kSnmpLibraries{"libnetsnmp", "libperl", "libkrb5"};

struct Asked {
    const char* name;
    std::vector<std::string> args;  // after "run --interval 50"; "SOCK" is a socket's path
    std::vector<std::string> mapped;
    std::vector<std::vector<std::string>> not_mapped;
};

void PrintTo(const Asked& c, std::ostream* os) { *os << c.name; }

class RunMaps : public ToolTest, public ::testing::WithParamInterface<Asked> {};

TEST_P(RunMaps, TheLibrariesOfTheSinksAskedForAndNoOthers) {
    if (GLACIO_CROSS_BUILD) GTEST_SKIP() << "the emulator's maps are not the program's";
    const Asked& c = GetParam();
    std::vector<std::string> args{"run", "--interval", "50"};
    for (const std::string& a : c.args) args.push_back(a == "SOCK" ? path("agentx").string() : a);
    Background asked([&] {
        std::vector<std::string> cmd = host_with({});
        cmd.insert(cmd.end(), args.begin(), args.end());
        return cmd;
    }());
    ASSERT_TRUE(asked.wait_for_output("\n", 10000)) << asked.err();
    std::ifstream in("/proc/" + std::to_string(asked.pid()) + "/maps");
    const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(maps.find("vqz_glacio8000.so"), std::string::npos) << maps;
    for (const std::string& lib : c.mapped) EXPECT_NE(maps.find(lib), std::string::npos) << lib;
    for (const auto& libs : c.not_mapped)
        for (const std::string& lib : libs) EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
}

const Asked kAsked[] = {
    {"none", {}, {}, {kHttpLibraries, kMqttLibraries, kSnmpLibraries, {"glacio-sink-"}}},
    {"listen", {"--listen", "127.0.0.1:0"}, kHttpLibraries, {kMqttLibraries, kSnmpLibraries}},
    {"mqtt", {"--mqtt", "mqtt://127.0.0.1:1"}, kMqttLibraries, {kHttpLibraries, kSnmpLibraries}},
#ifdef GLACIO_HAVE_SNMP
    {"agentx", {"--agentx", "SOCK"}, kSnmpLibraries, {kHttpLibraries, {"libmosquitto"}}},
#endif
};

INSTANTIATE_TEST_SUITE_P(Sinks, RunMaps, ::testing::ValuesIn(kAsked),
                         [](const auto& info) { return std::string(info.param.name); });

// glacio-host, glacio-sim and the plugin as installed, without a module.
class NoModules : public ToolTest {
protected:
    NoModules() {
        fs::create_directories(path("tree/bin"));
        fs::create_directories(path("tree/lib/glacio"));
        fs::copy_file(GLACIO_BUILT_HOST, path("tree/bin/glacio-host"));
        fs::copy_file(GLACIO_BUILT_SIM, path("tree/bin/glacio-sim"));
        fs::copy_file(GLACIO_BUILT_PLUGIN, path("tree/lib/glacio/vqz_glacio8000.so"));
    }
    Output installed(std::vector<std::string> args) const {
        args.insert(args.begin(), path("tree/bin/glacio-host").string());
        return run_program(args);
    }
};

TEST_F(NoModules, EachSinkAskedForNamesItsPackageAndARunWithoutThemPolls) {
    if (GLACIO_CROSS_BUILD)
        GTEST_SKIP() << "the emulator cannot start the simulator that run starts";
    const std::string folder = fs::canonical(path("tree/lib/glacio")).string();
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } const cases[] = {
        {{"--listen", "0"},
         "--listen: glacio-sink-http.so is not in " + folder +
             ": install the package glacio-host-http"},
        {{"--mqtt", "mqtt://127.0.0.1:1"},
         "--mqtt: glacio-sink-mqtt.so is not in " + folder +
             ": install the package glacio-host-mqtt"},
#ifdef GLACIO_HAVE_SNMP
        {{"--agentx", "/tmp/agentx"},
         "--agentx: glacio-sink-snmp.so is not in " + folder +
             ": install the package glacio-host-snmp"},
#endif
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"run", "--rounds", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Output o = installed(args);
        EXPECT_EQ(o.status, 2) << c.error;
        EXPECT_EQ(o.out, "") << c.error;
        EXPECT_EQ(o.err, "glacio-host run: " + c.error + "\n");
    }
    const Output o = installed({"run", "--rounds", "1", "--interval", "0", "--json"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("\"outcome\":\"published\""), std::string::npos) << o.out;
}

}  // namespace
}  // namespace e2e
