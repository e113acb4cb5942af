#include "glacio8000/protocol.h"
#include "host/common/text.h"
#include "host/http/answers.h"
#include "host/http/server.h"
#include "host/input/json_input.h"

namespace tool {

namespace {

// A control body is one flat object; a little nesting still earns the
// member's own refusal ("unit: must be an address or a name").
constexpr int kBodyDepth = 4;

// The body's code and set-point into `r`; the refusal when they are not a
// command to send.
std::optional<ControlAnswer> read_command(const input::JsonMember& v, ControlRequest& r) {
    const glacio::ControlCode* c = nullptr;
    if (const auto code = v["code"].integer(0, 1000))
        c = glacio::find_control_code(static_cast<int>(*code));
    if (c == nullptr || c->action != glacio::ControlAction::Send)
        return refuse(400, "code: must be a code that sends a command (100, 102, 106)");
    r.code = c->code;
    r.text = std::to_string(c->code);
    if (c->setpoint) {
        const auto value = v["value"].integer(-glacio::kSetpointMax, glacio::kSetpointMax);
        if (!value)
            return refuse(400, "value: the set-point must be a whole number from -" +
                                   std::to_string(glacio::kSetpointMax) + " to " +
                                   std::to_string(glacio::kSetpointMax));
        r.value = static_cast<std::int16_t>(*value);
        r.text += ":" + std::to_string(*value);
    } else if (v["value"].given()) {
        return refuse(400, "value: code " + std::to_string(c->code) + " takes no value");
    }
    return std::nullopt;
}

// The unit the body names (or the one polled, when it names none) into
// `target`; the refusal when there is no such unit or more than one.
std::optional<ControlAnswer> find_target(const input::JsonMember& v,
                                         const std::vector<ControlTarget>& targets,
                                         const ControlTarget*& target) {
    const input::JsonMember unit = v["unit"];
    if (unit.value().isNull()) {
        if (unit.given()) return refuse(400, "unit: must be an address or a name");
        if (targets.size() != 1)
            return refuse(400, "unit: several units are polled; name one (address or name)");
        target = &targets.front();
        return std::nullopt;
    }
    const std::optional<long long> address = unit.integer(1, 254);
    const std::optional<std::string> name = unit.string();
    const bool by_address = address.has_value();
    if (!by_address && !name) return refuse(400, "unit: must be an address or a name");
    const std::string which = by_address ? std::to_string(*address) : *name;
    std::size_t matches = 0;
    for (const ControlTarget& t : targets) {
        const bool hit = by_address ? t.unit->name.empty() && t.unit->address == *address
                                    : t.unit->label() == which;
        if (hit) {
            target = &t;
            ++matches;
        }
    }
    if (matches == 0) return refuse(404, "unit: no unit " + shown(which, kShownUserText));
    if (matches > 1)
        return refuse(400, "unit: " + shown(which, kShownUserText) +
                               " is on more than one line; name the units in the configuration");
    return std::nullopt;
}

}  // namespace

ParsedControl parse_control_body(const std::string& body,
                                 const std::vector<ControlTarget>& targets) {
    ParsedControl p;
    const auto fail = [&p](int status, const std::string& message) {
        p.refusal = refuse(status, message);
        return p;
    };
    if (body.size() > kMaxBody)
        return fail(413, "body larger than " + std::to_string(kMaxBody) + " bytes");
    if (body.empty())
        return fail(400, "body: empty; send {\"unit\": ..., \"code\": 106, \"value\": 25}");
    Json::Value parsed;
    try {
        parsed = input::parse_json(body, kBodyDepth);
    } catch (const input::JsonSyntaxError& e) {
        return fail(400, "body: not JSON: " + shown(e.what(), kShownUserText));
    }
    const input::JsonMember v(parsed, "body");
    if (!parsed.isObject()) return fail(400, "body: must be a JSON object");
    for (const std::string& name : parsed.getMemberNames())
        if (name != "unit" && name != "code" && name != "value")
            return fail(400, "body: unknown member \"" + shown(name, kShownUserText) + "\"");

    p.refusal = read_command(v, p.request);
    if (!p.refusal) p.refusal = find_target(v, targets, p.target);
    return p;
}

}  // namespace tool
