// The stand-in host's record of what a plugin asked of it.
//
// Every host operation that a device calls appends one HostCall, in call
// order and with all its arguments, and then answers as configured here. A
// test reads the log to see exactly what the plugin did; the host tools print
// it as it happens through the observer.
//
// Arguments per call (fields not named stay empty):
//   write_pmbus_cmd      ints {class, code, count}   bytes: the data bytes
//   SendSP               ints {type, size}           bytes: record  flag
//   SaveDeviceHistory    ints {size}                 bytes: record
//   CheckAOReport        texts {key}                 value   (the key as read
//                        after a list change the host was asked for)
//   CheckThreshold       texts {key, text}           value  ints {arg}
//   DoBatchCheckThreshold ints {rules}
//   CheckThresholdBool   ints {level, seq}  texts {key, id, name, desc}  flag: active
//   Reset, OpenPort, RefreshStatus, InitSetting, get_ttime: no arguments
//                        (get_ttime has no device)
#pragma once

#include "framework/host.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace standin {

// The name of every host operation the log holds. A call's place here is
// what the host looks it up by while the devices are polled.
inline constexpr const char* kHostCallNames[] = {
    "write_pmbus_cmd", "SendSP",  "SaveDeviceHistory", "CheckAOReport",
    "CheckThreshold",  "DoBatchCheckThreshold", "CheckThresholdBool", "Reset",
    "OpenPort",        "RefreshStatus", "InitSetting", "get_ttime",
};
inline constexpr std::size_t kHostCallCount = sizeof kHostCallNames / sizeof kHostCallNames[0];

// The place of the call named `name` in kHostCallNames; kHostCallCount for
// a name that is none of them.
constexpr std::size_t host_call(const char* name) {
    for (std::size_t i = 0; i < kHostCallCount; ++i) {
        const char* a = kHostCallNames[i];
        const char* b = name;
        while (*a != '\0' && *a == *b) ++a, ++b;
        if (*a == *b) return i;
    }
    return kHostCallCount;
}

struct HostCall {
    std::string name;                  // host operation
    const SMDVDevice* device = nullptr;  // device that called it
    std::vector<long long> ints;       // integer arguments, in order
    std::vector<std::string> texts;    // text arguments, in order
    std::vector<unsigned char> bytes;  // byte buffer argument
    double value = 0;                  // float argument
    bool flag = false;                 // bool argument
};

// A decoded answer as the host hands it to a device. In a strict host it is
// allocated at exactly the size the host guarantees, the header and
// max(length, PMBusFrame::kMinReadableData) data bytes, zero beyond what
// arrived, so that a read past them is a read past the allocation; otherwise
// it is a whole zero-filled PMBusFrame, as a roomier host's buffer is. Data
// bytes beyond those are not kept.
class FrameImage {
public:
    static constexpr std::size_t kHeaderSize = offsetof(PMBusFrame, data);

    // `header`: kHeaderSize bytes laid out as a PMBusFrame's, the host's
    // framing bytes, status and length; `data`: `size` data bytes.
    FrameImage(const unsigned char* header, const unsigned char* data, std::size_t size);
    // The same with the framing bytes zero.
    FrameImage(unsigned char status, std::uint16_t length, const unsigned char* data,
               std::size_t size);
    FrameImage(const FrameImage&) = delete;
    FrameImage& operator=(const FrameImage&) = delete;

    const PMBusFrame* frame() const { return frame_; }

private:
    std::unique_ptr<unsigned char[]> exact_;
    PMBusFrame whole_{};
    const PMBusFrame* frame_ = &whole_;
};

// How a strict host changes its analog list inside CheckAOReport.
enum class ListChange {
    None,
    Append,       // a key at the end
    InsertFront,  // a key before the first
    EraseFront,   // the first key goes
};

// A request on its way to the unit, for a host that has a line to send it on.
using Transport = std::function<void(PMBusProtocol& device, std::uint8_t device_class,
                                     std::uint8_t code, const std::uint8_t* data, int count)>;

class Host {
public:
    // Defined here, so that each host call finds the host without a call
    // of its own.
    static Host& instance() {
        static Host host;
        return host;
    }

    // Forgets the log and every setting: results, throws, observer, transport.
    void clear();

    const std::vector<HostCall>& calls() const { return calls_; }
    void clear_calls() { calls_.clear(); }
    // Names of the logged calls, in order (for compact assertions).
    std::vector<std::string> call_names() const;

    // With recording off the host keeps no log and calls no observer: a host
    // that does nothing, for measuring the plugin alone.
    void set_recording(bool on) { recording_ = on; }
    // With the log off the observer still sees every call, but nothing is
    // kept: for a host that runs for months, and for devices polled from
    // threads of their own (the observer must then be safe to call from
    // any of them).
    void set_keep_log(bool on) { keep_log_ = on; }
    // With the log off, only the calls of these names are built and handed
    // to the observer (all of them while the list is empty, and whenever a
    // throw is asked for): a call that nobody reads then costs the device no
    // copies of its arguments. The list is set before devices are polled.
    void set_observed(std::vector<std::string> names);
    // Whether a call of this name is to be built and logged or observed.
    bool wants(const char* name) const { return wants(host_call(name)); }
    // The same by the call's place in kHostCallNames.
    bool wants(std::size_t call) const {
        if (!recording_) return false;
        if (keep_log_ || observed_.empty() || !throw_next_.empty()) return true;
        return call < kHostCallCount && (observed_bits_ >> call & 1u) != 0;
    }
    bool keeps_log() const { return keep_log_; }

    // Results of the host calls whose answer a device uses.
    bool check_ao_report_result = false;
    bool batch_check_result = false;
    int init_setting_result = 1;
    bool open_port_result = true;

    // A strict host gives a device no more than the host guarantees: frames
    // of exactly the guaranteed size (FrameImage), and no flush of standard
    // output on the plugin's behalf in the tools that show its lines.
    bool strict = false;

    // At the next CheckAOReport the host changes the device's ao_names_ as
    // `how` says (`key` is the key it adds), into new storage so that the
    // old one is freed, and only then reads and logs the key it was handed.
    // Once: the call after it changes nothing.
    void change_ao_names_at_next_check(ListChange how, std::string key = {}) {
        ao_change_ = how;
        ao_change_key_ = std::move(key);
    }
    // The change asked for, handed out once.
    ListChange take_ao_names_change(std::string& key) {
        const ListChange how = ao_change_;
        ao_change_ = ListChange::None;
        key = std::move(ao_change_key_);
        return how;
    }

    // The next call of this name throws std::runtime_error("injected") after
    // it has been logged.
    void throw_next(const std::string& call) { throw_next_.insert(call); }

    // Called with each call as it is logged.
    std::function<void(const HostCall&)> observer;
    // Carries requests to a unit; without one, requests are only logged.
    Transport transport;

    // Logs a call (when recording) and throws if one was asked for.
    void record(HostCall call);
    // The same for a call the host does not keep (log off): the observer
    // sees it and the caller may reuse its storage once this returns.
    void observe(const HostCall& call);
    bool recording() const { return recording_; }

private:
    std::vector<HostCall> calls_;
    std::set<std::string> throw_next_;
    std::vector<std::string> observed_;
    std::uint32_t observed_bits_ = 0;  // bit i: kHostCallNames[i] is in observed_
    bool recording_ = true;
    bool keep_log_ = true;
    ListChange ao_change_ = ListChange::None;
    std::string ao_change_key_;
};

}  // namespace standin
