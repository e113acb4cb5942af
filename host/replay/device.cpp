#include "host/replay/device.h"

#include "host/common/hex.h"
#include "host/common/std_streams.h"
#include "host/standin/recorder.h"

#include <cstdint>
#include <limits>

namespace tool {

namespace {

// Upper bounds that keep a script from asking for absurd amounts of memory.
constexpr long long kMaxBuffer = 65536;  // ioctl input and output buffers, cache blobs
constexpr long long kMaxRules = 100000;  // batch rules added by one action

// Host calls that a `throw` action may name: every call the stand-in host logs.
const char* const kHostCalls[] = {
    "write_pmbus_cmd", "SendSP",         "SaveDeviceHistory",     "Reset",
    "OpenPort",        "RefreshStatus",  "InitSetting",           "get_ttime",
    "CheckAOReport",   "CheckThreshold", "DoBatchCheckThreshold", "CheckThresholdBool",
};

}  // namespace

ReplayDevice::ReplayDevice(const std::string& plugin_path, Trace& trace)
    : trace_(trace), plugin_(plugin_path) {
    create();
}

void ReplayDevice::create() {
    device_ = plugin_.create_device();
    pmbus_ = dynamic_cast<PMBusProtocol*>(device_.get());
    if (pmbus_ == nullptr)
        throw standin::LoadError("the device of " + plugin_.path() + " does not speak PMBus");
}

std::optional<ExceptionInfo> ReplayDevice::guarded(const std::function<void()>& call) {
    try {
        call();
        return std::nullopt;
    } catch (const OutputError&) {
        throw;
    } catch (...) {
        return describe_current_exception();
    }
}

const ReplayDevice::Op ReplayDevice::kOps[] = {
    {"settings", {"settings", "data_id"}, &ReplayDevice::settings},
    {"refresh", {}, &ReplayDevice::refresh},
    {"frame", {"data", "status", "length"}, &ReplayDevice::frame},
    {"ioctl", {"code", "in", "out_size"}, &ReplayDevice::ioctl},
    {"cache", {"hex"}, &ReplayDevice::cache},
    {"get_value", {"index", "name"}, &ReplayDevice::get_value},
    {"analog", {"names", "values"}, &ReplayDevice::analog},
    {"rules", {"count"}, &ReplayDevice::rules},
    {"thresholds", {"levels", "values"}, &ReplayDevice::thresholds},
    {"state", {"cmd_state"}, &ReplayDevice::state},
    {"returns", {"CheckAOReport", "DoBatchCheckThreshold"}, &ReplayDevice::returns},
    {"throw", {"call"}, &ReplayDevice::throw_next},
    {"new", {}, &ReplayDevice::renew},
    {"dump", {}, &ReplayDevice::dump},
};

void ReplayDevice::run(const Json::Value& line) {
    const input::JsonMember action(line, "script");
    const std::string name = *action["op"].string();
    const Op* op = nullptr;
    for (const Op& o : kOps)
        if (name == o.name) op = &o;
    if (op == nullptr) throw ScriptError("unknown op " + json_quote(name));
    // A misspelt field would otherwise silently take its default.
    for (const std::string& member : action.member_names()) {
        if (member == "op") continue;
        bool known = false;
        for (const char* f : op->fields) known = known || member == f;
        if (!known) throw ScriptError("op \"" + name + "\" has no field " + json_quote(member));
    }
    (this->*op->run)(Fields(action));
}

void ReplayDevice::settings(const Fields& f) {
    const Json::Value& settings = f.object("settings").value();
    const bool has_id = f.has("data_id");
    const auto id = f.integer("data_id", 0, 0, std::numeric_limits<std::uint32_t>::max());
    if (has_id) device_->data_id_ = static_cast<std::uint32_t>(id);
    int result = 0;
    const auto e = guarded([&] { result = device_->InitSetting(settings); });
    emit_result("settings", e, result);
}

void ReplayDevice::refresh(const Fields&) {
    int result = 0;
    const auto e = guarded([&] { result = device_->RefreshStatus(); });
    emit_result("refresh", e, result);
}

void ReplayDevice::frame(const Fields& f) {
    const auto data = f.hex("data", PMBusFrame::kDataCapacity);
    const auto status = f.integer("status", 0, 0, 255);
    const auto length = f.integer("length", static_cast<long long>(data.size()), 0,
                                  std::numeric_limits<std::uint16_t>::max());
    // Zero beyond the data given, so the device may read its 12 bytes.
    const standin::FrameImage frame(static_cast<unsigned char>(status),
                                    static_cast<std::uint16_t>(length), data.data(), data.size());
    pmbus_->rx_frame_ = frame.frame();
    int result = 0;
    const auto e = guarded([&] { result = pmbus_->process_payload(); });
    pmbus_->rx_frame_ = nullptr;
    trace_.emit(outcome("frame", e, [&](JsonObject& line) { line.integer("result", result); })
                    .integer("cmd_state", pmbus_->cmd_state_)
                    .str());
}

void ReplayDevice::ioctl(const Fields& f) {
    const auto code = f.required_integer("code", std::numeric_limits<int>::min(),
                                         std::numeric_limits<int>::max());
    const auto in = f.hex("in", kMaxBuffer);
    const auto out_size = f.integer("out_size", 4, 0, kMaxBuffer);
    std::vector<unsigned char> out(static_cast<std::size_t>(out_size), 0xAA);
    int out_len = -1;
    int ret = 0;
    const auto e = guarded([&] {
        ret =
            device_->DeviceIoControl(static_cast<int>(code), in.data(), static_cast<int>(in.size()),
                                     out.data(), static_cast<int>(out_size), out_len);
    });
    trace_.emit(outcome("ioctl", e, [&](JsonObject& line) { line.integer("ret", ret); })
                    .text("out", to_hex(out))
                    .integer("out_len", out_len)
                    .str());
}

void ReplayDevice::cache(const Fields& f) {
    const auto blob = f.required_hex("hex", kMaxBuffer);
    bool result = false;
    const auto e = guarded(
        [&] { result = device_->LoadFromCache(blob.data(), static_cast<int>(blob.size())); });
    emit_result("cache", e, result);
}

// Get_Value is not listed with a result: its result is text, and this device
// never returns one. Should a plugin return, the text is shown as "result".
void ReplayDevice::get_value(const Fields& f) {
    const auto index = f.integer("index", 0, 0, std::numeric_limits<unsigned int>::max());
    const std::string name = f.text("name", "");
    std::string result;
    const auto e =
        guarded([&] { result = device_->Get_Value(static_cast<unsigned>(index), name); });
    trace_.emit(
        outcome("get_value", e, [&](JsonObject& line) { line.text("result", result); }).str());
}

void ReplayDevice::analog(const Fields& f) {
    auto names = f.texts("names");
    auto values = f.float_map("values");
    device_->ao_names_ = std::move(names);
    device_->ao_values_ = std::move(values);
    emit_op("analog");
}

void ReplayDevice::rules(const Fields& f) {
    const auto count = f.required_integer("count", 0, kMaxRules);
    device_->batch_rules_.insert(device_->batch_rules_.end(), static_cast<std::size_t>(count),
                                 rule_value{});
    emit_op("rules");
}

void ReplayDevice::thresholds(const Fields& f) {
    auto levels = f.int_map("levels");
    auto values = f.float_map("values");
    device_->threshold_levels_ = std::move(levels);
    device_->threshold_values_ = std::move(values);
    emit_op("thresholds");
}

void ReplayDevice::state(const Fields& f) {
    pmbus_->cmd_state_ = static_cast<std::int32_t>(
        f.required_integer("cmd_state", std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max()));
    emit_op("state");
}

void ReplayDevice::returns(const Fields& f) {
    const auto ao = f.boolean("CheckAOReport");
    const auto batch = f.boolean("DoBatchCheckThreshold");
    standin::Host& host = standin::Host::instance();
    if (ao) host.check_ao_report_result = *ao;
    if (batch) host.batch_check_result = *batch;
    emit_op("returns");
}

void ReplayDevice::throw_next(const Fields& f) {
    if (!f.has("call")) throw ScriptError("missing field \"call\"");
    const std::string call = f.text("call", "");
    bool known = false;
    for (const char* c : kHostCalls) known = known || call == c;
    if (!known) throw ScriptError("field \"call\": no host call is named " + json_quote(call));
    standin::Host::instance().throw_next(call);
    emit_op("throw");
}

void ReplayDevice::renew(const Fields&) {
    device_.reset();
    pmbus_ = nullptr;
    create();
    emit_op("new");
}

void ReplayDevice::dump(const Fields&) {
    JsonObject levels, values;
    for (const auto& [key, level] : device_->threshold_levels_) levels.integer(key, level);
    for (const auto& [key, value] : device_->threshold_values_) values.real(key, value);
    trace_.emit(JsonObject()
                    .text("op", "dump")
                    .integer("cmd_state", pmbus_->cmd_state_)
                    .integer("signal_seq", device_->signal_seq_)
                    .boolean("data_ready", device_->data_ready_)
                    .boolean("report_flag", device_->report_flag_)
                    .integer("batch_rules", static_cast<long long>(device_->batch_rules_.size()))
                    .integer("data_id", device_->data_id_)
                    .text("device_type", device_->device_type_)
                    .raw("threshold_levels", levels.str())
                    .raw("threshold_values", values.str())
                    .str());
}

}  // namespace tool
