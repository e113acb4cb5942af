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
// bytes, record and data-ready flag must equal the device's, the host calls
// must be exactly the ones the action calls for, in order and with the right
// arguments, and in particular: a publication only comes from the answer to
// 0x82, the lock answer (state 6) or an accepted cache blob; a refused frame
// changes no record byte; a round end that returns leaves batch_rules_
// empty; the control status is -1, 1 or 3. A broken rule aborts with a
// message, which libFuzzer reports with the input.
#include "bench/answer_model.h"

#include "glacio8000/alarms.h"
#include "glacio8000/device.h"
#include "glacio8000/protocol.h"
#include "host/recorder.h"

#include <climits>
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

int g_action = 0;  // number of the action being checked, for the message

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-actions: action %d: %s\n", g_action, what);
    std::abort();
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    std::uint8_t u8() { return p_ == end_ ? 0 : *p_++; }
    std::uint16_t u16() {
        const std::uint16_t low = u8();
        return static_cast<std::uint16_t>(low | u8() << 8);
    }
    std::int32_t i32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{u8()} << (8 * i);
        std::int32_t s;
        std::memcpy(&s, &v, sizeof s);
        return s;
    }
    std::vector<unsigned char> bytes(std::size_t n) {
        std::vector<unsigned char> out(n);
        for (unsigned char& b : out) b = u8();
        return out;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

standin::Host& host() { return standin::Host::instance(); }

struct Config {
    bool ao_result = false;
    bool batch_result = false;
    std::size_t ao_names = 0;    // keys in ao_names_
    std::size_t ao_checked = 0;  // of them, keys that have a value
};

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
    std::vector<std::string> calls;  // host calls in order
    bool round_end = false;          // the calls end a round (RoundDone)
    bool frame_refused = false;      // a poll answer too short to be read
    int result = INT_MIN;            // expected result of process_payload, if any
    // For a control command: what reaches the output buffer.
    bool sends_request = false;
    std::uint8_t request = 0;
    std::vector<unsigned char> request_data;
    bool setpoint_after_open = false;  // the set-point bytes change after OpenPort
};

