// Shared test fixture: one fresh device on a freshly cleared stand-in host,
// strict, so that the device gets no more than the host guarantees.
#pragma once

#include "glacio8000/device.h"
#include "glacio8000/record.h"
#include "host/standin/recorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

class DeviceTest : public ::testing::Test {
protected:
    DeviceTest() {
        host().clear();
        host().strict = true;
    }
    ~DeviceTest() override { host().clear(); }

    static standin::Host& host() { return standin::Host::instance(); }
    const std::vector<standin::HostCall>& calls() const { return host().calls(); }

    // The logged calls of one name, in order.
    std::vector<standin::HostCall> calls_named(const std::string& name) const {
        std::vector<standin::HostCall> out;
        for (const auto& c : calls())
            if (c.name == name) out.push_back(c);
        return out;
    }

    // Hands one decoded answer to the device: `data` from data byte 0, zero
    // beyond it, in a frame of the size the host guarantees for `length`.
    int answer(std::uint16_t length, std::initializer_list<std::uint8_t> data = {},
               std::uint8_t status = 0) {
        frame_.reset();
        frame_.emplace(status, length, data.begin(), data.size());
        dev.rx_frame_ = frame_->frame();
        return dev.process_payload();
    }

    // One whole poll round: RefreshStatus and the five answers, each long
    // enough, with the given data for the answers to 0x42, 0x47 and 0x82.
    void poll_round(std::initializer_list<std::uint8_t> a42 = {},
                    std::initializer_list<std::uint8_t> a47 = {},
                    std::initializer_list<std::uint8_t> a82 = {}) {
        dev.RefreshStatus();
        answer(12, a42);
        answer(0);
        answer(4);
        answer(12, a47);
        answer(12, a82);
    }

    const unsigned char* record() const { return glacio::record_bytes(dev.data_); }
    std::vector<unsigned char> record_copy() const {
        return {record(), record() + glacio::kRecordSize};
    }

    VQZ_Glacio8000 dev;
    std::optional<standin::FrameImage> frame_;
};
