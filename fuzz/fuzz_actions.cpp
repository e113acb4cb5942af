// glacio-fuzz-actions: one device driven by a host whose every action comes
// from the fuzz input, checked against a model of what the device must do
// after every action.
//
// Input: one configuration byte, then actions until the input ends. An
// action is an opcode byte (modulo the number of actions) and its operands;
// an operand beyond the end of the input reads as 0.
//
//   config   bit 0: CheckAOReport answers true; bit 1: DoBatchCheckThreshold
//            answers true; bits 2-3: analog keys to check (0-3; the second
//            one has no value, so it is skipped)
//   0 refresh  RefreshStatus
//   1 frame    status, length (2 bytes, low first), n, n data bytes:
//              process_payload with that frame, data zero beyond n
//   2 control  code (below 0xF0: 96 + code % 16; else 4 more bytes, any int),
//              in (below 0xF0: a buffer of in % 8 bytes that follow; else no
//              buffer and the length in - 0xF8), out (below 0xF0: a buffer
//              of out % 9 bytes; else no buffer and the size out - 0xF8)
//   3 cache    size (0x80 and above: 81), size bytes: LoadFromCache
//   4 cache    the same through the text form of LoadFromCache
//   5 value    index, n, n name bytes: Get_Value
//   6 state    the host writes cmd_state_: below 0xF0 one of kStates, else
//              4 more bytes, any int
//   7 rules    n: the host adds n % 8 batch rules
//   8 throw    k: the first host call named kHostCalls[k % 12] during the
//              next action throws, as a failing host would
//
// After every action the model's command state, control status, set-point
// bytes, record (its time stamp included) and data-ready flag must equal the
// device's, and the host calls must be exactly the ones the action calls
// for, in order, each from the right device and with every argument the
// host's log keeps equal to the model's: the requests and their data, the
// published and stored record, each alarm report's level, sequence number,
// four texts and state from the harness's own table of the nineteen alarms
// (not the driver's), each analog check's key, value and argument, the batch
// check's rule count. In particular: a
// publication only comes from the answer to 0x82, the lock answer (state 6)
// or an accepted cache blob; a refused frame changes no record byte; the
// round's time is the local time in whole seconds; a round end that returns
// leaves batch_rules_ empty; the control status is -1, 1 or 3. A broken rule
// aborts with a message, which libFuzzer reports with the input.
#include "bench/answer_model.h"

#include "glacio8000/device.h"
#include "glacio8000/protocol.h"
#include "host/standin/recorder.h"
#include "fuzz/input.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using glacio::ControlAction;
using glacio::ControlCode;
using glacio::PollStep;
using proving::RecordImage;
using standin::HostCall;

const char* const kHostCalls[] = {
    "write_pmbus_cmd", "SendSP",         "SaveDeviceHistory",     "Reset",
    "OpenPort",        "RefreshStatus",  "InitSetting",           "get_ttime",
    "CheckAOReport",   "CheckThreshold", "DoBatchCheckThreshold", "CheckThresholdBool",
};
constexpr std::size_t kHostCallCount = sizeof kHostCalls / sizeof kHostCalls[0];

// Command states a host may leave behind: the poll and control states, their
// neighbours and the extremes.
const std::int32_t kStates[] = {0,   1,   2,   3,   4,   5,   6,   7,  99,      100,    101,
                                102, 103, 104, 105, 106, 107, 108, -1, INT_MIN, INT_MAX};

