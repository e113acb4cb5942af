// VQZ_Glacio8000: the air-conditioner device as the host sees it.
//
// This is the driver's boundary with the host framework; the decoding and
// the tables it uses are in protocol.h and alarms.h.
#pragma once

#include "framework/uni_data_device.h"
#include "glacio8000/record.h"

#include <cstdint>
#include <string>

class VQZ_Glacio8000 : public UniDataDevice<Glacio8000_data_t, PMBusProtocol, 5031> {
public:
    static constexpr const char* kDeviceType = "vqz_glacio8000";

    VQZ_Glacio8000();

    std::string Get_Value(unsigned int index, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                        int& out_len) override;
    ~VQZ_Glacio8000() override;
    int RefreshStatus() override;
    int process_payload() override;
    void RunCheckThreshold() override;

    std::int32_t ctl_status_;         // status of the last control command (ControlStatus)
    unsigned char setpoint_be_[2];    // last set-point word sent, high byte first
};
