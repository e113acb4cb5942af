#include "framework/device_settings.h"

void apply_device_settings(const Json::Value& settings, std::uint32_t data_id, int& b_mode,
                           std::map<std::string, std::string>& alarm_info,
                           std::map<std::string, std::string>& signal_names,
                           std::map<std::string, int>& threshold_levels,
                           std::map<std::string, float>& threshold_values) {
    (void)settings;
    (void)data_id;
    (void)b_mode;
    (void)alarm_info;
    (void)signal_names;
    (void)threshold_levels;
    (void)threshold_values;
}