// The nineteen alarms as the unit documents them, kept here apart from the
// driver's own table so that a row the driver maps to the wrong record byte,
// bit, level or text shows up as a wrong report. Offsets are from the start
// of the 81-byte record.
enum class AlarmTest { Bit, Lock, LockFlag };
struct ExpectedAlarm {
    const char* key;
    const char* alarm_id;
    int level;
    const char* name;
    const char* description;
    std::size_t offset;
    AlarmTest test;
    int bit;  // LockFlag: the bit of the byte that makes the alarm active
};
const ExpectedAlarm kExpectedAlarms[] = {
    {"VQZ_Glacio8000_0", "12008", 2, "压缩机高压告警", "空调系统的压缩机高压告警", 48, AlarmTest::Bit, 0},
    {"VQZ_Glacio8000_1", "12009", 2, "压缩机低压告警", "空调系统的压缩机低压告警", 49, AlarmTest::Bit, 0},
    {"VQZ_Glacio8000_2", "12006", 2, "温度过高告警", "空调机的回风温度超过设定阈值", 50, AlarmTest::Bit, 0},
    {"VQZ_Glacio8000_3", "12007", 4, "温度过低告警", "空调机的回风温度低于设定阈值", 51, AlarmTest::Bit, 0},
    {"VQZ_Glacio8000_4", "12017", 2, "电源故障告警", "电源故障告警", 54, AlarmTest::Bit, 0},
    {"VQZ_Glacio8000_6", "12017", 2, "主风机维护告警", "主风机维护告警", 58, AlarmTest::Bit, 0},
    {"glacio8000_7", "12017", 4, "过滤网维护报警", "过滤网维护报警", 60, AlarmTest::Bit, 0},
    {"glacio8000_8", "12017", 2, "通讯故障报警", "通讯故障报警", 61, AlarmTest::Bit, 0},
    {"glacio8000_9", "12017", 2, "盘管冻结告警", "盘管冻结告警", 62, AlarmTest::Bit, 0},
    {"glacio8000_11", "12017", 2, "排气温度故障告警", "排气温度故障告警", 65, AlarmTest::Bit, 0},
    {"glacio8000_12", "12017", 2, "电源丢失故障告警", "电源丢失故障告警", 66, AlarmTest::Bit, 0},
    {"glacio8000_13", "12017", 2, "电源过欠压报警", "电源过欠压报警", 67, AlarmTest::Bit, 0},
    {"glacio8000_14", "12017", 2, "电源缺相报警", "电源缺相报警", 68, AlarmTest::Bit, 0},
    {"glacio8000_15", "12017", 2, "电源频率偏移报警", "电源频率偏移报警", 69, AlarmTest::Bit, 0},
    {"glacio8000_17", "12017", 2, "节能卡故障", "节能卡故障", 71, AlarmTest::Bit, 0},
    {"glacio8000_18", "12017", 2, "锁定", "锁定", 72, AlarmTest::Lock, 0},
    {"glacio8000_19", "12017", 2, "高压锁定", "高压锁定", 73, AlarmTest::LockFlag, 0},
    {"glacio8000_20", "12017", 2, "低压锁定", "低压锁定", 73, AlarmTest::LockFlag, 1},
    {"glacio8000_21", "12017", 2, "排气锁定", "排气锁定", 73, AlarmTest::LockFlag, 2},
};
constexpr std::size_t kExpectedAlarmCount = sizeof kExpectedAlarms / sizeof kExpectedAlarms[0];
static_assert(kExpectedAlarmCount == 19, "the unit reports nineteen alarms");

// A status-bit byte is active only at exactly 1; the lock state when its low
// three bits read 3; a lock-out when its own bit is set.
bool expected_active(const ExpectedAlarm& a, const RecordImage& record) {
    const unsigned byte = record[a.offset];
    switch (a.test) {
        case AlarmTest::Bit: return byte == 1;
        case AlarmTest::Lock: return (byte & 7u) == 3;
        case AlarmTest::LockFlag: return ((byte >> a.bit) & 1u) != 0;
    }
    return false;
}

int g_action = 0;  // number of the action being checked, for the message

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-actions: action %d: %s\n", g_action, what);
    std::abort();
}

using fuzzing::Input;

standin::Host& host() { return standin::Host::instance(); }

struct Config {
    bool ao_result = false;
    bool batch_result = false;
    std::size_t ao_names = 0;  // keys in ao_names_
};

