// glacio-host run --listen against the simulator: what it serves is what the
// unit sent, a control command over HTTP reaches the unit, bad options are
// refused, and a real browser renders the status page.
#include "tests/support/chromium.h"
#include "tests/support/listening_run.h"
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace e2e {
namespace {

const char kScenario[] =
    R"({"readings": {"analog_42": [24.1, 18.5, 52.0]}, "alarms": ["glacio8000_17"]})";

TEST(RunListen, ServesTheSimulatorsReadingsAndAlarms) {
    ListeningRun run("served", kScenario);
    ASSERT_TRUE(run.wait_for_metric("glacio_unit_up{unit=\"1\"} 1", 10000)) << run.process().err();
    for (const char* line : {
             "glacio_reading{unit=\"1\",field=\"analog_42\",index=\"0\"} 24.1",
             "glacio_reading{unit=\"1\",field=\"analog_42\",index=\"1\"} 18.5",
             "glacio_reading{unit=\"1\",field=\"analog_42\",index=\"2\"} 52",
             "glacio_alarm_active{unit=\"1\",key=\"glacio8000_17\",alarm_id=\"12017\",level=\"2\","
             "label=\"energy-saving card fault\"} 1",
         })
        EXPECT_TRUE(run.wait_for_metric(line, 2000)) << line;

    const auto r = run.get("/api/status");
    ASSERT_TRUE(r);
    const Json::Value s = parse(r->body);
    const Json::Value& u = s["units"][0];
    EXPECT_TRUE(u["up"].asBool());
    EXPECT_EQ(u["readings"]["analog_42"][0].asDouble(), 24.1);
    EXPECT_EQ(u["readings"]["analog_42"][2].asDouble(), 52.0);
    ASSERT_EQ(u["alarms"].size(), 1u) << r->body;
    EXPECT_EQ(u["alarms"][0]["key"].asString(), "glacio8000_17");
    EXPECT_GT(u["rounds"]["published"].asInt(), 0);
}

// The link's own verdicts on broken frames land under their reasons.
TEST(RunListen, RefusedFramesByReason) {
    ListeningRun run("corrupt", R"({"faults": {"corrupt": {"every": 3}}})");
    const std::string mark = "reason=\"bad_checksum\"} ";
    long counted = 0;
    test_support::poll_until(
        [&] {
            const auto r = run.get("/metrics");
            const std::size_t at = r ? r->body.find(mark) : std::string::npos;
            if (at != std::string::npos) counted = std::atol(r->body.c_str() + at + mark.size());
            return counted != 0;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    EXPECT_GT(counted, 0) << run.process().err();
    const auto r = run.get("/api/status");
    ASSERT_TRUE(r);
    EXPECT_GT(parse(r->body)["lines"][0]["refused_frames"]["bad_checksum"].asInt(), 0);
    EXPECT_EQ(parse(r->body)["lines"][0]["refused_frames"]["wrong_address"].asInt(), 0);
}

TEST(RunListen, ControlCommandOverHttpReachesTheUnit) {
    const std::string token = "t0ken-0123456789-" + std::to_string(getpid());
    const TokenFile file(token);
    ListeningRun run("control", kScenario, {"--control-token-file", file.path()});
    ASSERT_TRUE(run.wait_for_metric("glacio_unit_up{unit=\"1\"} 1", 10000)) << run.process().err();

    httplib::Client c("127.0.0.1", run.port());
    c.set_read_timeout(10, 0);
    const auto wrong = c.Post("/api/control", {{"Authorization", "Bearer nope"}},
                              R"({"code": 106, "value": 25})", "application/json");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    const auto r = c.Post("/api/control", {{"Authorization", "Bearer " + token}},
                          R"({"code": 106, "value": 25})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    const Json::Value v = parse(r->body);
    EXPECT_EQ(v["status"].asInt(), 1);
    EXPECT_EQ(v["status_text"].asString(), "ok");
    EXPECT_TRUE(v["answered"].asBool());

    EXPECT_TRUE(run.process().wait_for_output("control 106:25  answered  status 1 ok", 3000))
        << run.process().out();
    EXPECT_TRUE(run.wait_for_metric(
        "glacio_last_control_status{unit=\"1\",code=\"106\",value=\"25\"} 1", 3000));
    const std::string err = run.process().err();
    EXPECT_NE(err.find("control from 127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find(": 401 wrong token"), std::string::npos) << err;
    EXPECT_NE(err.find(": 200 unit 1 106:25: answered, status 1 ok"), std::string::npos) << err;
    EXPECT_EQ(err.find(token), std::string::npos) << "the token is never logged";
}

// POST /-/reload as SIGHUP: a file that cannot be used is answered 500 and
// changes nothing; a good one adds its unit to what is served.
TEST(RunListen, ReloadOverHttp) {
    const PtySim sim({"--address", "1,2"}, "");
    const auto config_of = [&](const std::string& units) {
        return R"({"lines": [{"port": ")" + sim.slave_path() + R"(", "units": [)" + units + "]}]}";
    };
    const TempFile config("http_reload.json", config_of(R"({"address": 1})"));
    ListeningRun run({"--config", config.path(), "--web-enable-reload"});
    ASSERT_TRUE(run.wait_for_metric("glacio_unit_up{unit=\"1\"} 1", 10000)) << run.process().err();
    httplib::Client c("127.0.0.1", run.port());
    c.set_read_timeout(10, 0);

    write_file(config.path(), R"({"lines": [{"units": [{"address": 0}]}]})");
    const auto refused = c.Post("/-/reload", "", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500) << refused->body;
    EXPECT_FALSE(parse(refused->body)["reloaded"].asBool());
    EXPECT_NE(parse(refused->body)["error"].asString().find("lines[0].units[0].address"),
              std::string::npos)
        << refused->body;

    write_file(config.path(), config_of(R"({"address": 1}, {"address": 2})"));
    const auto done = c.Post("/-/reload", "", "application/json");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    EXPECT_NE(parse(done->body)["message"].asString().find("added unit 2"), std::string::npos)
        << done->body;
    EXPECT_TRUE(run.wait_for_metric("glacio_unit_up{unit=\"2\"} 1", 10000)) << run.process().err();
    EXPECT_TRUE(run.wait_for_metric("glacio_unit_up{unit=\"1\"} 1", 1000));
}

TEST(RunListen, ReloadOverHttpIsOffUnlessAsked) {
    ListeningRun run("no_reload", kScenario);
    httplib::Client c("127.0.0.1", run.port());
    const auto r = c.Post("/-/reload", "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << r->body;
}

TEST(RunListen, BadOptionsAreRefusedInOneLine) {
    const TokenFile loose("abc", 0644);
    const TempFile short_token("short_token", "0123456789abcde\n");
    chmod(short_token.path().c_str(), 0600);
    const TempFile web("web.yml", "tls_server_config:\n  cert_file: c.pem\n  keyfile: k.pem\n");
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--listen", "70000"}, "--listen 70000: the port must be a number from 0 to 65535"},
        {{"--listen", ""}, "--listen"},
        {{"--listen", "::1:80"}, "brackets"},
        {{"--control-token-file", loose.path()}, "--listen"},
        {{"--listen", "0", "--control-token-file", loose.path()}, "group or others"},
        {{"--listen", "0", "--control-token-file", loose.path() + ".none"}, "No such file"},
        {{"--listen", "0", "--control-token-file", short_token.path()}, "at least 16 bytes, it has 15"},
        {{"--web-config", web.path()}, "--listen"},
        {{"--listen", "0", "--web-config", web.path()}, "line 3: tls_server_config: unknown key keyfile"},
        {{"--listen", "0", "--web-config", web.path() + ".none"}, "No such file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> cmd = host_with({"run", "--rounds", "1", "--port", "/dev/null"});
        cmd.insert(cmd.end(), c.args.begin(), c.args.end());
        const Output o = run_program(cmd);
        EXPECT_EQ(o.status, 2) << c.says << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
    }
}

TEST(RunListen, UnitsMustHaveLabelsOfTheirOwn) {
    if (GLACIO_CROSS_BUILD)
        GTEST_SKIP() << "the emulator cannot start the simulators that run starts";
    const TempFile config("labels.json", R"({"lines": [{"units": [{"address": 1}]},
                                                       {"units": [{"address": 1}]}]})");
    const Output o = run_program(host_with({"run", "--config", config.path(), "--listen", "0"}));
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("--listen: unit 1 is on more than one line"), std::string::npos) << o.err;
}

TEST(RunListen, APortInUseIsRefused) {
    ListeningRun first("first", kScenario);
    const PtySim sim("");
    const Output o = run_program(host_with({"run", "--rounds", "1", "--port", sim.slave_path(),
                                            "--listen", std::to_string(first.port())}));
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("cannot listen"), std::string::npos) << o.err;
    const auto r = first.get("/metrics");
    ASSERT_TRUE(r) << "the first run still serves";
    EXPECT_EQ(r->status, 200);
}

// A slow client holds a connection, never the poll loop: connections that
// send nothing, and the rounds go on.
TEST(RunListen, IdleConnectionsDoNotHoldUpPolling) {
    ListeningRun run("idle", kScenario);
    ASSERT_TRUE(run.wait_for_metric("glacio_unit_up{unit=\"1\"} 1", 10000)) << run.process().err();
    std::vector<int> idle;
    for (int i = 0; i < 16; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(run.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) idle.push_back(s);
        else close(s);
    }
    EXPECT_FALSE(idle.empty());
    const std::size_t before = lines_of(run.process().out()).size();
    test_support::wait_until([&] { return lines_of(run.process().out()).size() >= before + 5; },
                             std::chrono::seconds(5), "five rounds more: rounds went on");
    for (const int s : idle) close(s);
    // Once they are gone the server answers again.
    EXPECT_TRUE(run.wait_for_metric("glacio_unit_up{unit=\"1\"} 1", 10000));
}

// With --history the charts start with the last hour the database holds,
// in the charts' buckets.
TEST(RunListen, ChartsStartFromTheHistoryDatabase) {
    const PtySim sim("");
    const TempFile db("history.db", "");
    std::remove(db.path().c_str());
    const Output first = run_program(host_with({"run", "--port", sim.slave_path(), "--rounds", "3",
                                                "--interval", "1100", "--history", db.path()}));
    ASSERT_EQ(first.status, 0) << first.err;

    const auto started = std::chrono::system_clock::now();
    Background second(host_with({"run", "--port", sim.slave_path(), "--interval", "100000",
                                 "--history", db.path(), "--listen", "0"}));
    const int port = serving_port(second);
    ASSERT_NE(port, 0);
    httplib::Client c("127.0.0.1", port);
    const auto r = c.Get("/api/history");
    ASSERT_TRUE(r);
    const Json::Value h = parse(r->body);
    const double start_s = std::chrono::duration<double>(started.time_since_epoch()).count();
    // The three rounds 1.1 s apart fall in one or two of the charts'
    // buckets: a point or two each, the first at the first round.
    int earlier = 0;
    for (const Json::Value& p : h["units"][0]["points"])
        if (p[0].asDouble() < start_s) ++earlier;
    EXPECT_GE(earlier, 1) << r->body;
    EXPECT_LE(earlier, 3) << r->body;
    ASSERT_FALSE(h["units"][0]["points"].empty());
    EXPECT_LT(h["units"][0]["points"][0][0].asDouble(), start_s - 2.2) << r->body;
    second.signal(SIGTERM);
    second.wait(5000);
}

// Headless Chromium from Debian renders the page; the DOM after its
// scripts ran holds what the simulator sends.
TEST(RunListen, BrowserRendersTheReadings) {
    if (const std::string why = no_chromium(); !why.empty()) GTEST_SKIP() << why;
    ListeningRun run("page", kScenario);
    ASSERT_TRUE(run.wait_for_metric("glacio_unit_up{unit=\"1\"} 1", 10000)) << run.process().err();

    const Output o =
        chromium_on("http://127.0.0.1:" + std::to_string(run.port()) + "/", {"--dump-dom"});
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* text : {
             R"(data-field="analog_42" data-index="0" title="analog_42[0]">24.1<)",
             R"(data-field="analog_42" data-index="1" title="analog_42[1]">18.5<)",
             R"(data-field="analog_42" data-index="2" title="analog_42[2]">52<)",
             R"(id="state-1">up<)",
             "energy-saving card fault (glacio8000_17)",
             R"(data-key="glacio8000_17")",
             R"(<td title="a fault that needs attention now">2 critical</td>)",
             "level 2, critical: a fault that needs attention now",
             R"(<details class="raw" id="raw-1"><summary>status bytes and bits)",
         })
        EXPECT_NE(o.out.find(text), std::string::npos) << text << "\nin\n" << o.out.substr(0, 4000);
    EXPECT_NE(o.out.find(R"(id="error"></span>)"), std::string::npos) << "the page reports no error";
}

// The width and height in a PNG's header; {0, 0} for what is not a PNG.
std::pair<unsigned, unsigned> png_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char h[24] = {};
    if (!in.read(reinterpret_cast<char*>(h), sizeof h) || h[1] != 'P' || h[12] != 'I') return {0, 0};
    const auto be = [&](int i) {
        return unsigned(h[i]) << 24 | unsigned(h[i + 1]) << 16 | unsigned(h[i + 2]) << 8 | h[i + 3];
    };
    return {be(16), be(20)};
}

// Three units, one gone silent: the overview puts the stale one first with
// the age of its data, its readings are marked as not current, the site
// names the tab, and the site's names and units label the readings. The
// screenshots (kept in the test's temporary folder) are for people to look
// at; whether the layout holds at a phone's width is measured by
// page_layout_test.cpp.
TEST(RunListen, PageOverviewAtPhoneAndDesktopWidths) {
    if (GLACIO_CROSS_BUILD)
        GTEST_SKIP() << "the emulator cannot start the simulators that run starts";
    if (const std::string why = no_chromium(); !why.empty()) GTEST_SKIP() << why;
    const TempFile hall("page3_hall.json", kScenario);
    const TempFile store("page3_store.json",
                         R"({"readings": {"analog_42": [12.5, 3.0, 40.0]},
                             "faults": {"silence": {"after": 12, "requests": 1000000}}})");
    const TempFile roof("page3_roof.json", R"({"readings": {"analog_42": [30.2, 29.9, 61.0]}})");
    const TempFile config(
        "page3.json", R"({"site": "north plant",
          "fields": {"analog_42[0]": {"name": "return air", "unit": "°C"},
                     "analog_42[2]": {"name": "humidity", "unit": "%"}},
          "lines": [{"scenario": ")" + hall.path() + R"(", "units": [{"address": 1, "name": "hall"}]},
                    {"scenario": ")" + store.path() + R"(", "units": [{"address": 1, "name": "store"}]},
                    {"scenario": ")" + roof.path() + R"(", "units": [{"address": 1, "name": "roof"}]}]})");
    ListeningRun run(std::vector<std::string>{"--config", config.path()});
    ASSERT_TRUE(run.wait_for_metric("glacio_unit_stale{unit=\"store\"} 1", 15000)) << run.process().err();
    ASSERT_TRUE(run.wait_for_metric("glacio_unit_up{unit=\"roof\"} 1", 5000));
    // Old enough for its age to show.
    test_support::wait_until(
        [&] {
            const auto r = run.get("/api/status");
            if (!r) return false;
            const Json::Value status = parse(r->body);
            for (const Json::Value& u : status["units"])
                if (u["unit"].asString() == "store") return u["age_seconds"].asDouble() >= 1.5;
            return false;
        },
        std::chrono::seconds(10), "the stale unit's readings 1.5 s old");
    const std::string url = "http://127.0.0.1:" + std::to_string(run.port()) + "/";

    const Output dom = chromium_on(url, {"--window-size=375,2000", "--dump-dom"});
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::string& d = dom.out;
    EXPECT_NE(d.find("<title>north plant · glacio-host</title>"), std::string::npos) << d.substr(0, 2000);
    const std::size_t overview = d.find(R"(id="overview")");
    ASSERT_NE(overview, std::string::npos) << d.substr(0, 4000);
    const std::size_t stale_row = d.find(R"(data-unit="store" data-state="stale")", overview);
    const std::size_t up_row = d.find(R"(data-unit="hall" data-state=")", overview);
    EXPECT_LT(stale_row, up_row) << "worst first\n" << d.substr(overview, 3000);
    EXPECT_LT(up_row, d.find(R"(id="unit-)")) << "the overview comes before the units";
    EXPECT_NE(d.find(R"(id="stale-store">not current: these readings are )"), std::string::npos);
    EXPECT_EQ(d.find(R"(id="stale-hall")"), std::string::npos) << "fresh readings are not marked";
    EXPECT_NE(d.find(R"(<span class="rname">return air</span>analog_42[0])"), std::string::npos);
    EXPECT_NE(d.find(R"(title="analog_42[0]">24.1</span><span class="unitof">°C</span>)"),
              std::string::npos);
    EXPECT_NE(d.find("■ return air (analog_42[0]) °C"), std::string::npos) << "the chart names its lines";
    // The overview carries each unit's named readings and its alarms by name.
    const std::string hall_row = d.substr(up_row, d.find("</tr>", up_row) - up_row);
    for (const char* text :
         {R"(<span class="rname">return air</span><span class="reading")",
          R"(>24.1</span><span class="unitof">°C</span>)", R"(<span class="rname">humidity</span>)",
          R"(data-key="glacio8000_17")", ">energy-saving card fault<"})
        EXPECT_NE(hall_row.find(text), std::string::npos) << text << "\nin\n" << hall_row;
    EXPECT_NE(d.find(R"(id="error"></span>)"), std::string::npos) << "the page reports no error";

    for (const unsigned width : {375u, 1280u}) {
        const std::string shot = ::testing::TempDir() + "glacio_page_" + std::to_string(width) + ".png";
        const Output o = chromium_on(url, {"--window-size=" + std::to_string(width) + ",1800",
                                           "--screenshot=" + shot});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(png_size(shot).first, width) << shot;
    }
}

}  // namespace
}  // namespace e2e
