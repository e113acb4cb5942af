// The status page at a phone's width, in a real browser: a site whose names
// are as long as the configuration allows, every reading named, every alarm
// active, a line lost and a unit stale. Headless Chromium lays a window out
// no narrower than 500 px, so the page is put in a frame of 375 px in a
// page of the same server; a script there measures the frame's document
// once it is drawn.
#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/common/json_writer.h"
#include "host/http/metrics.h"
#include "host/http/status_page.h"
#include "host/options/shown_reading.h"
#include "tests/support/chromium.h"

#include <httplib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace e2e {
namespace {

using namespace tool;

// The page in a frame of `width` px; what the frame's document measured is
// written to #result as JSON, once every unit is drawn: its widths, each
// rendered element that reaches past the frame's edge, and how many values
// are drawn.
std::string frame_page(int width, std::size_t units) {
    return R"(<!DOCTYPE html><html><body style="margin:0">
<iframe id="f" src="/" style="width:)" +
           std::to_string(width) + R"(px;height:2400px;border:0"></iframe>
<pre id="result">pending</pre>
<script>
"use strict";
const f = document.getElementById("f");
function name(e) {
  return e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (e.className && e.className.baseVal === undefined ? "." + e.className : "") +
    " " + JSON.stringify((e.textContent || "").slice(0, 40));
}
function measure() {
  const d = f.contentDocument, w = d.documentElement.clientWidth, past = [];
  let values = 0;
  for (const e of d.body.querySelectorAll("*")) {
    const r = e.getBoundingClientRect();
    if (!e.checkVisibility() || (r.width === 0 && r.height === 0)) continue;
    if (e.matches("span.reading")) ++values;
    if (r.left < -0.5 || r.right > w + 0.5) past.push(`${name(e)} ${Math.round(r.left)}..${Math.round(r.right)}`);
  }
  return {clientWidth: w, scrollWidth: d.documentElement.scrollWidth, values, past: past.slice(0, 12), pastCount: past.length,
          error: d.getElementById("error").textContent};
}
let tries = 0;
function poll() {
  const d = f.contentDocument;
  if (d && d.querySelectorAll("section.unit").length === )" +
           std::to_string(units) + R"() {
    document.getElementById("result").textContent = JSON.stringify(measure());
  } else if (++tries < 200) {
    setTimeout(poll, 50);
  } else {
    document.getElementById("result").textContent = JSON.stringify({timeout: true});
  }
}
f.addEventListener("load", poll);
</script></body></html>)";
}

// A record with every float `value`, every alarm active.
std::array<unsigned char, glacio::kRecordSize> alarmed_record(float value) {
    std::array<unsigned char, glacio::kRecordSize> r{};
    for (const glacio::RecordField& f : glacio::kRecordLayout)
        if (f.kind == glacio::FieldKind::Float)
            for (std::size_t i = 0; i < f.count; ++i)
                glacio::store_float(r.data() + f.offset + 4 * i, value);
    for (const glacio::AlarmRow& row : glacio::kAlarmTable) r[row.offset] |= row.value;
    return r;
}

// Every float reading named at length, a long unit on some.
FieldLabels long_fields() {
    FieldLabels fields;
    for (std::size_t i = 0; i < kReadingCount; ++i)
        fields[reading_name(i)] = {
            "return air temperature at the north wall, sensor " + std::to_string(i + 1),
            i % 2 ? "m³/h" : "°C", 1};
    return fields;
}

