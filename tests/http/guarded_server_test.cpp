// The server against clients that do not play fair, on loopback: held
// connections, a peer that opens too many, wrong tokens and passwords by the
// thousand, plain HTTP to an HTTPS port. Timings are not asserted (the
// figures are in docs/monitoring.md): only that an answer comes at all.
#include "host/http/server.h"
#include "tests/support/held_connections.h"
#include "tests/support/wait.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tool {
namespace {

using held::HeldConnections;
using Kind = HeldConnections::Kind;

class Guarded : public ::testing::Test {
protected:
    void start(HttpSettings s) {
        s.listen = {"127.0.0.1", 0};
        s.targets = {{&unit_, &inbox_}};
        server_ = std::make_unique<StatusServer>(sink_, std::move(s));
        port_ = server_->start();
    }
    ~Guarded() override {
        if (server_) server_->stop();
    }

    UnitInfo unit_{1, "", "/dev/ttyA"};
    MetricsSink sink_{{"1.2.3", "/p.so", ""}, {{&unit_, 19200}}};
    ControlInbox inbox_;
    std::unique_ptr<StatusServer> server_;
    int port_ = 0;
};

TEST_F(Guarded, HeldConnectionsDelayNoScrapeAndAreCutOffAtTheDeadline) {
    HttpSettings s;
    s.limits.request_deadline = std::chrono::milliseconds(1500);
    start(s);
    HeldConnections hold;
    EXPECT_EQ(hold.open(Kind::Idle, 50, port_), 50);
    EXPECT_EQ(hold.open(Kind::HalfSent, 30, port_), 30);
    EXPECT_EQ(hold.open(Kind::ByteASecond, 10, port_), 10);
    hold.tick();
    const held::Answer a = held::get_from("127.0.0.2", port_, "/metrics", 10000);
    EXPECT_EQ(a.status, 200) << "no answer while 90 connections are held";
    EXPECT_NE(a.body.find("glacio_unit_up{unit=\"1\"}"), std::string::npos);
    // Feeding a byte a second buys no time: each is cut off at the deadline.
    EXPECT_TRUE(test_support::poll_until(
        [&] {
            hold.tick();
            return hold.closed(Kind::Idle) == 50 && hold.closed(Kind::HalfSent) == 30 &&
                   hold.closed(Kind::ByteASecond) == 10;
        },
        std::chrono::milliseconds(8000)))
        << hold.closed(Kind::Idle) << " idle, " << hold.closed(Kind::HalfSent) << " half-sent, "
        << hold.closed(Kind::ByteASecond) << " byte-a-second closed";
}

TEST_F(Guarded, OnePeerGetsItsShareAndIdleConnectionsMakeRoom) {
    HttpSettings s;
    s.limits.connections = 12;
    s.limits.per_peer = 4;
    s.limits.spare = 2;
    s.limits.request_deadline = std::chrono::milliseconds(10000);
    start(s);
    {
        HeldConnections greedy;
        greedy.open(Kind::Idle, 8, port_, "127.0.0.3");
        test_support::wait_until([&] { return greedy.closed(Kind::Idle) >= 4; },
                                 std::chrono::seconds(5), "the peer's connections past 4 closed");
        EXPECT_EQ(greedy.closed(Kind::Idle), 4) << "a peer keeps 4 of its 8";
        EXPECT_EQ(held::get_from("127.0.0.4", port_, "/metrics", 10000).status, 200);
    }
    // Ten kept-alive connections, each after an answer, from as many peers.
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) {
        const int fd = held::connect_from(held::own_address(i), port_);
        ASSERT_GE(fd, 0);
        const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        const auto now = held::Clock::now();
        EXPECT_EQ(held::read_answer(fd, now, now + std::chrono::seconds(10)).status, 200);
        idle.push_back(fd);
    }
    // Near the limit a newcomer is served, and the longest idle gives way.
    EXPECT_EQ(held::get_from("127.0.0.5", port_, "/metrics", 10000).status, 200);
    EXPECT_TRUE(held::closed_by_server(idle.front(), 2000)) << "the oldest idle one was closed";
    EXPECT_FALSE(held::closed_by_server(idle.back(), 0)) << "the newest idle one was kept";
    for (const int fd : idle) ::close(fd);
}

