// glacio-fuzz-settings: InitSetting with whatever settings the JSON library
// makes of the input (text it does not parse, or that nests deeper than
// fuzzing::kJsonDepth, is skipped).
//
// Exceptions of the JSON library may leave InitSetting, as they leave it on
// the controller; any other exception, a crash or a broken rule is a
// finding. The rules:
//  - the record's data_id is the device's data id afterwards, whatever
//    happened, and no other record byte changes;
//  - a call that returns has called the host's InitSetting once, as its last
//    call, and hands back what that answered; a call that throws has not
//    called it;
//  - b_mode_ changes only when "appSetting" is an object whose "b_mode" is
//    not null;
//  - the per-signal maps (the device's and the host's threshold maps) only
//    grow: an entry may be replaced, none is removed; new keys come only in
//    application mode 3 and, where "thresholdSetting" is an object, only from
//    its member names;
//  - a call that returns holds, for each object member of "thresholdSetting"
//    read in mode 3, the alarm information text made of its NMAlarmID, ID and
//    SignalNumber texts (each empty when null) each closed by ";", its
//    SignalName text when that is not null, and an entry in both host maps;
//    and b_mode_ is the leading decimal number of the "b_mode" text, held to
//    the range of int;
//  - a second call with the same settings ends in the same state: entries are
//    replaced, never piled up.
#include "fuzz/json_input.h"

#include "glacio8000/device.h"
#include "glacio8000/record.h"
#include "host/standin/recorder.h"

#include <json/value.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-settings: %s\n", what);
    std::abort();
}

standin::Host& host() { return standin::Host::instance(); }

// What InitSetting may change, to compare before and after.
struct State {
    int b_mode;
    std::map<std::string, std::string> alarm_info;
    std::map<std::string, std::string> signal_names;
    std::map<std::string, int> threshold_levels;
    std::map<std::string, float> threshold_values;
    bool operator==(const State& o) const {
        return b_mode == o.b_mode && alarm_info == o.alarm_info && signal_names == o.signal_names &&
               threshold_levels == o.threshold_levels && threshold_values == o.threshold_values;
    }
};

State state_of(const VQZ_Glacio8000& dev) {
    return {dev.b_mode_, dev.alarm_info_, dev.signal_names_, dev.threshold_levels_,
            dev.threshold_values_};
}

// True when `after` holds every key of `before`, and every key it adds is allowed.
template <typename Map>
bool grows_within(const Map& before, const Map& after, bool may_add,
                  const std::set<std::string>* allowed) {
    for (const auto& kv : before)
        if (after.count(kv.first) == 0) return false;
    for (const auto& kv : after) {
        if (before.count(kv.first) != 0) continue;
        if (!may_add) return false;
        if (allowed != nullptr && allowed->count(kv.first) == 0) return false;
    }
    return true;
}

// Settings members read without the JSON library's checks firing: a lookup
// on a value that is neither an object nor null throws.
const Json::Value* member(const Json::Value& v, const char* name) {
    if (!v.isObject() || !v.isMember(name)) return nullptr;
    return &v[name];
}

// One InitSetting call; true when it returned.
bool init(VQZ_Glacio8000& dev, const Json::Value& settings, int& result) {
    host().clear_calls();
    try {
        result = dev.InitSetting(settings);
        return true;
    } catch (const Json::Exception&) {
        return false;
    }
}

void check_call(const VQZ_Glacio8000& dev, const State& before, const unsigned char* record_before,
                const Json::Value& settings, bool returned, int result) {
    const unsigned char* record = glacio::record_bytes(dev.data_);
    require(dev.data_.data_id == dev.data_id_, "the record's data_id is not the device's data id");
    require(std::memcmp(record + 4, record_before + 4, glacio::kRecordSize - 4) == 0,
            "InitSetting changed the record beyond data_id");

    const auto& calls = host().calls();
    std::size_t host_inits = 0;
    for (const auto& c : calls) host_inits += c.name == "InitSetting";
    if (returned) {
        require(host_inits == 1 && calls.back().name == "InitSetting",
                "the host's InitSetting was not the last call, once");
        require(result == host().init_setting_result,
                "InitSetting did not hand back the host's result");
    } else {
        require(host_inits == 0, "InitSetting threw after the host's InitSetting");
    }
    for (const auto& c : calls)
        require(c.name == "InitSetting", "InitSetting called the host for something else");

    const State after = state_of(dev);
    const Json::Value* app = member(settings, "appSetting");
    const Json::Value* b_mode = app != nullptr ? member(*app, "b_mode") : nullptr;
    if (b_mode == nullptr || b_mode->isNull())
        require(after.b_mode == before.b_mode, "b_mode_ changed without a \"b_mode\" setting");

    const bool mode3 = after.b_mode == 3;
    std::set<std::string> keys;
    const Json::Value* thresholds = member(settings, "thresholdSetting");
    const bool named = thresholds != nullptr && thresholds->isObject();
    if (named)
        for (const std::string& k : thresholds->getMemberNames()) keys.insert(k);
    const std::set<std::string>* allowed = named ? &keys : nullptr;
    require(grows_within(before.alarm_info, after.alarm_info, mode3, allowed) &&
                grows_within(before.signal_names, after.signal_names, mode3, allowed) &&
                grows_within(before.threshold_levels, after.threshold_levels, mode3, allowed) &&
                grows_within(before.threshold_values, after.threshold_values, mode3, allowed),
            "a per-signal map lost an entry or gained one it was not given");
    if (!mode3)
        require(after.alarm_info == before.alarm_info && after.signal_names == before.signal_names,
                "the signal maps changed outside application mode 3");
}