// The analog keys the host lists, in order, and the value each has in
// ao_values_ (NaN: none, so the round end skips it); ao_values_ also holds a
// key that is not listed.
struct AnalogKey {
    const char* key;
    float value;
};
const AnalogKey kAnalogKeys[] = {{"ao_a", 1.5f}, {"ao_missing", NAN}, {"ao_b", -2.25f}};

void apply_host_config(const Config& c) {
    host().clear();
    host().check_ao_report_result = c.ao_result;
    host().batch_check_result = c.batch_result;
}

// What the device must hold; it changes only as the actions say.
struct Model {
    std::int32_t cmd_state = 0;
    std::int32_t ctl_status = glacio::CTL_PENDING;
    unsigned char setpoint[2] = {0xFF, 0xFF};
    RecordImage record{};
    bool data_ready = false;
};

// What one action is to do, worked out before it runs.
struct Expect {
    Model after;
    std::vector<HostCall> calls;       // host calls in order, with every argument
    bool round_end = false;            // the calls end a round (RoundDone)
    bool frame_refused = false;        // a poll answer too short to be read
    int result = INT_MIN;              // expected result of process_payload, if any
    bool setpoint_after_open = false;  // the set-point bytes change after OpenPort
};

// The record image as the host's get_ttime packs the local time into it.
void put_stamp(RecordImage& record, const boost::posix_time::ptime& t) {
    unsigned char* p = record.data() + proving::kTimeOffset;
    const auto date = t.date();
    const auto time = t.time_of_day();
    const auto year = static_cast<unsigned>(date.year());
    p[0] = static_cast<unsigned char>(year & 0xFF);
    p[1] = static_cast<unsigned char>(year >> 8);
    p[2] = static_cast<unsigned char>(date.month().as_number());
    p[3] = static_cast<unsigned char>(date.day());
    p[4] = static_cast<unsigned char>(time.hours());
    p[5] = static_cast<unsigned char>(time.minutes());
    p[6] = static_cast<unsigned char>(time.seconds());
}

HostCall call(const char* name, const SMDVDevice* device) {
    HostCall c;
    c.name = name;
    c.device = device;
    return c;
}

// What differs between a logged call and the expected one, or nullptr.
const char* difference(const HostCall& got, const HostCall& want) {
    if (got.name != want.name) return "another host call";
    if (got.device != want.device) return "another device";
    if (got.ints != want.ints) return "other integer arguments";
    if (got.texts != want.texts) return "other text arguments";
    if (got.bytes != want.bytes) return "another byte buffer";
    if (!(got.value == want.value)) return "another float argument";
    if (got.flag != want.flag) return "another bool argument";
    return nullptr;
}

// A control buffer as the operand byte gives it: below 0xF0 one of op % sizes
// bytes, else no buffer and the length op - 0xF8 (negative ones included).
std::unique_ptr<unsigned char[]> control_buffer(Input& in, int sizes, int& length) {
    const std::uint8_t op = in.u8();
    if (op >= 0xF0) {
        length = op - 0xF8;
        return nullptr;
    }
    length = op % sizes;
    return std::unique_ptr<unsigned char[]>(new unsigned char[static_cast<std::size_t>(length)]);
}

class Harness {
public:
    explicit Harness(const Config& config) : config_(config) {
        dev_.ao_values_ = {{"ao_unlisted", 9.0f}};
        for (std::size_t i = 0; i < config.ao_names && i < 3; ++i) {
            const AnalogKey& k = kAnalogKeys[i];
            dev_.ao_names_.push_back(k.key);
            if (std::isnan(k.value)) continue;
            dev_.ao_values_[k.key] = k.value;
            ao_checked_.push_back(k);
        }
        model_.cmd_state = dev_.cmd_state_;
        check_state("the new device is not as constructed");
    }

