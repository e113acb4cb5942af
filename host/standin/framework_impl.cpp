// The stand-in host's implementation of the framework classes.
//
// What the controller leaves to its host, decided here:
//  - the command state is 0 until a device sets it, so an answer that arrives
//    before the first poll is ignored by a device that only knows its states;
//  - Reset() ends the host's current exchange; it does not touch the command
//    state or anything else of the device;
//  - OpenPort() makes sure the serial port is open (the transport, when there
//    is one, owns the port) and answers open_port_result;
//  - get_ttime() packs the local time as documented in framework/host.h;
//  - PMBusProtocol::process() takes one decoded answer, laid out as a
//    PMBusFrame, and hands it to process_payload() (the line and its framing
//    belong to whoever reads the port).
#include "host/standin/recorder.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace standin {

void Host::clear() {
    calls_.clear();
    throw_next_.clear();
    strict = false;
    ao_change_ = ListChange::None;
    ao_change_key_.clear();
    recording_ = true;
    keep_log_ = true;
    observed_.clear();
    observed_bits_ = 0;
    check_ao_report_result = false;
    batch_check_result = false;
    init_setting_result = 1;
    open_port_result = true;
    observer = nullptr;
    transport = nullptr;
}

std::vector<std::string> Host::call_names() const {
    std::vector<std::string> names;
    names.reserve(calls_.size());
    for (const HostCall& c : calls_) names.push_back(c.name);
    return names;
}

void Host::set_observed(std::vector<std::string> names) {
    static_assert(kHostCallCount <= 32, "a bit for every call");
    observed_ = std::move(names);
    observed_bits_ = 0;
    for (const std::string& n : observed_) {
        const std::size_t call = host_call(n.c_str());
        if (call < kHostCallCount) observed_bits_ |= std::uint32_t{1} << call;
    }
}

void Host::record(HostCall call) {
    if (!recording_) return;
    if (!keep_log_) {
        observe(call);
        return;
    }
    calls_.push_back(std::move(call));
    observe(calls_.back());
}

void Host::observe(const HostCall& call) {
    if (observer) observer(call);
    if (throw_next_.empty()) return;
    const auto it = throw_next_.find(call.name);
    if (it != throw_next_.end()) {
        throw_next_.erase(it);
        throw std::runtime_error("injected");
    }
}

FrameImage::FrameImage(const unsigned char* header, const unsigned char* data, std::size_t size) {
    std::uint16_t length = 0;
    std::memcpy(&length, header + offsetof(PMBusFrame, length), sizeof length);
    std::size_t room = PMBusFrame::kDataCapacity;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&whole_);
    if (Host::instance().strict) {
        room = std::max<std::size_t>(length, PMBusFrame::kMinReadableData);
        exact_.reset(new unsigned char[kHeaderSize + room]());
        bytes = exact_.get();
        // new[] of bytes is aligned for any object, a frame's header included.
        frame_ = static_cast<const PMBusFrame*>(static_cast<const void*>(bytes));
    }
    std::memcpy(bytes, header, kHeaderSize);
    if (data != nullptr) std::memcpy(bytes + kHeaderSize, data, std::min(size, room));
}

namespace {

std::array<unsigned char, FrameImage::kHeaderSize> header_of(unsigned char status,
                                                             std::uint16_t length) {
    std::array<unsigned char, FrameImage::kHeaderSize> header{};
    header[offsetof(PMBusFrame, status)] = status;
    std::memcpy(header.data() + offsetof(PMBusFrame, length), &length, sizeof length);
    return header;
}

}  // namespace

FrameImage::FrameImage(unsigned char status, std::uint16_t length, const unsigned char* data,
                       std::size_t size)
    : FrameImage(header_of(status, length).data(), data, size) {}

