// The host framework's device classes, as a driver plugin sees them.
//
// The host process supplies everything declared here; a plugin only derives
// from these classes and calls them. The class chain is single inheritance:
//
//   VDeviceInterface <- SMDVDevice <- SMDSPDevice <- PMBusProtocol
//
// and each class adds its new virtual operations behind those of its base, so
// the declaration order below is the order of the shared virtual table. Do not
// reorder, insert or remove a virtual operation: a plugin built against one
// order and a host built against another call the wrong functions.
//
// The few bodies given inline are the host interface's own defaults; they are
// compiled into whoever uses them. Everything else is defined by the host.
#pragma once

#include "framework/host_api.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <json/value.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class SMDController;  // the host's controller object; opaque to devices
class SMDVDevice;

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

// One batch threshold rule. Devices never read or write the fields: they only
// hand the list to the host's DoBatchCheckThreshold and clear it afterwards.
struct HOST_API rule_value {
    std::string key;  // signal key the rule applies to
    int level = 0;    // alarm level reported when the rule trips
    float limit = 0;  // threshold the signal is compared with
};

// The host's packed time value. A device copies the leading kTimeStampSize
// bytes into its records; the layout is
//   byte 0-1  year, little-endian      byte 4  hour (0-23)
//   byte 2    month (1-12)             byte 5  minute (0-59)
//   byte 3    day of month (1-31)      byte 6  second (0-59)
//   byte 7    day of week (0 = Sunday), not part of a record time stamp
using TimeValue = std::array<unsigned char, 8>;
constexpr std::size_t kTimeStampSize = 7;

HOST_API TimeValue get_ttime(const boost::posix_time::ptime& local_time);

// A decoded response as the host hands it to process_payload().
//
//   byte  0 1 2 | 3      | 4 5               | 6 ...
//         (host)| status | length (host order)| data
//
// `length` counts the data bytes that the unit actually sent. Whatever the
// length says, the host keeps at least kMinReadableData data bytes readable
// (zero beyond what arrived), so a device may look at data[0..11] once it has
// checked `length`.
struct HOST_API PMBusFrame {
    static constexpr std::size_t kMinReadableData = 12;
    static constexpr std::size_t kDataCapacity = 256;

    unsigned char reserved[3];  // framing bytes the host keeps for itself
    unsigned char status;       // 0 = the unit reports success
    std::uint16_t length;       // number of data bytes received
    unsigned char data[kDataCapacity];
};
static_assert(offsetof(PMBusFrame, status) == 3 && offsetof(PMBusFrame, length) == 4 &&
                  offsetof(PMBusFrame, data) == 6,
              "frame header layout is fixed");

class HOST_API VDeviceInterface {
public:
    // Value query. The default knows no variable and no data.
    virtual std::string Get_Value(unsigned int index, const std::string& name) const {
        (void)index;
        (void)name;
        throw std::out_of_range("数据未就绪");
    }
    // Text form of a cached record: hands the bytes on to the byte form. A
    // blob longer than an int can count is refused rather than narrowed, so a
    // huge blob can never wrap around to a size the byte form accepts.
    virtual bool LoadFromCache(const std::string& blob) {
        if (blob.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
        return LoadFromCache(reinterpret_cast<const unsigned char*>(blob.data()),
                             static_cast<int>(blob.size()));
    }
    virtual bool LoadFromCache(const unsigned char* data, int size) = 0;
    virtual std::uint32_t DataId() const { return data_id_; }
    virtual const std::string& DeviceType() const { return device_type_; }
    virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                                int& out_len) = 0;
    virtual void RoundDone() = 0;
    virtual bool UseControllerDb() { return use_controller_db_; }
    virtual ~VDeviceInterface();

    std::uint32_t data_id_ = 0;       // the device's data id, given by the host
    std::string device_type_;         // the type text under which the host knows the device
    bool use_controller_db_ = false;  // the device keeps its history in the controller's store
};

class HOST_API SMDVDevice : public VDeviceInterface {
public:
    SMDVDevice();
    ~SMDVDevice() override;

    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                        int& out_len) override;
    virtual void Reset();
    virtual bool InitV(SMDVDevice* parent, unsigned int index, const Json::Value& settings);
    virtual bool Init(std::weak_ptr<SMDController> controller, unsigned int index,
                      const Json::Value& settings);
    virtual int InitSetting(const Json::Value& settings);
    virtual bool IsSupportDevice(const std::string& type) const;
    virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int index) {
        (void)index;
        return {};
    }
    virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices() { return {}; }
    virtual bool SendSP(int data_type, const unsigned char* data, unsigned int size, bool flag);
    virtual bool SendDelayData(int delay);
    virtual bool SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual std::string Get_SP_Value(unsigned int index, const std::string& name);

    // Host services, not virtual.
    bool SaveDeviceHistory(const unsigned char* data, unsigned int size);
    bool CheckAOReport(const std::string& key, float value);
    bool CheckThreshold(const std::string& key, const std::string& text, float& value, int arg);
    bool DoBatchCheckThreshold(std::vector<rule_value>& rules);
    bool CheckThresholdBool(int level, const std::string& key, const std::string& alarm_id,
                            const std::string& name, const std::string& description, bool active,
                            unsigned short seq);

    bool data_ready_ = false;                  // a round has ended or a record was loaded
    bool report_flag_ = false;                 // a check of the last round asked for a report
    boost::posix_time::ptime update_time_;     // local time of the last round end, whole seconds
    std::uint16_t signal_seq_ = 0;             // sequence number of the next alarm report
    std::vector<std::string> ao_names_;        // analog signal keys to check, in order
    std::map<std::string, float> ao_values_;   // analog signal key -> current value
    std::vector<rule_value> batch_rules_;      // rules for the next batch check
    std::map<std::string, int> threshold_levels_;    // signal key -> alarm level
    std::map<std::string, float> threshold_values_;  // signal key -> threshold value
};

class HOST_API SMDSPDevice : public SMDVDevice {
public:
    SMDSPDevice();
    ~SMDSPDevice() override;

    void Reset() override;
    bool Init(std::weak_ptr<SMDController> controller, unsigned int index,
              const Json::Value& settings) override;
    virtual int RefreshStatus();
    virtual int process(unsigned char* bytes, unsigned int size);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* bytes, unsigned int size);
    virtual int SendParityData(const unsigned char* bytes, unsigned int size, EnumParity parity);
    virtual bool OpenPort();
    virtual void ClosePort();

    std::int32_t serial_setting_ = 9600;  // line speed of the serial port, in baud
    std::uint8_t protocol_setting_ = 0;   // protocol version byte carried in every frame
    std::uint8_t host_flag_ = 0;          // address of the unit on the line
};

class HOST_API PMBusProtocol : public SMDSPDevice {
public:
    PMBusProtocol();
    ~PMBusProtocol() override;

    int InitSetting(const Json::Value& settings) override;
    int process(unsigned char* bytes, unsigned int size) override;
    // Called once per decoded response, with rx_frame_ pointing at it.
    virtual int process_payload() = 0;
    virtual void process_error();

    // Sends a request to the unit: device class, request code and optional data.
    int write_pmbus_cmd(std::uint8_t device_class, std::uint8_t code);
    int write_pmbus_cmd(std::uint8_t device_class, std::uint8_t code, const std::uint8_t* data,
                        int count);

    std::int32_t cmd_state_ = 0;             // which request the next answer belongs to
    const PMBusFrame* rx_frame_ = nullptr;   // the response being handled by process_payload
};