// A scraper on the address of its own held connections (Prometheus' agent
// scrapes from 127.0.0.1): at the peer's limit they give way to it.
TEST_F(Guarded, APeersHeldConnectionsGiveWayToItsScrapes) {
    start({});
    HeldConnections hold;
    hold.open(Kind::Idle, 50, port_, "127.0.0.1");
    hold.open(Kind::HalfSent, 30, port_, "127.0.0.1");
    hold.open(Kind::ByteASecond, 10, port_, "127.0.0.1");
    hold.tick();
    // The first once those it holds have had their time to send a request.
    EXPECT_TRUE(test_support::poll_until(
        [&] { return held::get_from("127.0.0.1", port_, "/metrics", 1000).status == 200; },
        test_support::milliseconds(2000)));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(held::get_from("127.0.0.1", port_, "/metrics", 2000).status, 200)
            << "scrape " << i;
}

TEST_F(Guarded, KeptAliveRequestsAreAllAnswered) {
    start({});
    EXPECT_EQ(held::keep_alive_times(port_, "/metrics", 50).size(), 50u);
}

const char kToken[] = "s3cret-Token_0123456789";

// Bodies whose end two readers could find in different places are refused
// and the connection closed, so nothing behind them is read as a request of
// its own; a length over the limit is refused before any of the body comes.
TEST_F(Guarded, AmbiguousOrOversizedBodiesAreRefusedAndTheConnectionClosed) {
    HttpSettings s;
    s.token.emplace(kToken);
    s.limits.request_deadline = std::chrono::milliseconds(60000);
    start(s);
    const std::string smuggled = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string post = "POST /api/control HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                             std::string(kToken) + "\r\n";
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"two lengths", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello" + smuggled,
         400},
        {"two lengths that differ",
         post + "Content-Length: 0\r\ncontent-length: 40\r\n\r\n" + smuggled, 400},
        {"a length and chunks",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
        {"a length over the limit, the body not sent", post + "Content-Length: 1025\r\n\r\n", 413},
        {"a length past any number", post + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
    };
    for (const auto& k : cases) {
        const int fd = held::connect_from("127.0.0.1", port_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, k.request.data(), k.request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(k.request.size()));
        const auto now = held::Clock::now();
        // Well within the request deadline: the refusal does not wait for a body.
        const held::Answer a = held::read_answer(fd, now, now + std::chrono::seconds(10));
        EXPECT_EQ(a.status, k.status) << k.what;
        EXPECT_TRUE(held::closed_by_server(fd, 10000)) << k.what << ": the connection stays open";
        ::close(fd);
    }
    EXPECT_FALSE(inbox_.busy()) << "no command was taken from a refused body";
}

