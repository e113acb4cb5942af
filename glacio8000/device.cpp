#include "glacio8000/device.h"

#include "glacio8000/alarms.h"
#include "glacio8000/protocol.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

using namespace glacio;

namespace {

// The alarm texts as the host's report call takes them, made once when the
// plugin is loaded so that a round end allocates nothing.
struct AlarmTexts {
    std::string key, alarm_id, name, description;
};

std::array<AlarmTexts, kAlarmCount> make_alarm_texts() {
    std::array<AlarmTexts, kAlarmCount> texts;
    for (std::size_t i = 0; i < kAlarmCount; ++i) {
        const AlarmRow& row = kAlarmTable[i];
        texts[i] = {row.key, row.alarm_id, row.name, row.description};
    }
    return texts;
}

const std::array<AlarmTexts, kAlarmCount> kAlarmTexts = make_alarm_texts();

// The report of row I of the alarm table. The row is a constant, so its
// record offset, mask, value and level become part of the code.
template <std::size_t I>
void report_alarm(VQZ_Glacio8000& dev) {
    constexpr const AlarmRow& row = kAlarmTable[I];
    const AlarmTexts& texts = kAlarmTexts[I];
    const bool active = alarm_active(row, dev.bytes());
    const unsigned short seq = dev.signal_seq_;
    dev.signal_seq_ = static_cast<std::uint16_t>(seq + 1);
    dev.CheckThresholdBool(row.level, texts.key, texts.alarm_id, texts.name, texts.description,
                           active, seq);
}

// Every row, in table order (a fold over the comma operator runs left to right).
template <std::size_t... I>
void report_alarms(VQZ_Glacio8000& dev, std::index_sequence<I...>) {
    (report_alarm<I>(dev), ...);
}

// An answer in the command state of poll row I. The row is a constant, so its
// minimum length, its store, the round's end and the next request become part
// of the code.
template <std::size_t I>
int take_answer(VQZ_Glacio8000& dev) {
    constexpr const PollStep& step = kPollSequence[I];
    if constexpr (step.min_length != 0) {
        if (dev.rx_frame_->length < step.min_length) return step.short_result;
    }
    if (step.store != nullptr) step.store(dev.rx_frame_->data, dev.data_);
    if constexpr (step.next_state == 0) {
        dev.RoundDone();
        return 0;
    } else {
        constexpr const PollStep& next = next_poll_step(step);
        dev.cmd_state_ = next.state;
        dev.write_pmbus_cmd(kDeviceClass, next.request);
        return 1;
    }
}

using AnswerFn = int (*)(VQZ_Glacio8000&);

template <std::size_t... I>
constexpr std::array<AnswerFn, sizeof...(I)> answer_handlers(std::index_sequence<I...>) {
    return {take_answer<I>...};
}

// The handler of each poll row, in table order.
constexpr std::array<AnswerFn, kPollSteps> kTakeAnswer =
    answer_handlers(std::make_index_sequence<kPollSteps>{});

// Hands out a 32-bit out-value. The host's buffer need not be aligned.
void put_out_value(void* out, std::int32_t value) { std::memcpy(out, &value, sizeof value); }

}  // namespace

VQZ_Glacio8000::VQZ_Glacio8000() : ctl_status_(CTL_PENDING), setpoint_be_{0xFF, 0xFF} {
    device_type_ = kDeviceType;
    serial_setting_ = 19200;
    protocol_setting_ = 0x21;
    host_flag_ = 1;
}

VQZ_Glacio8000::~VQZ_Glacio8000() = default;

std::string VQZ_Glacio8000::Get_Value(unsigned int, const std::string&) const {
    if (!data_ready_) throw std::out_of_range("数据未就绪");
    throw std::out_of_range("不支持变量");
}

int VQZ_Glacio8000::RefreshStatus() {
    SMDSPDevice::RefreshStatus();
    const PollStep& first = kPollSequence[0];
    cmd_state_ = first.state;
    write_pmbus_cmd(kDeviceClass, first.request);
    return 1;
}

// A control answer is taken whatever round was under way. No control state is
// a poll state, so testing the poll states first, as the five answers of every
// round want, changes no answer's path.
int VQZ_Glacio8000::process_payload() {
    const std::size_t row = poll_row(cmd_state_);
    if (row != kPollSteps) return kTakeAnswer[row](*this);
    if (is_control_state(cmd_state_)) {
        ctl_status_ = rx_frame_->status == 0 ? CTL_OK : CTL_FAILED;
        Reset();
        return 0;
    }
    return 1;
}

void VQZ_Glacio8000::RunCheckThreshold() {
    report_alarms(*this, std::make_index_sequence<kAlarmCount>{});
}

// Control requests answer at once through the out-value; the unit's answer
// arrives later through process_payload() and becomes ctl_status_. A null
// input or output buffer counts as an empty one, so a careless caller cannot
// make the device read or write through it.
int VQZ_Glacio8000::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                                    int& out_len) {
    const bool room = out != nullptr && out_size >= static_cast<int>(sizeof(std::int32_t));
    const ControlCode* c = find_control_code(code);
    if (c == nullptr || c->action == ControlAction::ReadStatus) {
        if (!room) {
            out_len = 0;
            return 0;
        }
        put_out_value(out, c == nullptr ? CTL_UNSUPPORTED : ctl_status_);
        out_len = sizeof(std::int32_t);
        return 0;
    }

    unsigned char setpoint[2] = {0, 0};
    if (c->setpoint) {
        if (in == nullptr || in_len != 2) return 0;
        std::int16_t value;
        std::memcpy(&value, in, sizeof value);
        if (!encode_setpoint(value, setpoint)) {
            // Nothing goes out, and the status reads failed until the next
            // command: neither the previous command's success nor a late
            // answer to a command still awaited may stand for this one, so
            // that command is dropped. A poll round under way goes on.
            ctl_status_ = CTL_FAILED;
            if (is_control_state(cmd_state_)) cmd_state_ = kNoExchange;
            return 0;
        }
    }

    cmd_state_ = c->code;
    ctl_status_ = CTL_PENDING;
    SMDSPDevice::OpenPort();
    std::uint8_t data[3] = {c->lead, 0, 0};
    int count = 1;
    if (c->setpoint) {
        std::memcpy(setpoint_be_, setpoint, sizeof setpoint_be_);
        data[1] = setpoint_be_[0];
        data[2] = setpoint_be_[1];
        count = 3;
    }
    write_pmbus_cmd(kDeviceClass, c->request, data, count);
    if (room) {
        put_out_value(out, CTL_OK);
        out_len = sizeof(std::int32_t);
    }
    return 0;
}
