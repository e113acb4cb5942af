// The HTTP server in this process, on a free loopback port: its routes,
// its limits and every answer of POST /api/control. A thread stands in for
// the poll loop where a command must be carried out.
#include "host/http/server.h"

#include "host/common/access.h"
#include "tests/support/as_nobody.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

namespace tool {
namespace {

const char kToken[] = "s3cret-Token_0123456789";

class ServerTest : public ::testing::Test {
protected:
    void start(bool with_token, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
        HttpSettings s;
        s.listen = {"127.0.0.1", 0};
        if (with_token) s.token = kToken;
        s.targets = {{&a_, &inbox_a_}, {&b_, &inbox_b_}};
        s.control_wait = wait;
        server_ = std::make_unique<StatusServer>(sink_, s);
        port_ = server_->start();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(10, 0);
    }
    ~ServerTest() override {
        if (server_) server_->stop();
    }

    httplib::Result post(const std::string& body, const std::string& token = kToken) {
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        return client_->Post("/api/control", h, body, "application/json");
    }

    // Carries out the first command the unit's inbox gets, as the poll loop
    // does after a round.
    std::thread answer(ControlInbox& inbox, std::int32_t status) {
        return std::thread([&inbox, status, this] {
            std::optional<ControlRequest> req;
            if (!test_support::poll_until([&] { return done_ || (req = inbox.take()); },
                                          std::chrono::seconds(5), std::chrono::milliseconds(10)) ||
                !req)
                return;
            taken_ = *req;
            ControlEvent e;
            e.request = &taken_;
            e.sent = e.answered = e.have_status = true;
            e.status = status;
            inbox.done(e);
        });
    }

