#include "host/replay/trace.h"

#include "host/common/hex.h"
#include "host/common/json_writer.h"

namespace tool {

void Trace::emit_plugin_lines(bool all) {
    for (const std::string& text : plugin_.take_lines(all))
        out_(JsonObject().text("stdout", text).str());
}

void Trace::emit(const std::string& line) {
    emit_plugin_lines(false);
    out_(line);
}

void Trace::emit_plugin_output() { emit_plugin_lines(true); }

namespace {

std::string hex_byte(long long v) {
    const auto b = static_cast<unsigned char>(v);
    return to_hex(&b, 1);
}

long long int_arg(const standin::HostCall& c, std::size_t i) {
    return i < c.ints.size() ? c.ints[i] : 0;
}
const std::string& text_arg(const standin::HostCall& c, std::size_t i) {
    static const std::string empty;
    return i < c.texts.size() ? c.texts[i] : empty;
}

}  // namespace

// The arguments' layout is in host/standin/recorder.h.
std::string call_line(const standin::HostCall& c) {
    JsonObject o;
    o.text("call", c.name);
    if (c.name == "write_pmbus_cmd") {
        o.text("class", hex_byte(int_arg(c, 0)))
            .text("code", hex_byte(int_arg(c, 1)))
            .text("data", to_hex(c.bytes));
    } else if (c.name == "SendSP") {
        o.integer("type", int_arg(c, 0))
            .integer("size", int_arg(c, 1))
            .boolean("flag", c.flag)
            .text("record", to_hex(c.bytes));
    } else if (c.name == "SaveDeviceHistory") {
        o.integer("size", int_arg(c, 0)).text("record", to_hex(c.bytes));
    } else if (c.name == "CheckAOReport") {
        o.text("key", text_arg(c, 0)).real("value", static_cast<float>(c.value));
    } else if (c.name == "CheckThreshold") {
        o.text("key", text_arg(c, 0))
            .text("text", text_arg(c, 1))
            .real("value", static_cast<float>(c.value))
            .integer("arg", int_arg(c, 0));
    } else if (c.name == "DoBatchCheckThreshold") {
        o.integer("rules", int_arg(c, 0));
    } else if (c.name == "CheckThresholdBool") {
        o.integer("level", int_arg(c, 0))
            .text("key", text_arg(c, 0))
            .text("id", text_arg(c, 1))
            .text("name", text_arg(c, 2))
            .text("desc", text_arg(c, 3))
            .boolean("active", c.flag)
            .integer("seq", int_arg(c, 1));
    }
    return o.str();
}

HostScope::HostScope(bool strict, Trace& trace) {
    standin::Host& host = standin::Host::instance();
    host.clear();
    host.strict = strict;
    host.observer = [&trace](const standin::HostCall& c) { trace.emit(call_line(c)); };
}

HostScope::~HostScope() { standin::Host::instance().clear(); }

}  // namespace tool