void add_round_end(Expect& e, const Config& c) {
    e.round_end = true;
    e.after.data_ready = true;
    e.calls.insert(e.calls.end(), {"get_ttime", "SendSP", "Reset"});
    e.calls.insert(e.calls.end(), glacio::kAlarmCount, "CheckThresholdBool");
    for (std::size_t i = 0; i < c.ao_checked; ++i)
        e.calls.insert(e.calls.end(), {"CheckAOReport", "CheckThreshold"});
    e.calls.insert(e.calls.end(), {"DoBatchCheckThreshold", "SaveDeviceHistory"});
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
        static const char* const kKeys[] = {"ao_a", "ao_missing", "ao_b"};
        for (std::size_t i = 0; i < config.ao_names && i < 3; ++i)
            dev_.ao_names_.push_back(kKeys[i]);
        dev_.ao_values_ = {{"ao_a", 1.5f}, {"ao_b", -2.25f}, {"ao_unlisted", 9.0f}};
        std::size_t checked = 0;
        for (const std::string& key : dev_.ao_names_) checked += dev_.ao_values_.count(key);
        config_.ao_checked = checked;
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

    // Runs `op` with the host armed to throw at `armed`, and checks the calls
    // it made against `e`: all of them, or those up to the first one of the
    // armed name, which must then have thrown. Returns true when it ran to
    // its end.
    template <typename Op>
    bool run_checked(const Expect& e, const char* armed, Op&& op) {
        std::size_t stop = e.calls.size();
        for (std::size_t i = 0; armed != nullptr && i < e.calls.size(); ++i)
            if (e.calls[i] == armed) {
                stop = i;
                break;
            }
        bool threw = false;
        try {
            op();
        } catch (const std::runtime_error& err) {
            require(std::strcmp(err.what(), "injected") == 0,
                    "an exception the host did not raise");
            threw = true;
        }
        const std::vector<HostCall> calls = host().calls();
        std::vector<std::string> want(
            e.calls.begin(), e.calls.begin() + static_cast<std::ptrdiff_t>(
                                                   stop == e.calls.size() ? stop : stop + 1));
        std::vector<std::string> got;
        for (const HostCall& c : calls) got.push_back(c.name);
        require(got == want, "the host calls are not the ones the action calls for");
        require(threw == (stop != e.calls.size()),
                "an armed host call did not throw, or one threw unarmed");
        check_calls(e, calls, threw);
        return !threw;
    }

    void check_calls(const Expect& e, const std::vector<HostCall>& calls, bool threw) {
        const RecordImage now = snapshot();
        bool published = false;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const HostCall& c = calls[i];
            if (c.name == "SendSP") {
                published = true;
                require(e.round_end, "a publication without a round end");
                require(c.ints == std::vector<long long>{5031, 81} && !c.flag,
                        "published with the wrong type, size or flag");
                require(c.bytes.size() == now.size() &&
                            std::memcmp(c.bytes.data(), now.data(), now.size()) == 0,
                        "the published record is not the device's record");
                require(proving::stamped_with(now.data(), dev_.update_time_),
                        "the published record is not stamped with the round's time");
            } else if (c.name == "SaveDeviceHistory") {
                require(c.ints == std::vector<long long>{81} &&
                            std::memcmp(c.bytes.data(), now.data(), now.size()) == 0,
                        "the history entry is not the device's record");
            } else if (c.name == "CheckThresholdBool") {
                const std::size_t row = i - 3;
                require(row < glacio::kAlarmCount, "an alarm report out of place");
                const glacio::AlarmRow& a = glacio::kAlarmTable[row];
                require(
                    c.ints == std::vector<long long>{a.level, static_cast<long long>(row + 1)} &&
                        c.texts[0] == a.key && c.flag == glacio::alarm_active(a, now.data()),
                    "an alarm report with the wrong level, sequence, key or state");
            } else if (c.name == "DoBatchCheckThreshold") {
                require(c.ints == std::vector<long long>{static_cast<long long>(rules_before_)},
                        "the batch check did not get the host's rules");
            } else if (c.name == "write_pmbus_cmd") {
                require(e.sends_request && c.ints.size() == 3 &&
                            c.ints[0] == glacio::kDeviceClass && c.ints[1] == e.request &&
                            c.ints[2] == static_cast<long long>(e.request_data.size()) &&
                            c.bytes == e.request_data,
                        "a request other than the one due");
            }
        }
        // The round end stamps the record just before it publishes it; without
        // a publication the time stamp is what the action left (a cached blob
        // brings its own).
        if (!published)
            require(std::memcmp(now.data() + proving::kTimeOffset,
                                e.after.record.data() + proving::kTimeOffset, kTimeStampSize) == 0,
                    "the time stamp changed without a publication");
        if (e.round_end && !threw) {
            require(dev_.batch_rules_.empty(), "batch rules left after a round end");
            require(dev_.signal_seq_ == 20, "a round end without nineteen alarm reports");
            const bool flag = (config_.ao_result && config_.ao_checked > 0) || config_.batch_result;
            require(dev_.report_flag_ == flag, "the report flag is not what the checks answered");
        } else {
            require(dev_.batch_rules_.size() == rules_before_,
                    "batch rules changed without a round end");
        }
    }

    // Compares the device with the model; the time stamp is the device's own.
    void check_state(const char* what) {
        const RecordImage now = snapshot();
        std::memcpy(model_.record.data() + proving::kTimeOffset, now.data() + proving::kTimeOffset,
                    kTimeStampSize);
        require(dev_.cmd_state_ == model_.cmd_state, what);
        require(dev_.ctl_status_ == model_.ctl_status, what);
        require(std::memcmp(dev_.setpoint_be_, model_.setpoint, 2) == 0, what);
        require(now == model_.record, what);
        require(dev_.data_ready_ == model_.data_ready, what);
    }

    void refresh(const char* armed) {
        Expect e;
        e.after = model_;
        e.calls = {"RefreshStatus", "write_pmbus_cmd"};
        e.sends_request = true;
        e.request = glacio::kPollSequence[0].request;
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
            e.calls = {"Reset"};
            e.result = 0;
        } else if (const PollStep* s = glacio::find_poll_step(model_.cmd_state)) {
            if (s->min_length != 0 && f->length < s->min_length) {
                e.frame_refused = true;
                e.result = s->short_result;
            } else {
                proving::apply_answer(s->request, f->data, e.after.record);
                if (s->next_state == 0) {
                    add_round_end(e, config_);
                    e.result = 0;
                } else {
                    e.after.cmd_state = s->next_state;
                    e.calls = {"write_pmbus_cmd"};
                    e.sends_request = true;
                    e.request = glacio::find_poll_step(s->next_state)->request;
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
                    // reads back as a failed command.
                    const long tenths = long{v} * 10;
                    valid = tenths >= INT16_MIN && tenths <= INT16_MAX;
                    if (!valid) e.after.ctl_status = glacio::CTL_FAILED;
                    const auto word = static_cast<std::uint16_t>(tenths);
                    sp[0] = static_cast<unsigned char>(word >> 8);
                    sp[1] = static_cast<unsigned char>(word & 0xFF);
                }
            }
            if (valid) {
                e.after.cmd_state = c->code;
                e.after.ctl_status = glacio::CTL_PENDING;
                e.calls = {"OpenPort", "write_pmbus_cmd"};
                e.sends_request = true;
                e.request = c->request;
                e.request_data = {c->lead};
                if (c->setpoint) {
                    e.request_data.insert(e.request_data.end(), {sp[0], sp[1]});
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
            add_round_end(e, config_);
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
