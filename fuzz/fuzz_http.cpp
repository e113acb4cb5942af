// glacio-fuzz-http: what run --listen does with a POST /api/control before
// the unit's inbox: the bearer token's comparison (same_secret) and the
// body's reading against the run's units (parse_control_body). The server
// object keeps its request handling private, so the two are driven here
// directly, without sockets.
//
// Input: one byte choosing the run's units (one unit; three on one line, one
// of them named; the same address on two lines), then the token a client
// sends up to the first NUL, then the body.
//
// What must hold:
//  - the token compares equal exactly when it is the run's token, byte for
//    byte;
//  - a body is taken exactly when the harness's own reading takes it: a JSON
//    object (no NUL byte in it) with only "unit", "code" and "value"; a code that sends a
//    command; "value" for the set-point code only, a whole number within
//    the set-point's range; "unit" left out with one unit, else an address
//    (units without a name) or a name or label naming exactly one unit; a
//    body taken names that unit and carries that code and value;
//  - a refusal is 413 beyond the size bound, 404 for a well-formed body
//    naming no unit, 400 for anything else, its body a JSON object with one
//    "error" text and its log text one printable line;
//  - the run's token appears in no answer and no log text unless the
//    client's body carried it.
#include "glacio8000/protocol.h"
#include "host/http/server.h"

#include <json/reader.h>
#include <json/value.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using tool::ControlTarget;
using tool::UnitInfo;

const std::string kToken = "Zq7-run-token";

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-http: %s\n", what);
    std::abort();
}

UnitInfo unit(std::uint8_t address, const char* name, const char* port) {
    UnitInfo u;
    u.address = address;
    u.name = name;
    u.port = port;
    return u;
}

// The three runs, each unit with its own inbox.
struct Run {
    std::vector<UnitInfo> units;
    std::vector<tool::ControlInbox> inboxes;
    std::vector<ControlTarget> targets;

    explicit Run(std::vector<UnitInfo> u) : units(std::move(u)), inboxes(units.size()) {
        for (std::size_t i = 0; i < units.size(); ++i) targets.push_back({&units[i], &inboxes[i]});
    }
};

Run& run(unsigned which) {
    static Run one({unit(1, "", "/dev/ttyA")});
    static Run three({unit(1, "", "/dev/ttyA"), unit(2, "pump", "/dev/ttyA"), unit(0x1A, "", "/dev/ttyA")});
    static Run twins({unit(5, "", "/dev/ttyA"), unit(5, "", "/dev/ttyB")});
    return which == 0 ? one : which == 1 ? three : twins;
}

bool strict_parse(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

bool is_whole(const Json::Value& v) { return v.type() == Json::intValue || v.type() == Json::uintValue; }

// How a unit without a name is named: its address in decimal.
std::string address_label(int address) { return std::to_string(address); }

// The harness's own reading: the status a body earns (200 when taken) and,
// when taken, the unit, code and value it names.
struct Expected {
    int status = 400;
    const ControlTarget* target = nullptr;
    int code = 0;
    bool setpoint = false;
    long value = 0;
};

Expected expect(const std::string& body, const std::vector<ControlTarget>& targets) {
    Expected e;
    if (body.size() > tool::kMaxBody) {
        e.status = 413;
        return e;
    }
    // JsonCpp's reader takes a NUL byte for the end of its text, so a body
    // with one is refused here as JSON refuses it: none outside a string,
    // none unescaped inside one.
    Json::Value v;
    if (body.find('\0') != std::string::npos || !strict_parse(body, v) || !v.isObject()) return e;
    for (const std::string& name : v.getMemberNames())
        if (name != "unit" && name != "code" && name != "value") return e;
    const glacio::ControlCode* code = nullptr;
    if (v.isMember("code") && is_whole(v["code"]) && v["code"].isInt())
        for (const glacio::ControlCode& c : glacio::kControlCodes)
            if (c.code == v["code"].asInt() && c.action == glacio::ControlAction::Send) code = &c;
    if (code == nullptr) return e;
    e.code = code->code;
    e.setpoint = code->setpoint;
    if (code->setpoint) {
        if (!v.isMember("value") || !is_whole(v["value"]) || !v["value"].isInt64()) return e;
        const auto n = v["value"].asInt64();
        if (n < -glacio::kSetpointMax || n > glacio::kSetpointMax) return e;
        e.value = static_cast<long>(n);
    } else if (v.isMember("value")) {
        return e;
    }
    if (!v.isMember("unit")) {
        if (targets.size() != 1) return e;
        e.status = 200;
        e.target = &targets.front();
        return e;
    }
    const Json::Value& u = v["unit"];
    const bool by_address = is_whole(u) && u.isInt64() && u.asInt64() >= 1 && u.asInt64() <= 254;
    if (!by_address && !u.isString()) return e;
    int hits = 0;
    for (const ControlTarget& t : targets) {
        const bool hit = by_address ? t.unit->name.empty() && t.unit->address == u.asInt64()
                                    : u.asString() == (t.unit->name.empty()
                                                           ? address_label(t.unit->address)
                                                           : t.unit->name);
        if (hit) {
            e.target = &t;
            ++hits;
        }
    }
    if (hits == 0) {
        e.status = 404;
        e.target = nullptr;
    } else {
        e.status = hits == 1 ? 200 : 400;
        if (hits != 1) e.target = nullptr;
    }
    return e;
}

bool one_printable_line(const std::string& s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Run& r = run(data[0] % 3);
    const std::size_t nul = input.find('\0');
    const std::string token = input.substr(0, nul);
    const std::string body = nul == std::string::npos ? std::string() : input.substr(nul + 1);

    require(tool::same_secret(token, kToken) == (token == kToken), "the token comparison is wrong");
    require(tool::same_secret(kToken, token) == (token == kToken), "the token comparison is not symmetric");

    const tool::ParsedControl p = tool::parse_control_body(body, r.targets);
    const Expected e = expect(body, r.targets);
    if (p.refusal) {
        const tool::ControlAnswer& a = *p.refusal;
        require(a.status == e.status, "a body earned another status than the harness's reading");
        Json::Value answer;
        require(strict_parse(a.body, answer) && answer.isObject() && answer.size() == 1 &&
                    answer["error"].isString(),
                "a refusal's body is not {\"error\": TEXT}");
        require(one_printable_line(a.log), "a refusal's log text is not one printable line");
        if (body.find(kToken) == std::string::npos)
            require(a.body.find(kToken) == std::string::npos && a.log.find(kToken) == std::string::npos,
                    "the run's token appears in a refusal");
    } else {
        require(e.status == 200, "a body the harness refuses was taken");
        require(p.target == e.target, "a body taken names another unit");
        require(p.request.code == e.code && p.request.value == e.value,
                "a body taken carries another code or value");
        const std::string text =
            std::to_string(e.code) + (e.setpoint ? ":" + std::to_string(e.value) : "");
        require(p.request.text == text, "a body taken has another command text");
    }
    return 0;
}