// The page and its two APIs from a sink, and the frame page
// (/frame?width=N), on 127.0.0.1.
class PageServer {
public:
    PageServer(MetricsSink& sink, std::size_t units) {
        server_.Get("/", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(kStatusPage, "text/html; charset=utf-8");
        });
        server_.Get("/api/status", [&sink](const httplib::Request&, httplib::Response& r) {
            r.set_content(json_text(status_json(*sink.snapshot())), "application/json");
        });
        server_.Get("/api/history", [&sink](const httplib::Request&, httplib::Response& r) {
            r.set_content(history_text(*sink.snapshot(), sink.history()), "application/json");
        });
        server_.Get("/frame", [units](const httplib::Request& q, httplib::Response& r) {
            r.set_content(frame_page(std::atoi(q.get_param_value("width").c_str()), units),
                          "text/html; charset=utf-8");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~PageServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

Json::Value parsed(const std::string& text) {
    Json::Value v;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors))
        ADD_FAILURE() << errors << "\n" << text;
    return v;
}

// The text of #result in a dumped DOM.
std::string result_of(const std::string& dom) {
    const std::string open = R"(<pre id="result">)";
    const std::size_t at = dom.find(open);
    if (at == std::string::npos) return {};
    const std::size_t from = at + open.size();
    std::string text = dom.substr(from, dom.find("</pre>", from) - from);
    for (const auto& [entity, c] : {std::pair<const char*, const char*>{"&quot;", "\""},
                                    {"&lt;", "<"},
                                    {"&gt;", ">"},
                                    {"&amp;", "&"}})
        for (std::size_t p = text.find(entity); p != std::string::npos;
             p = text.find(entity, p + 1))
            text.replace(p, std::strlen(entity), c);
    return text;
}

TEST(StatusPage, HoldsAtAPhonesWidthAndADesktops) {
    if (const std::string why = no_chromium(); !why.empty()) GTEST_SKIP() << why;
    // Names as long as they may be; the ports' host names are only text
    // here, nothing connects to them.
    const std::string hall = "tcp://controller-hall-3.example:4001";
    const std::string roof = "rfc2217://serial-server-roof-north.example:4002";
    const std::string store = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";
    UnitInfo units[] = {{1, "hall3-north-wall-cabinet-unit-01", hall},
                        {2, "hall3-south-wall-cabinet-unit-02", hall},
                        {254, "roof-north-condenser-fan-unit-03", roof},
                        {17, "store", store}};
    std::vector<WatchedUnit> watched;
    for (const UnitInfo& u : units) watched.push_back({&u, 19200});
    MetricsSink sink(
        RunInfo("1.2.3", "/usr/lib/x86_64-linux-gnu/glacio/vqz_glacio8000.so", "1.2.3",
                "north plant, hall 3 and the roof", "controller-hall-3", long_fields()),
        watched);
    for (const UnitInfo& u : units) {
        RoundEvent r;
        r.number = 1;
        r.outcome = RoundEvent::Published;
        r.record = alarmed_record(-1234.5f);
        sink.round(Stamp::now(&u), r);
    }
    sink.unit(Stamp::now(&units[1]), UnitEvent{UnitEvent::Stale, 2, 3});
    sink.line(Stamp::now(),
              LineEvent{LineEvent::Lost, roof,
                        "connection closed by the server after 3 attempts to reconnect"});
    sink.round_end();

    const PageServer server(sink, std::size(units));
    for (const int width : {375, 1280}) {
        SCOPED_TRACE("a frame of " + std::to_string(width) + " px");
        const Output o = chromium_on("http://127.0.0.1:" + std::to_string(server.port()) +
                                         "/frame?width=" + std::to_string(width),
                                     {"--dump-dom"});
        ASSERT_EQ(o.status, 0) << o.err;
        const Json::Value m = parsed(result_of(o.out));
        ASSERT_FALSE(m["timeout"].asBool()) << "the page never drew its units";
        EXPECT_EQ(m["error"].asString(), "") << "the page reports no error";
        EXPECT_EQ(m["clientWidth"].asInt(), width);
        EXPECT_LE(m["scrollWidth"].asInt(), m["clientWidth"].asInt()) << "no scrolling sideways";
        EXPECT_EQ(m["pastCount"].asInt(), 0) << "drawn past the frame's edge:\n"
                                             << m["past"].toStyledString();
        // Each unit's float readings, in its part and in the overview (all
        // are named); its status bytes folded away.
        EXPECT_EQ(m["values"].asUInt(), 2 * std::size(units) * kReadingCount);
    }
}

}  // namespace
}  // namespace e2e