    void run(Input& in) {
        while (!in.empty()) {
            ++g_action;
            step(in);
        }
    }

private:
    void step(Input& in) {
        apply_host_config(config_);
        if (armed_ != nullptr) host().throw_next(armed_);
        const char* armed = armed_;
        armed_ = nullptr;
        before_ = snapshot();
        rules_before_ = dev_.batch_rules_.size();
        switch (in.u8() % 9) {
            case 0: refresh(armed); break;
            case 1: frame(in, armed); break;
            case 2: control(in, armed); break;
            case 3: cache(in, armed, false); break;
            case 4: cache(in, armed, true); break;
            case 5: value(in); break;
            case 6: set_state(in); break;
            case 7: dev_.batch_rules_.resize(dev_.batch_rules_.size() + in.u8() % 8); break;
            case 8: armed_ = kHostCalls[in.u8() % kHostCallCount]; break;
        }
        require(dev_.ctl_status_ == glacio::CTL_PENDING || dev_.ctl_status_ == glacio::CTL_OK ||
                    dev_.ctl_status_ == glacio::CTL_FAILED,
                "the control status is not -1, 1 or 3");
    }

    RecordImage snapshot() const {
        RecordImage r;
        std::memcpy(r.data(), glacio::record_bytes(dev_.data_), r.size());
        return r;
    }

    HostCall request(std::uint8_t code, const std::vector<unsigned char>& data = {}) const {
        HostCall c = call("write_pmbus_cmd", &dev_);
        c.ints = {glacio::kDeviceClass, code, static_cast<long long>(data.size())};
        c.bytes = data;
        return c;
    }

    // The calls of a round end over the record e.after holds; the record the
    // host gets is filled in once the stamp is known.
    void add_round_end(Expect& e) const {
        e.round_end = true;
        e.after.data_ready = true;
        e.calls.push_back(call("get_ttime", nullptr));
        HostCall sp = call("SendSP", &dev_);
        sp.ints = {5031, static_cast<long long>(glacio::kRecordSize)};
        e.calls.push_back(sp);
        e.calls.push_back(call("Reset", &dev_));
        for (std::size_t i = 0; i < kExpectedAlarmCount; ++i) {
            const ExpectedAlarm& row = kExpectedAlarms[i];
            HostCall c = call("CheckThresholdBool", &dev_);
            c.ints = {row.level, static_cast<long long>(i + 1)};
            c.texts = {row.key, row.alarm_id, row.name, row.description};
            c.flag = expected_active(row, e.after.record);
            e.calls.push_back(c);
        }
        for (const AnalogKey& k : ao_checked_) {
            HostCall ao = call("CheckAOReport", &dev_);
            ao.texts = {k.key};
            ao.value = k.value;
            e.calls.push_back(ao);
            HostCall th = call("CheckThreshold", &dev_);
            th.texts = {k.key, ""};
            th.value = k.value;
            th.ints = {1};
            e.calls.push_back(th);
        }
        HostCall batch = call("DoBatchCheckThreshold", &dev_);
        batch.ints = {static_cast<long long>(rules_before_)};
        e.calls.push_back(batch);
        HostCall history = call("SaveDeviceHistory", &dev_);
        history.ints = {static_cast<long long>(glacio::kRecordSize)};
        e.calls.push_back(history);
    }