namespace {

Host& host() { return Host::instance(); }

// A strict host's change of its analog list, made in new storage: the old
// storage is freed, so a device still holding a reference into it reads
// freed memory.
void change_list(std::vector<std::string>& names, ListChange how, const std::string& key) {
    std::vector<std::string> changed;
    changed.reserve(names.size() + 1);
    if (how == ListChange::InsertFront) changed.push_back(key);
    const std::size_t from = how == ListChange::EraseFront && !names.empty() ? 1 : 0;
    changed.insert(changed.end(), names.begin() + static_cast<std::ptrdiff_t>(from), names.end());
    if (how == ListChange::Append) changed.push_back(key);
    names.swap(changed);
}

// A copy of a key the host was handed, read only now. The string object's
// own bytes are read first with memcpy, which AddressSanitizer checks (the
// string's members run in the uninstrumented C++ library), so a key left in
// storage the host has freed is reported as a read of freed memory.
std::string read_key(const std::string& key) {
    unsigned char image[sizeof key];
    std::memcpy(image, static_cast<const void*>(&key), sizeof image);
    return key;
}

// Builds and logs a call only when the host wants it, so that a host with
// recording off, or one that observes other calls, allocates nothing on the
// device's behalf. A call the host does not keep is built in storage of the
// polling thread's own, used again by its next call: once its buffers have
// grown, building one allocates nothing either.
template <std::size_t Call, typename Fill>
void log_call(const SMDVDevice* device, Fill&& fill) {
    static_assert(Call < kHostCallCount, "a call of the table");
    const char* const name = kHostCallNames[Call];
    Host& h = host();
    if (!h.wants(Call)) return;
    if (h.keeps_log()) {
        HostCall call;
        call.name = name;
        call.device = device;
        fill(call);
        h.record(std::move(call));
        return;
    }
    thread_local HostCall scratch;
    scratch.name = name;
    scratch.device = device;
    scratch.ints.clear();
    scratch.texts.clear();
    scratch.bytes.clear();
    scratch.value = 0;
    scratch.flag = false;
    fill(scratch);
    h.observe(scratch);
}

template <std::size_t Call>
void log_call(const SMDVDevice* device) {
    log_call<Call>(device, [](HostCall&) {});
}

}  // namespace

}  // namespace standin

using standin::HostCall;
using standin::log_call;

TimeValue get_ttime(const boost::posix_time::ptime& t) {
    log_call<standin::host_call("get_ttime")>(nullptr);
    TimeValue v{};
    if (t.is_special()) return v;
    const auto date = t.date();
    const auto time = t.time_of_day();
    // The calendar's year, month and day worked out once, where each of
    // year(), month() and day() works them out anew; the day of the week
    // from the day number (day 0 of the Julian day count was a Monday).
    const auto ymd = date.year_month_day();
    const auto year = static_cast<unsigned>(ymd.year);
    v[0] = static_cast<unsigned char>(year);
    v[1] = static_cast<unsigned char>(year >> 8);
    v[2] = static_cast<unsigned char>(ymd.month.as_number());
    v[3] = static_cast<unsigned char>(ymd.day);
    v[4] = static_cast<unsigned char>(time.hours());
    v[5] = static_cast<unsigned char>(time.minutes());
    v[6] = static_cast<unsigned char>(time.seconds());
    v[7] = static_cast<unsigned char>((date.day_number() + 1) % 7);
    return v;
}

// --- VDeviceInterface ------------------------------------------------------

VDeviceInterface::~VDeviceInterface() = default;

// --- SMDVDevice ----------------------------------------------------------------

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

// The host's own answer to a code that no device handles: out-value 2.
int SMDVDevice::DeviceIoControl(int, const void*, int, void* out, int out_size, int& out_len) {
    const std::int32_t unsupported = 2;
    if (out == nullptr || out_size < 4) {
        out_len = 0;
        return 0;
    }
    std::memcpy(out, &unsupported, sizeof unsupported);
    out_len = 4;
    return 0;
}

void SMDVDevice::Reset() {}
bool SMDVDevice::InitV(SMDVDevice*, unsigned int, const Json::Value&) { return true; }
bool SMDVDevice::Init(std::weak_ptr<SMDController>, unsigned int, const Json::Value&) {
    return true;
}
int SMDVDevice::InitSetting(const Json::Value&) {
    log_call<standin::host_call("InitSetting")>(this);
    return standin::Host::instance().init_setting_result;
}
bool SMDVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }

bool SMDVDevice::SendSP(int data_type, const unsigned char* data, unsigned int size, bool flag) {
    log_call<standin::host_call("SendSP")>(this, [&](HostCall& c) {
        c.ints = {data_type, size};
        c.bytes.assign(data, data + size);
        c.flag = flag;
    });
    return true;
}

bool SMDVDevice::SendDelayData(int) { return false; }
bool SMDVDevice::SendDoData(int, char) { return false; }
int SMDVDevice::ReadDi(int) { return 0; }
float SMDVDevice::ReadAi(int) { return 0; }
std::string SMDVDevice::Get_SP_Value(unsigned int, const std::string&) {
    throw std::out_of_range("no such value");
}

bool SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int size) {
    log_call<standin::host_call("SaveDeviceHistory")>(this, [&](HostCall& c) {
        c.ints = {size};
        c.bytes.assign(data, data + size);
    });
    return true;
}