// The leading decimal number of a text as atoi reads it, held to int.
int leading_number(const std::string& text) {
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX || (errno == ERANGE && v > 0)) return INT_MAX;
    if (v < INT_MIN || (errno == ERANGE && v < 0)) return INT_MIN;
    return static_cast<int>(v);
}

std::string text_or_empty(const Json::Value& entry, const char* name) {
    const Json::Value* v = member(entry, name);
    return v == nullptr || v->isNull() ? std::string() : v->asString();
}

// What a call that returned must have stored.
void check_stored(const VQZ_Glacio8000& dev, const State& before, const Json::Value& settings) {
    const Json::Value* app = member(settings, "appSetting");
    const Json::Value* b_mode = app != nullptr ? member(*app, "b_mode") : nullptr;
    if (b_mode != nullptr && !b_mode->isNull())
        require(dev.b_mode_ == leading_number(b_mode->asString()),
                "b_mode_ is not the leading number of the \"b_mode\" text");
    const Json::Value* thresholds = member(settings, "thresholdSetting");
    if (dev.b_mode_ != 3 || thresholds == nullptr || !thresholds->isObject()) return;
    for (const std::string& key : thresholds->getMemberNames()) {
        const Json::Value& entry = (*thresholds)[key];
        if (!entry.isObject()) {
            require(dev.alarm_info_.count(key) == before.alarm_info.count(key),
                    "an entry that is not an object was stored");
            continue;
        }
        const std::string info = text_or_empty(entry, "NMAlarmID") + ";" +
                                 text_or_empty(entry, "ID") + ";" +
                                 text_or_empty(entry, "SignalNumber") + ";";
        const auto stored = dev.alarm_info_.find(key);
        require(stored != dev.alarm_info_.end() && stored->second == info,
                "the alarm information text is not the entry's three parts");
        const Json::Value* name = member(entry, "SignalName");
        const auto named = dev.signal_names_.find(key);
        if (name != nullptr && !name->isNull()) {
            require(named != dev.signal_names_.end() && named->second == name->asString(),
                    "the signal name is not the entry's");
        } else {
            const auto earlier = before.signal_names.find(key);
            require(earlier == before.signal_names.end()
                        ? named == dev.signal_names_.end()
                        : named != dev.signal_names_.end() && named->second == earlier->second,
                    "an entry without SignalName changed the signal name");
        }
        require(dev.threshold_levels_.count(key) == 1 && dev.threshold_values_.count(key) == 1,
                "an entry read has no place in the host's threshold maps");
    }
}

std::uint32_t data_id_of(const std::uint8_t* data, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The settings trace goes to standard output; keep it off the fuzzer's console.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json::Value settings;
    if (!fuzzing::parse_json(reinterpret_cast<const char*>(data), size, settings)) return 0;

    host().clear();
    host().init_setting_result = static_cast<int>(size % 3) - 1;
    VQZ_Glacio8000 dev;
    dev.data_id_ = data_id_of(data, size);
    // Entries from an earlier configuration, which no call may remove.
    dev.alarm_info_ = {{"earlier", "12008;7;3;"}};
    dev.signal_names_ = {{"earlier", "earlier signal"}};
    dev.threshold_levels_ = {{"earlier", 2}};
    dev.threshold_values_ = {{"earlier", 35.5f}};

    unsigned char record_before[glacio::kRecordSize];
    std::memcpy(record_before, glacio::record_bytes(dev.data_), sizeof record_before);
    const State before = state_of(dev);
    int result = 0;
    const bool returned = init(dev, settings, result);
    check_call(dev, before, record_before, settings, returned, result);
    if (returned) check_stored(dev, before, settings);

    const State once = state_of(dev);
    const bool again = init(dev, settings, result);
    check_call(dev, once, record_before, settings, again, result);
    require(again == returned, "the same settings returned once and threw once");
    require(state_of(dev) == once, "the same settings given twice changed the state twice");
    host().clear();
    return 0;
}