    // Runs `op` with the host armed to throw at `armed`, and checks the calls
    // it made against `e`: all of them, or those up to the first one of the
    // armed name, which must then have thrown. Returns true when it ran to
    // its end.
    template <typename Op>
    bool run_checked(Expect& e, const char* armed, Op&& op) {
        std::size_t stop = e.calls.size();
        for (std::size_t i = 0; armed != nullptr && i < e.calls.size(); ++i)
            if (e.calls[i].name == armed) {
                stop = i;
                break;
            }
        const boost::posix_time::ptime time_before = dev_.update_time_;
        const auto earliest = boost::posix_time::second_clock::local_time();
        bool threw = false;
        try {
            op();
        } catch (const std::runtime_error& err) {
            require(std::strcmp(err.what(), "injected") == 0,
                    "an exception the host did not raise");
            threw = true;
        }
        const auto latest = boost::posix_time::second_clock::local_time();
        const std::vector<HostCall> calls = host().calls();
        require(threw == (stop != e.calls.size()),
                "an armed host call did not throw, or one threw unarmed");

        // The round end takes the local time before its first call, get_ttime,
        // and stamps the record once that call has returned.
        bool begun = false;
        bool stamped = false;
        for (std::size_t i = 0; e.round_end && i < e.calls.size(); ++i)
            if (e.calls[i].name == "get_ttime") {
                begun = i <= stop;
                stamped = i < stop;
            }
        if (begun) {
            const boost::posix_time::ptime t = dev_.update_time_;
            require(!t.is_special() && t >= earliest && t <= latest &&
                        t.time_of_day().fractional_seconds() == 0,
                    "the round's time is not the local time in whole seconds");
        } else {
            require(dev_.update_time_ == time_before, "the round's time changed without a round");
        }
        if (stamped) put_stamp(e.after.record, dev_.update_time_);
        for (HostCall& c : e.calls)
            if (c.name == "SendSP" || c.name == "SaveDeviceHistory")
                c.bytes.assign(e.after.record.begin(), e.after.record.end());

        const std::size_t due = stop == e.calls.size() ? stop : stop + 1;
        for (std::size_t i = 0; i < calls.size() && i < due; ++i) {
            if (const char* what = difference(calls[i], e.calls[i])) {
                std::fprintf(stderr, "glacio-fuzz-actions: action %d: host call %zu (%s): %s\n",
                             g_action, i + 1, e.calls[i].name.c_str(), what);
                require(false, "a host call is not the one the action calls for");
            }
        }
        require(calls.size() == due, "the host calls are not the ones the action calls for");
        check_round(e, threw);
        return !threw;
    }

    void check_round(const Expect& e, bool threw) {
        if (e.round_end && !threw) {
            require(dev_.batch_rules_.empty(), "batch rules left after a round end");
            require(dev_.signal_seq_ == 20, "a round end without nineteen alarm reports");
            const bool flag = (config_.ao_result && !ao_checked_.empty()) || config_.batch_result;
            require(dev_.report_flag_ == flag, "the report flag is not what the checks answered");
        } else {
            require(dev_.batch_rules_.size() == rules_before_,
                    "batch rules changed without a round end");
        }
    }

    // Compares the device with the model.
    void check_state(const char* what) {
        const RecordImage now = snapshot();
        require(dev_.cmd_state_ == model_.cmd_state, what);
        require(dev_.ctl_status_ == model_.ctl_status, what);
        require(std::memcmp(dev_.setpoint_be_, model_.setpoint, 2) == 0, what);
        require(now == model_.record, what);
        require(dev_.data_ready_ == model_.data_ready, what);
    }

    void refresh(const char* armed) {
        Expect e;
        e.after = model_;
        e.calls = {call("RefreshStatus", &dev_), request(glacio::kPollSequence[0].request)};
        e.after.cmd_state = glacio::kPollSequence[0].state;
        int result = 0;
        const bool done = run_checked(e, armed, [&] { result = dev_.RefreshStatus(); });
        // The host's own RefreshStatus runs before the device takes a state.
        if (!done && armed != nullptr && std::strcmp(armed, "RefreshStatus") == 0)
            e.after.cmd_state = model_.cmd_state;
        require(!done || result == 1, "RefreshStatus did not answer 1");
        model_ = e.after;
        check_state("RefreshStatus left the device other than it must");
    }

