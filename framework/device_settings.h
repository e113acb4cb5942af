// The device's share of the host's JSON device settings.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

// Reads "appSetting"/"b_mode" into b_mode and, in application mode 3, the
// entries of "thresholdSetting" into alarm_info and signal_names, writing the
// settings trace to standard output. Exceptions of the JSON library pass on.
void apply_device_settings(const Json::Value& settings, std::uint32_t data_id, int& b_mode,
                           std::map<std::string, std::string>& alarm_info,
                           std::map<std::string, std::string>& signal_names,
                           std::map<std::string, int>& threshold_levels,
                           std::map<std::string, float>& threshold_values);
