// UniDataDevice: a device whose whole data is one fixed-size packed record.
//
// The template owns the record and does the work that ends every poll round:
// stamp, publish, alarm evaluation, the host's analog and batch checks, and
// the history entry. It also takes a cached record back from the host. A
// concrete device derives from it, decodes its answers into data_ and
// overrides RunCheckThreshold() with its alarm table.
//
// Requirements on Record: trivially copyable, and a field
// `unsigned char update_time[kTimeStampSize]` that receives the round's time.
#pragma once

#include "framework/device_settings.h"
#include "framework/host.h"
#include "framework/local_clock.h"
#include "framework/trace.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

template <typename Record, typename ProtocolBase, int DataType>
class UniDataDevice : public ProtocolBase {
    static_assert(std::is_trivially_copyable<Record>::value, "the record is copied as bytes");
    static_assert(sizeof(Record{}.update_time) == kTimeStampSize,
                  "the record carries the host's time stamp");

public:
    static constexpr int kDataType = DataType;
    static constexpr unsigned int kRecordSize = sizeof(Record);

    UniDataDevice() {
        std::memset(&data_, 0, sizeof data_);
        analog_key_.reserve(kAnalogKeyRoom);
    }
    ~UniDataDevice() override = default;

    using ProtocolBase::LoadFromCache;  // keeps the text form visible beside the override

    // A null blob counts as an empty one, whatever size it is said to have,
    // as a null buffer of DeviceIoControl does: refused, nothing read.
    bool LoadFromCache(const unsigned char* data, int size) override {
        if (data == nullptr || size != static_cast<int>(kRecordSize)) return false;
        std::memcpy(&data_, data, kRecordSize);
        this->data_ready_ = true;
        RoundDone();
        return true;
    }

    // Ends a poll round. The order of the steps is part of the contract with
    // the host: the record is published before the alarm reports of the same
    // round and stored only after all checks. Nothing here catches: if a host
    // call throws, the later steps do not happen.
    void RoundDone() override {
        if (!this->data_ready_) this->data_ready_ = true;
        this->update_time_ = clock_.now();
        const TimeValue stamp = get_ttime(this->update_time_);
        std::memcpy(data_.update_time, stamp.data(), kTimeStampSize);
        this->SendSP(DataType, bytes(), kRecordSize, false);
        this->Reset();
        this->signal_seq_ = 1;
        this->report_flag_ = false;
        RunCheckThreshold();
        if (!this->ao_names_.empty()) check_analog_values();  // kept out of the common path
        trace::line().text("rvSize is ").sint(static_cast<long long>(this->batch_rules_.size())).end();
        const bool batch_reported = this->DoBatchCheckThreshold(this->batch_rules_);
        this->report_flag_ = batch_reported || this->report_flag_;
        this->SaveDeviceHistory(bytes(), kRecordSize);
        this->batch_rules_.clear();
    }

    int InitSetting(const Json::Value& settings) override {
        data_.data_id = this->data_id_;
        apply_device_settings(settings, data_.data_id, b_mode_, alarm_info_, signal_names_,
                              this->threshold_levels_, this->threshold_values_);
        return ProtocolBase::InitSetting(settings);
    }

    // The device's alarm evaluation; the template has no alarms.
    virtual void RunCheckThreshold() {}

    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(&data_); }

    Record data_;                                   // the telemetry record
    int b_mode_ = 1;                                // application mode from the settings
    std::map<std::string, std::string> alarm_info_;    // signal key -> "NMAlarmID;ID;SignalNumber;"
    std::map<std::string, std::string> signal_names_;  // signal key -> signal name

private:
    // Room for the key of an analog check made with the device, so that the
    // checks of a round allocate nothing for keys up to this length.
    static constexpr std::size_t kAnalogKeyRoom = 64;
    LocalClock clock_;  // the round end's local time, localtime_r's without its cost

    // The host's analog checks of the round end, for each listed key that has
    // a value. Both calls of a step get the step's key as a copy of the
    // device's own, never a reference into the host's list: the host may
    // change that list while it checks (append, insert, erase), and a key it
    // reads after the change must still be the one it was handed. The list is
    // read afresh by index at every step, so no iterator into it is held
    // across a host call either.
    void check_analog_values() {
        const std::vector<std::string>& names = this->ao_names_;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto it = this->ao_values_.find(names[i]);
            if (it == this->ao_values_.end()) continue;
            float value = it->second;
            analog_key_.assign(names[i]);
            const bool reported = this->CheckAOReport(analog_key_, value);
            this->report_flag_ = reported || this->report_flag_;
            this->CheckThreshold(analog_key_, std::string(), value, 1);
        }
    }

    std::string analog_key_;  // the key of the analog check under way
};