    void frame(Input& in, const char* armed) {
        auto f = std::make_unique<PMBusFrame>();
        *f = PMBusFrame{};
        f->status = in.u8();
        f->length = in.u16();
        const std::size_t n = in.u8();
        for (std::size_t i = 0; i < n; ++i) f->data[i] = in.u8();

        Expect e;
        e.after = model_;
        if (glacio::is_control_state(model_.cmd_state)) {
            e.after.ctl_status = f->status == 0 ? glacio::CTL_OK : glacio::CTL_FAILED;
            e.calls = {call("Reset", &dev_)};
            e.result = 0;
        } else if (const PollStep* s = glacio::find_poll_step(model_.cmd_state)) {
            if (s->min_length != 0 && f->length < s->min_length) {
                e.frame_refused = true;
                e.result = s->short_result;
            } else {
                proving::apply_answer(s->request, f->data, e.after.record);
                if (s->next_state == 0) {
                    add_round_end(e);
                    e.result = 0;
                } else {
                    e.after.cmd_state = s->next_state;
                    e.calls = {request(glacio::find_poll_step(s->next_state)->request)};
                    e.result = 1;
                }
            }
        } else {
            e.result = 1;
        }

        dev_.rx_frame_ = f.get();
        int result = INT_MIN;
        const bool done = run_checked(e, armed, [&] { result = dev_.process_payload(); });
        require(!done || result == e.result, "process_payload answered other than it must");
        if (e.frame_refused) require(snapshot() == before_, "a refused frame changed the record");
        model_ = e.after;
        check_state("an answer left the device other than it must");
    }

    void control(Input& in, const char* armed) {
        const std::uint8_t code_op = in.u8();
        const int code = code_op < 0xF0 ? 96 + code_op % 16 : in.i32();
        // Buffers of exactly their stated size, so that a read or write past
        // them is caught by AddressSanitizer.
        int in_len = 0;
        const auto in_buf = control_buffer(in, 8, in_len);
        for (int i = 0; in_buf != nullptr && i < in_len; ++i)
            in_buf[static_cast<std::size_t>(i)] = in.u8();
        int out_size = 0;
        const auto out_buf = control_buffer(in, 9, out_size);
        if (out_buf != nullptr)
            std::memset(out_buf.get(), 0xA5, static_cast<std::size_t>(out_size));
        const bool room = out_buf != nullptr && out_size >= 4;

        Expect e;
        e.after = model_;
        const ControlCode* c = glacio::find_control_code(code);
        std::int32_t out_value = 0;
        bool writes_out = false;
        bool writes_len = false;
        int out_len_value = 0;
        if (c == nullptr || c->action == ControlAction::ReadStatus) {
            writes_len = true;
            writes_out = room;
            out_len_value = room ? 4 : 0;
            out_value = c == nullptr ? glacio::CTL_UNSUPPORTED : model_.ctl_status;
        } else {
            bool valid = true;
            unsigned char sp[2] = {0, 0};
            if (c->setpoint) {
                valid = in_buf != nullptr && in_len == 2;
                if (valid) {
                    std::int16_t v;
                    std::memcpy(&v, in_buf.get(), sizeof v);
                    // The unit takes tenths as a signed 16-bit word; a value
                    // whose tenths do not fit is refused, not wrapped, and
                    // reads back as a failed command; a control command
                    // still in the command state is dropped, so its late
                    // answer cannot read back as this one's success.
                    const long tenths = long{v} * 10;
                    valid = tenths >= INT16_MIN && tenths <= INT16_MAX;
                    if (!valid) {
                        e.after.ctl_status = glacio::CTL_FAILED;
                        const std::int32_t s = model_.cmd_state;
                        if (s == 100 || s == 102 || s == 106) e.after.cmd_state = 0;
                    }
                    const auto word = static_cast<std::uint16_t>(tenths);
                    sp[0] = static_cast<unsigned char>(word >> 8);
                    sp[1] = static_cast<unsigned char>(word & 0xFF);
                }
            }
            if (valid) {
                e.after.cmd_state = c->code;
                e.after.ctl_status = glacio::CTL_PENDING;
                std::vector<unsigned char> data = {c->lead};
                if (c->setpoint) data.insert(data.end(), {sp[0], sp[1]});
                e.calls = {call("OpenPort", &dev_), request(c->request, data)};
                if (c->setpoint) {
                    e.after.setpoint[0] = sp[0];
                    e.after.setpoint[1] = sp[1];
                    e.setpoint_after_open = true;
                }
                writes_out = room;
                writes_len = room;
                out_len_value = 4;
                out_value = glacio::CTL_OK;
            }
        }

        int out_len = -12345;
        int result = INT_MIN;
        const bool done = run_checked(e, armed, [&] {
            result =
                dev_.DeviceIoControl(code, in_buf.get(), in_len, out_buf.get(), out_size, out_len);
        });
        if (!done) {
            // Thrown by OpenPort: the set-point bytes are taken only after it.
            if (e.setpoint_after_open && std::strcmp(armed, "OpenPort") == 0)
                std::memcpy(e.after.setpoint, model_.setpoint, 2);
            writes_out = false;
            writes_len = false;
        }
        require(!done || result == 0, "DeviceIoControl did not return 0");
        require(out_len == (writes_len ? out_len_value : -12345), "the output length is wrong");
        for (int i = 0; out_buf != nullptr && i < out_size; ++i) {
            unsigned char want = 0xA5;
            if (writes_out && i < 4) {
                unsigned char v[4];
                std::memcpy(v, &out_value, 4);
                want = v[i];
            }
            require(out_buf[static_cast<std::size_t>(i)] == want, "the output buffer is wrong");
        }
        model_ = e.after;
        check_state("a control request left the device other than it must");
    }

