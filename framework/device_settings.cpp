#include "framework/device_settings.h"

#include "framework/trace.h"

#include <cctype>
#include <climits>
#include <utility>

namespace {

// Application mode in which the per-signal alarm information is read.
constexpr int kThresholdMode = 3;

// Appends one part of an alarm information text and its closing ";". A part
// that is absent or null stays empty and is reported on its own line.
void append_part(const Json::Value& entry, const char* name, std::uint32_t data_id,
                 std::string& info) {
    const Json::Value& part = entry[name];
    if (!part.isNull()) {
        info += part.asString();
    } else {
        trace::line().uint(data_id).text(" ").text(name).text(" is missing").end();
    }
    info += ';';
}

}  // namespace

void apply_device_settings(const Json::Value& settings, std::uint32_t data_id, int& b_mode,
                           std::map<std::string, std::string>& alarm_info,
                           std::map<std::string, std::string>& signal_names,
                           std::map<std::string, int>& threshold_levels,
                           std::map<std::string, float>& threshold_values) {
    // Lookups go through the const subscript: an absent member reads as null
    // and the settings object is never changed.
    const Json::Value& app = settings["appSetting"];
    if (app.isObject()) {
        const Json::Value& mode = app["b_mode"];
        if (!mode.isNull()) {
            b_mode = saturating_atoi(mode.asString());
            trace::line().text("InitSetting ").uint(data_id).text(" b_mode_:").sint(b_mode).end();
        }
    }
    if (b_mode != kThresholdMode) return;

    trace::line().text("here 1").end();
    const Json::Value& thresholds = settings["thresholdSetting"];
    if (thresholds.isNull()) return;

    trace::line().text("here 2").end();
    // Members in the JSON library's order: object members by name, array
    // elements by index. The entry is then looked up by the key's text, so an
    // array here ends in the library's exception at its first element.
    for (auto it = thresholds.begin(); it != thresholds.end(); ++it) {
        const std::string key = it.key().asString();
        trace::line().text("here ").text(key).end();
        const Json::Value& entry = thresholds[key];
        if (!entry.isObject()) continue;

        const Json::Value& name = entry["SignalName"];
        if (!name.isNull()) signal_names[key] = name.asString();

        std::string info;
        append_part(entry, "NMAlarmID", data_id, info);
        append_part(entry, "ID", data_id, info);
        append_part(entry, "SignalNumber", data_id, info);

        const int level = threshold_levels[key];
        const float value = threshold_values[key];
        trace::line()
            .text("mobile:")
            .text(key)
            .text(":")
            .text(info)
            .text(" level:")
            .sint(level)
            .text(" value:")
            .real(value)
            .end();
        alarm_info[key] = std::move(info);
    }
}

int saturating_atoi(std::string_view text) noexcept {
    std::size_t i = 0;
    // White space as the C library classifies it, as atoi does.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The magnitude is held at most one past INT_MAX, the magnitude of
    // INT_MIN, so it cannot overflow however many digits follow.
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > kLimit) magnitude = kLimit;
    }
    if (negative) return magnitude >= kLimit ? INT_MIN : static_cast<int>(-magnitude);
    return magnitude >= kLimit ? INT_MAX : static_cast<int>(magnitude);
}