    UnitInfo a_{1, "", "/dev/ttyA"}, b_{2, "roof", "/dev/ttyA"};
    MetricsSink sink_{{"1.2.3", "/p.so", ""}, {{&a_, 19200}, {&b_, 19200}}};
    ControlInbox inbox_a_, inbox_b_;
    std::unique_ptr<StatusServer> server_;
    std::unique_ptr<httplib::Client> client_;
    int port_ = 0;
    ControlRequest taken_;
    std::atomic<bool> done_{false};
};

TEST_F(ServerTest, FixedRoutes) {
    start(false);
    const struct {
        const char* path;
        int status;
        const char* type;
        const char* holds;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<title>glacio-host run</title>"},
        {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "glacio_unit_up{unit=\"roof\"} 0"},
        {"/api/status", 200, "application/json", "\"unit\":\"roof\""},
        {"/api/history", 200, "application/json", "\"series\":[\"analog_42[0]\""},
        {"/index.html", 404, "application/json", "no such page"},
        {"/metrics/../etc/passwd", 404, "application/json", "no such page"},
    };
    for (const auto& c : cases) {
        const auto r = client_->Get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
        EXPECT_NE(r->body.find(c.holds), std::string::npos) << c.path << ": " << r->body;
    }
    const auto om = client_->Get("/metrics", {{"Accept", "application/openmetrics-text;version=1.0.0"}});
    ASSERT_TRUE(om);
    EXPECT_EQ(om->get_header_value("Content-Type"),
              "application/openmetrics-text; version=1.0.0; charset=utf-8");
    EXPECT_EQ(om->body.substr(om->body.size() - 6), "# EOF\n");
    // The page is its file byte for byte; it loads nothing from elsewhere,
    // and the browser is told so.
    const auto page = client_->Get("/");
    ASSERT_TRUE(page);
    std::ifstream file(GLACIO_STATUS_PAGE, std::ios::binary);
    const std::string html{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(html.empty()) << GLACIO_STATUS_PAGE;
    EXPECT_EQ(page->body, html);
    EXPECT_EQ(page->body.find("http://"), page->body.find("http://www.w3.org/2000/svg"));
    EXPECT_EQ(page->body.find("https://"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
}

TEST_F(ServerTest, OversizeRequestsAreRefused) {
    start(false);
    httplib::Headers many;
    for (std::size_t i = 0; i <= kMaxHeaders; ++i) many.emplace("X-H" + std::to_string(i), "v");
    const struct {
        std::string path;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"/metrics", many, 431},
        {"/metrics", {{"X-Big", std::string(9000, 'a')}}, 400},
        {"/metrics?" + std::string(9000, 'a'), {}, 414},
    };
    for (const auto& c : cases) {
        const auto r = client_->Get(c.path, c.headers);
        ASSERT_TRUE(r) << c.status;
        EXPECT_EQ(r->status, c.status);
    }
    const auto r = client_->Get("/metrics");
    ASSERT_TRUE(r) << "served after them";
    EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ControlIsOffWithoutAToken) {
    start(false);
    const auto r = post(R"({"unit": 1, "code": 100})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_FALSE(inbox_a_.busy()) << "nothing reached the unit";
}

TEST_F(ServerTest, ControlNeedsTheRightToken) {
    start(true);
    const struct {
        const char* authorization;
        int status;
    } cases[] = {
        {"", 401},
        {"Bearer", 401},
        {"Bearer ", 401},
        {"Basic czNjcmV0", 401},
        {"Bearer s3cret-Token_012345678", 401},    // one short
        {"Bearer s3cret-Token_01234567890", 401},  // one long
        {"Bearer S3cret-Token_0123456789", 401},
        {"Bearer  s3cret-Token_0123456789", 401},
        {"Token s3cret-Token_0123456789", 401},
    };
    for (const auto& c : cases) {
        httplib::Headers h;
        if (*c.authorization != '\0') h.emplace("Authorization", c.authorization);
        const auto r = client_->Post("/api/control", h, R"({"unit": 1, "code": 100})", "application/json");
        ASSERT_TRUE(r) << c.authorization;
        EXPECT_EQ(r->status, c.status) << "'" << c.authorization << "'";
        EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
    }
    EXPECT_FALSE(inbox_a_.busy());
}

TEST_F(ServerTest, MalformedBodiesAreRefused) {
    start(true);
    const struct {
        std::string body;
        int status;
        const char* says;
    } cases[] = {
        {"", 400, "body: empty"},
        {"{", 400, "body: not JSON"},
        {"[1]", 400, "must be a JSON object"},
        {"\"106\"", 400, "body:"},
        {"106", 400, "body:"},
        {R"({"unit": 1, "code": 106, "value": 25} x)", 400, "not JSON"},
        {R"({"unit": 1, "code": 106, "code": 106, "value": 25})", 400, "not JSON"},
        {R"({"unit": 1, "code": 106, "value": 25, "extra": 1})", 400, "unknown member"},
        {R"({"unit": 1})", 400, "code:"},
        {R"({"unit": 1, "code": "106", "value": 25})", 400, "code:"},
        {R"({"unit": 1, "code": 101})", 400, "code:"},
        {R"({"unit": 1, "code": 105})", 400, "code:"},
        {R"({"unit": 1, "code": 106.0, "value": 25})", 400, "code:"},
        {R"({"unit": 1, "code": 1e400})", 400, ""},
        {R"({"unit": 1, "code": 106})", 400, "value:"},
        {R"({"unit": 1, "code": 106, "value": 25.5})", 400, "value:"},
        {R"({"unit": 1, "code": 106, "value": 3277})", 400, "value:"},
        {R"({"unit": 1, "code": 106, "value": -3277})", 400, "value:"},
        {R"({"unit": 1, "code": 106, "value": null})", 400, "value:"},
        {R"({"unit": 1, "code": 100, "value": 1})", 400, "takes no value"},
        {R"({"code": 100})", 400, "several units"},
        {R"({"unit": null, "code": 100})", 400, "unit:"},
        {R"({"unit": [1], "code": 100})", 400, "unit:"},
        {R"({"unit": 0, "code": 100})", 400, "unit:"},
        {R"({"unit": 3, "code": 100})", 404, "no unit 3"},
        {R"({"unit": "hall", "code": 100})", 404, "no unit hall"},
        {R"({"unit": 2, "code": 100})", 404, "no unit 2"},  // unit 2 is named: by its name
        {R"({"unit": "", "code": 100})", 404, "no unit"},   // not unit 1, which has no name
        {R"({"unit": 1, "code": 100, "x": {"a": [[[[1]]]]}})", 400, "not JSON"},
        {std::string(kMaxBody + 1, ' '), 413, ""},
    };
    for (const auto& c : cases) {
        const auto r = post(c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.body << " -> " << r->body;
        EXPECT_NE(r->body.find(c.says), std::string::npos) << c.body << " -> " << r->body;
    }
    EXPECT_FALSE(inbox_a_.busy());
    EXPECT_FALSE(inbox_b_.busy());
}

TEST_F(ServerTest, CommandCarriedOutAnswersItsStatus) {
    start(true);
    std::thread loop = answer(inbox_b_, 1);
    const auto r = post(R"({"unit": "roof", "code": 106, "value": -25})");
    loop.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(taken_.code, 106);
    EXPECT_EQ(taken_.value, -25);
    EXPECT_EQ(taken_.text, "106:-25");
    EXPECT_NE(r->body.find("\"status\":1"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("\"status_text\":\"ok\""), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("\"unit\":\"roof\""), std::string::npos) << r->body;
}

TEST_F(ServerTest, OneCommandAtATimePerUnitAndATimeLimit) {
    start(true, std::chrono::milliseconds(400));
    // Nobody takes the command: the sender gives up, the command stays
    // pending, and a second one for the same unit is refused.
    const auto first = post(R"({"unit": 1, "code": 102})");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 504) << first->body;
    EXPECT_TRUE(inbox_a_.busy());
    const auto second = post(R"({"unit": 1, "code": 100})");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409) << second->body;
    // Another unit is not held up by it.
    std::thread loop = answer(inbox_b_, 3);
    const auto other = post(R"({"unit": "roof", "code": 100})");
    loop.join();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200) << other->body;
    EXPECT_NE(other->body.find("\"status_text\":\"failed\""), std::string::npos) << other->body;
}

// A command still waiting when the server stops is answered at once, not
// after its time limit (which would give 504).
TEST_F(ServerTest, StoppingAnswersAWaitingCommand) {
    start(true, std::chrono::milliseconds(60000));
    int status = 0;
    std::string body;
    std::thread sender([this, &status, &body] {
        const auto r = post(R"({"unit": 1, "code": 100})");
        if (r) status = r->status, body = r->body;
    });
    test_support::wait_until([&] { return inbox_a_.busy(); }, std::chrono::seconds(5),
                             "the command in the unit's inbox");
    server_->stop();
    sender.join();
    EXPECT_EQ(status, 503) << body;
}

TEST_F(ServerTest, AnUnansweredCommandIsABadGateway) {
    start(true);
    std::thread loop([this] {
        std::optional<ControlRequest> req;
        if (!test_support::poll_until([&] { return (req = inbox_a_.take()).has_value(); },
                                      std::chrono::seconds(5), std::chrono::milliseconds(10)))
            return;
        taken_ = *req;
        ControlEvent e;
        e.request = &taken_;
        e.sent = true;
        e.why = "timeout";
        e.have_status = true;
        e.status = -1;
        inbox_a_.done(e);
    });
    const auto r = post(R"({"unit": 1, "code": 100})");
    loop.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_NE(r->body.find("\"answered\":false"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("\"status_text\":\"pending\""), std::string::npos) << r->body;
}

TEST(ListenAddress, Forms) {
    const struct {
        const char* text;
        const char* host;
        int port;
    } good[] = {
        {"10071", "127.0.0.1", 10071},       {"0", "127.0.0.1", 0},
        {"0.0.0.0:10071", "0.0.0.0", 10071}, {"localhost:65535", "localhost", 65535},
        {"[::1]:10071", "::1", 10071},
    };
    for (const auto& c : good) {
        const ListenAddress a = parse_listen(c.text);
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
    for (const char* bad : {"", ":", ":10071", "65536", "99999999", "-1", "10071x", "host:",
                            "::1:10071", "[::1]10071", "[]:80", "a b:80", "10.0.0.1:+80"}) {
        EXPECT_THROW(parse_listen(bad), HttpError) << "'" << bad << "'";
    }
}

class TokenFile : public ::testing::Test {
protected:
    std::string write(const std::string& content, mode_t mode) {
        std::ofstream(path_, std::ios::binary) << content;
        chmod(path_.c_str(), mode);
        return path_;
    }
    ~TokenFile() override { std::remove(path_.c_str()); }
    const std::string path_ = ::testing::TempDir() + "glacio_token_" + std::to_string(getpid());
};

const char kSecret[] = "abc123abc123abc1";  // the shortest taken

TEST_F(TokenFile, ReadOnceLineEndingDropped) {
    EXPECT_EQ(read_token_file(write(std::string(kSecret) + "\n", 0600)), kSecret);
    EXPECT_EQ(read_token_file(write(std::string(kSecret) + "\r\n", 0400)), kSecret);
    EXPECT_EQ(read_token_file(write(kSecret, 0600)), kSecret);
}

TEST_F(TokenFile, Refused) {
    const struct {
        std::string content;
        mode_t mode;
        const char* says;
    } cases[] = {
        {std::string(kSecret) + "\n", 0644, "group or others"},
        {std::string(kSecret) + "\n", 0640, "group or others"},
        {std::string(kSecret) + "\n", 0602, "group or others"},
        {"", 0600, "empty"},
        {"\n", 0600, "empty"},
        {"abc 123abc123abc123\n", 0600, "printable ASCII"},
        {"abc123abc\n123abc123\n", 0600, "printable ASCII"},
        {"abc123abc123abc123\t\n", 0600, "printable ASCII"},
        {"abc\n", 0600, "at least 16 bytes, it has 3"},
        {std::string(kSecret).substr(1) + "\n", 0600, "at least 16 bytes, it has 15"},
        {std::string(kMaxTokenFile + 1, 'x'), 0600, "larger than"},
    };
    for (const auto& c : cases) {
        try {
            read_token_file(write(c.content, c.mode));
            ADD_FAILURE() << "taken: '" << c.content.substr(0, 20) << "' mode " << std::oct << c.mode;
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos) << "the token is never shown";
        }
    }
    EXPECT_THROW(read_token_file(path_ + ".missing"), HttpError);
    // Someone else's file, even one only they can read, is not this run's.
    if (geteuid() == 0) {
        write(kSecret, 0600);
        ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
        try {
            read_token_file(path_);
            ADD_FAILURE() << "a file of uid 65534 taken";
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find("belongs to nobody, neither the user this run "
                                                 "runs as (root) nor root: chown root"),
                      std::string::npos)
                << e.what();
        }
        // Root's file, which the service's user cannot even open: who must own it.
        write(kSecret, 0600);
        ASSERT_EQ(chown(path_.c_str(), 0, 0), 0);
        const std::string said = test_support::as_nobody([&] {
            try {
                read_token_file(path_);
                return std::string("read");
            } catch (const HttpError& e) {
                return std::string(e.what());
            }
        });
        EXPECT_NE(
            said.find(": Permission denied: it is root:root -rw------- and this run is user nobody "
                      "(uid 65534) in group " +
                      tool::group_name(65534) +
                      "; it must belong to nobody and be mode 600: chown nobody " + path_),
            std::string::npos)
            << said;
    }
    const std::string fifo = path_ + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(read_token_file(fifo), HttpError) << "refused, not waited on";
    std::remove(fifo.c_str());
}

TEST(SameSecret, ComparesWholeTexts) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    EXPECT_FALSE(same_secret("abc", "ab"));
    EXPECT_FALSE(same_secret("ab", "abc"));
    EXPECT_FALSE(same_secret("", "a"));
    EXPECT_FALSE(same_secret(std::string("a\0b", 3), "a"));
}

// What a refusal quotes of the body is one line of well-formed UTF-8, cut
// short when long, so the log line stays one line and the answer stays JSON.
TEST(ControlBody, RefusalsQuoteTheBodyOnOneLineOfWellFormedText) {
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {"{\"a\\u000a\\u001b[2J\": 1}", "body: unknown member \"a  [2J\""},
        {"{\"\xC0\x80\xED\xA0\x80\": 1}",
         "body: unknown member \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {R"({"unit": "h\u00e4ll", "code": 100})", "unit: no unit h\xC3\xA4ll"},
        {R"({"unit": ")" + std::string(70, 'x') + R"(", "code": 100})",
         "unit: no unit " + std::string(64, 'x') + "..."},
        // The reader's own words are cut short too.
        {"{\"unit\": 1,\n \"code\": }",
         "body: not JSON: line 2, column 10: Syntax error: value, object or array expected..."},
        {R"({"unit": 1, "code": 100, "x": {"a": [[[[1]]]]}})",
         "body: not JSON: line 1, column 39: nested deeper than 4 levels"},
    };
    for (const auto& c : cases) {
        const ParsedControl p = parse_control_body(c.body, {});
        ASSERT_TRUE(p.refusal) << c.body;
        EXPECT_EQ(p.refusal->log, c.message) << c.body;
        Json::Value answer;
        std::string errors;
        const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        EXPECT_TRUE(reader->parse(p.refusal->body.data(), p.refusal->body.data() + p.refusal->body.size(),
                                  &answer, &errors))
            << p.refusal->body;
        EXPECT_EQ(answer["error"].asString(), c.message);
    }
}

}  // namespace
}  // namespace tool