    void cache(Input& in, const char* armed, bool text) {
        const std::uint8_t size_op = in.u8();
        const std::size_t size = size_op >= 0x80 ? glacio::kRecordSize : size_op;
        const std::vector<unsigned char> blob = in.bytes(size);

        Expect e;
        e.after = model_;
        const bool accepted = size == glacio::kRecordSize;
        if (accepted) {
            std::memcpy(e.after.record.data(), blob.data(), size);
            add_round_end(e);
        }
        bool result = !accepted;
        const bool done = run_checked(e, armed, [&] {
            if (text)
                result = dev_.LoadFromCache(std::string(blob.begin(), blob.end()));
            else
                result = dev_.LoadFromCache(blob.data(), static_cast<int>(blob.size()));
        });
        require(!done || result == accepted, "LoadFromCache answered other than it must");
        if (!accepted) require(snapshot() == before_, "a refused blob changed the record");
        model_ = e.after;
        check_state("a cache load left the device other than it must");
    }

    void value(Input& in) {
        const unsigned index = in.u8();
        const std::vector<unsigned char> name = in.bytes(in.u8());
        const VQZ_Glacio8000& dev = dev_;
        bool threw = false;
        try {
            (void)dev.Get_Value(index, std::string(name.begin(), name.end()));
        } catch (const std::out_of_range& e) {
            threw = true;
            require(std::strcmp(e.what(), model_.data_ready ? "不支持变量" : "数据未就绪") == 0,
                    "Get_Value failed with the wrong text");
        }
        require(threw, "Get_Value answered");
        require(host().calls().empty(), "Get_Value called the host");
        check_state("Get_Value changed the device");
    }

    void set_state(Input& in) {
        const std::uint8_t op = in.u8();
        const std::int32_t state =
            op < 0xF0 ? kStates[op % (sizeof kStates / sizeof kStates[0])] : in.i32();
        dev_.cmd_state_ = state;
        model_.cmd_state = state;
    }

    Config config_;
    std::vector<AnalogKey> ao_checked_;  // listed keys with a value, in list order
    VQZ_Glacio8000 dev_;
    Model model_;
    RecordImage before_{};
    std::size_t rules_before_ = 0;
    const char* armed_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The round-end line goes to standard output at every round; keep it off
    // the fuzzer's console.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t c = in.u8();
    Config config;
    config.ao_result = (c & 1) != 0;
    config.batch_result = (c & 2) != 0;
    config.ao_names = (c >> 2) & 3;
    g_action = 0;
    apply_host_config(config);
    {
        Harness h(config);
        h.run(in);
    }
    host().clear();
    return 0;
}
