// The device's share of the host's JSON device settings.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// Reads "appSetting"/"b_mode" into b_mode and, in application mode 3, the
// entries of "thresholdSetting" into alarm_info and signal_names, writing the
// settings trace to standard output. The host's threshold maps are read by
// subscript, so a key they lack is added with level 0 or value 0. Nothing is
// caught: when the JSON library refuses a lookup or a conversion, its
// exception leaves here and the entries stored so far stay.
void apply_device_settings(const Json::Value& settings, std::uint32_t data_id, int& b_mode,
                           std::map<std::string, std::string>& alarm_info,
                           std::map<std::string, std::string>& signal_names,
                           std::map<std::string, int>& threshold_levels,
                           std::map<std::string, float>& threshold_values);

// The decimal integer at the start of `text`, read the way atoi reads it:
// leading white space, an optional sign, then digits up to the first other
// character; 0 when there are no digits. Unlike atoi, a number beyond the
// range of int is defined: it gives INT_MAX, or INT_MIN when negative.
int saturating_atoi(std::string_view text) noexcept;