TEST_F(Guarded, WrongTokensAreThrottledAndSummed) {
    HttpSettings s;
    s.token.emplace(kToken);
    s.auth.free_failures = 3;
    s.auth.summary_every = std::chrono::milliseconds(300);
    start(s);
    httplib::Client c("127.0.0.1", port_);
    ::testing::internal::CaptureStderr();
    std::vector<int> statuses;
    for (int i = 0; i < 40; ++i) {
        const auto r = c.Post("/api/control", {{"Authorization", "Bearer wrong-token-" + std::to_string(i)}},
                              R"({"code": 100})", "application/json");
        statuses.push_back(r ? r->status : 0);
    }
    // Locked out, the right token is not looked at either.
    const auto right = c.Post("/api/control", {{"Authorization", std::string("Bearer ") + kToken}},
                              R"({"code": 100})", "application/json");
    // Stopping writes the summaries still due.
    server_->stop();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(std::vector<int>(statuses.begin(), statuses.begin() + 4), (std::vector<int>{401, 401, 401, 401}));
    EXPECT_EQ(statuses.back(), 429);
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 429);
    EXPECT_NE(right->get_header_value("Retry-After"), "");
    EXPECT_FALSE(inbox_.busy());
    std::istringstream lines(err);
    int wrong = 0, summaries = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(": 401 wrong token") != std::string::npos) ++wrong;
        if (line.find("credentials from 127.0.0.1: ") != std::string::npos) {
            ++summaries;
            EXPECT_NE(line.find(" throttled (429)"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(wrong, 1) << err;
    EXPECT_GE(summaries, 1) << err;
    EXPECT_LE(summaries, 6) << err;
}

// A certificate for 127.0.0.1 and its key, made by the openssl program, and
// a bcrypt hash made by the system's crypt library.
class Tls : public Guarded {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(::testing::TempDir() + "glacio_tls_" + std::to_string(getpid()) + "/");
        const std::string cmd = "mkdir -p " + *dir_ + " && openssl req -x509 -newkey ec -pkeyopt "
                                "ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                                "subjectAltName=IP:127.0.0.1 -keyout " + *dir_ + "key.pem -out " +
                                *dir_ + "cert.pem 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    static void TearDownTestSuite() {
        std::system(("rm -rf " + *dir_).c_str());
        delete dir_;
    }

    static std::string bcrypt(const std::string& password) {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        EXPECT_NE(crypt_gensalt_rn("$2b$", 5, nullptr, 0, salt, sizeof salt), nullptr);
        struct crypt_data data {};
        const char* h = crypt_rn(password.c_str(), salt, &data, sizeof data);
        EXPECT_NE(h, nullptr);
        return h != nullptr ? h : "";
    }

    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(*dir_ + name) << text;
        return *dir_ + name;
    }

    static std::string* dir_;
};
std::string* Tls::dir_ = nullptr;

TEST_F(Tls, HttpsWithAPasswordAndNothingInTheClear) {
    const std::string config = write("web.yml", "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n"
                                                "basic_auth_users:\n  prom: " + bcrypt("right horse") + "\n");
    HttpSettings s;
    s.web = read_web_config(config);
    s.auth.free_failures = 100;
    start(s);

    httplib::SSLClient c("127.0.0.1", port_);
    c.set_ca_cert_path((*dir_ + "cert.pem").c_str());
    c.enable_server_certificate_verification(true);
    c.set_read_timeout(10, 0);
    const struct {
        const char* user;
        const char* password;
        int status;
    } cases[] = {
        {nullptr, nullptr, 401},
        {"prom", "wrong horse", 401},
        {"prom", "", 401},
        {"nobody", "right horse", 401},
        {"prom", "right horse", 200},
        {"prom", "right horse", 200},  // from the cache of checked passwords
        {"prom", "right horse ", 401},
    };
    for (const auto& k : cases) {
        if (k.user != nullptr) c.set_basic_auth(k.user, k.password);
        const auto r = c.Get("/metrics");
        ASSERT_TRUE(r) << k.user << ": " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, k.status) << (k.user ? k.user : "(none)") << " / " << (k.password ? k.password : "");
        if (k.status == 401) {
            EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Basic realm=\"glacio-host\"");
            EXPECT_EQ(r->body.find("glacio_"), std::string::npos) << "nothing of the site's data";
        } else {
            EXPECT_NE(r->body.find("glacio_unit_up"), std::string::npos);
        }
    }
    // Plain HTTP to the same port gets no answer at all.
    EXPECT_EQ(held::get_from("127.0.0.1", port_, "/metrics", 3000).status, 0);
}