bool SMDVDevice::CheckAOReport(const std::string& key, float value) {
    std::string added;
    const standin::ListChange how = standin::Host::instance().take_ao_names_change(added);
    if (how != standin::ListChange::None) {
        standin::change_list(ao_names_, how, added);
        added = standin::read_key(key);
    }
    log_call<standin::host_call("CheckAOReport")>(this, [&](HostCall& c) {
        c.texts = {how != standin::ListChange::None ? added : key};
        c.value = value;
    });
    return standin::Host::instance().check_ao_report_result;
}

bool SMDVDevice::CheckThreshold(const std::string& key, const std::string& text, float& value,
                                int arg) {
    log_call<standin::host_call("CheckThreshold")>(this, [&](HostCall& c) {
        c.texts = {key, text};
        c.value = value;
        c.ints = {arg};
    });
    return false;
}

bool SMDVDevice::DoBatchCheckThreshold(std::vector<rule_value>& rules) {
    log_call<standin::host_call("DoBatchCheckThreshold")>(this,
             [&](HostCall& c) { c.ints = {static_cast<long long>(rules.size())}; });
    return standin::Host::instance().batch_check_result;
}

bool SMDVDevice::CheckThresholdBool(int level, const std::string& key, const std::string& alarm_id,
                                    const std::string& name, const std::string& description,
                                    bool active, unsigned short seq) {
    log_call<standin::host_call("CheckThresholdBool")>(this, [&](HostCall& c) {
        c.ints = {level, seq};
        c.texts = {key, alarm_id, name, description};
        c.flag = active;
    });
    return false;
}

// --- SMDSPDevice ---------------------------------------------------------------

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset() { log_call<standin::host_call("Reset")>(this); }
bool SMDSPDevice::Init(std::weak_ptr<SMDController>, unsigned int, const Json::Value&) {
    return true;
}
int SMDSPDevice::RefreshStatus() {
    log_call<standin::host_call("RefreshStatus")>(this);
    return 0;
}
int SMDSPDevice::process(unsigned char*, unsigned int) { return 0; }
bool SMDSPDevice::IsProcessing() { return false; }
bool SMDSPDevice::IsStalled() { return false; }
int SMDSPDevice::SendData(const unsigned char*, unsigned int size) { return static_cast<int>(size); }
int SMDSPDevice::SendParityData(const unsigned char*, unsigned int size, EnumParity) {
    return static_cast<int>(size);
}
bool SMDSPDevice::OpenPort() {
    log_call<standin::host_call("OpenPort")>(this);
    return standin::Host::instance().open_port_result;
}
void SMDSPDevice::ClosePort() {}

// --- PMBusProtocol -------------------------------------------------------------

PMBusProtocol::PMBusProtocol() = default;
PMBusProtocol::~PMBusProtocol() = default;

int PMBusProtocol::InitSetting(const Json::Value& settings) { return SMDSPDevice::InitSetting(settings); }
// `bytes` is the image of a decoded answer: the host's three framing bytes,
// status, length (host order) and the data that arrived. It is copied into a
// frame (standin::FrameImage: of full capacity, or in a strict host of the
// guaranteed size), zero beyond what arrived, so the device can read
// PMBusFrame::kMinReadableData data bytes whatever the unit sent; rx_frame_
// points at the copy while process_payload() runs and at what it pointed to
// before once it returns or throws. An image shorter than the header, or
// whose length claims more data than it holds or a frame can, is no answer:
// -1, and the device is not called. Bytes behind the length are not handed on.
int PMBusProtocol::process(unsigned char* bytes, unsigned int size) {
    constexpr std::size_t header = offsetof(PMBusFrame, data);
    if (bytes == nullptr || size < header) return -1;
    std::uint16_t length = 0;
    std::memcpy(&length, bytes + offsetof(PMBusFrame, length), sizeof length);
    if (length > size - header || length > PMBusFrame::kDataCapacity) return -1;
    const standin::FrameImage frame(bytes, bytes + header, length);

    struct Restore {
        PMBusProtocol& device;
        const PMBusFrame* previous;
        ~Restore() { device.rx_frame_ = previous; }
    } restore{*this, rx_frame_};
    rx_frame_ = frame.frame();
    return process_payload();
}
void PMBusProtocol::process_error() {}

int PMBusProtocol::write_pmbus_cmd(std::uint8_t device_class, std::uint8_t code) {
    return write_pmbus_cmd(device_class, code, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(std::uint8_t device_class, std::uint8_t code,
                                   const std::uint8_t* data, int count) {
    const int n = data == nullptr || count < 0 ? 0 : count;
    log_call<standin::host_call("write_pmbus_cmd")>(this, [&](HostCall& c) {
        c.ints = {device_class, code, n};
        c.bytes.assign(data, data + n);
    });
    standin::Host& h = standin::Host::instance();
    if (h.transport) h.transport(*this, device_class, code, data, n);
    return 0;
}