// A reload is asked for with the run's token when it has one, else with a
// password as every other route is; whatever refuses it leaves the run as it is.
TEST_F(Tls, AReloadNeedsTheTokenOrElseAPassword) {
    const std::string config =
        write("reload.yml",
              "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n"
              "basic_auth_users:\n  prom: " +
                  bcrypt("right horse") + "\n");
    enum Credentials { None, WrongPassword, Password, Token };
    const char* const names[] = {"no credentials", "a wrong password", "the password", "the token"};
    const struct {
        bool token;
        Credentials sent;
        int status;
    } cases[] = {
        {false, None, 401},     {false, WrongPassword, 401}, {false, Token, 401},
        {false, Password, 200}, {true, None, 401},           {true, Password, 401},
        {true, Token, 200},
    };
    for (const auto& k : cases) {
        std::atomic<int> reloads{0};
        HttpSettings s;
        s.web = read_web_config(config);
        s.auth.free_failures = 100;
        if (k.token) s.token = kToken;
        s.reload = [&reloads] {
            ++reloads;
            return ReloadOutcome{true, false, "reloaded"};
        };
        start(s);
        httplib::SSLClient c("127.0.0.1", port_);
        c.set_ca_cert_path((*dir_ + "cert.pem").c_str());
        c.enable_server_certificate_verification(true);
        c.set_read_timeout(10, 0);
        if (k.sent == WrongPassword || k.sent == Password)
            c.set_basic_auth("prom", k.sent == Password ? "right horse" : "wrong horse");
        if (k.sent == Token) c.set_bearer_token_auth(kToken);
        const auto r = c.Post("/-/reload", "", "application/json");
        const std::string what =
            std::string(k.token ? "with" : "without") + " a token, " + names[k.sent];
        ASSERT_TRUE(r) << what << ": " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, k.status) << what;
        EXPECT_EQ(reloads, k.status == 200 ? 1 : 0) << what;
        server_->stop();
        server_.reset();
    }
}

TEST_F(Tls, MistakesOfTheFileAreNamedInOneLine) {
    const std::string hash = bcrypt("x");
    write("other.pem", "");
    std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=x "
                 "-keyout " + *dir_ + "other_key.pem -out " + *dir_ + "other.pem 2>/dev/null").c_str());
    const struct {
        std::string yaml;
        const char* says;
    } cases[] = {
        {"tls_server_config: [\n", "line 2: not YAML"},
        {"tls_server_config:\n  cert_file: cert.pem\n", "give both cert_file and key_file"},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: nope.pem\n", "key_file " },
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: other_key.pem\n", "do not load together"},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n  min_version: TLS13\n",
         "line 4: tls_server_config: min_version is not supported"},
        {"tls_server_config:\n  cert_file: cert.pem\n  certfile: key.pem\n", "line 3: tls_server_config: unknown key certfile"},
        {"basic_auth_users:\n  prom: secret\n", "line 2: basic_auth_users: prom: not a bcrypt hash"},
        {"basic_auth_users:\n  prom: " + hash + "\n  prom: " + hash + "\n", "line 3: basic_auth_users: prom given twice"},
        {"basic_auth_users:\n  prom: [" + hash + "]\n", "basic_auth_users: prom: must be a text"},
        {"basic_auth_users:\n  \"a:b\": " + hash + "\n", "hold no colon"},
        {"basic_auth_users:\n  prom: " + hash.substr(0, 29) + "!" + hash.substr(30) + "\n", "prom:"},
        {"http_server_config:\n  http2: false\n", "line 1: http_server_config is not served here"},
        {"tls_config:\n  cert_file: cert.pem\n", "line 1: unknown key tls_config"},
        {"- a\n- b\n", "the file: must be a mapping"},
    };
    for (const auto& k : cases) {
        const std::string path = write("bad.yml", k.yaml);
        try {
            read_web_config(path);
            ADD_FAILURE() << "taken: " << k.yaml;
        } catch (const WebConfigError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("--web-config " + path + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(k.says), std::string::npos) << k.yaml << " -> " << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
    // An empty file, or users alone, are taken: HTTP, with or without a password.
    EXPECT_FALSE(read_web_config(write("empty.yml", "")).tls());
    const WebConfig users = read_web_config(write("users.yml", "basic_auth_users:\n  prom: '" + hash + "'\n"));
    EXPECT_FALSE(users.tls());
    ASSERT_EQ(users.users.count("prom"), 1u);
    EXPECT_TRUE(password_matches("x", users.users.at("prom")));
    EXPECT_FALSE(password_matches("y", users.users.at("prom")));
}

}  // namespace
}  // namespace tool
