// A telemetry record read back into named values, for the host tools.
//
// Reads the 81 bytes through the record reader, over the driver's own layout
// and alarm tables, so the tools can never disagree with the plugin about
// the format.
#pragma once

#include "glacio8000/alarms.h"
#include "host/record/reader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// What a round line shows of a record: the data id, the readings unpacked from their
// little-endian float images, the raw 0x43 byte, the time and the alarms.
struct RecordView {
    std::uint32_t data_id;
    float analog_42[record_field("analog_42").count];
    std::uint8_t byte_43;
    float analog_47[record_field("analog_47").count];
    RecordTime time;
    std::vector<const glacio::AlarmRow*> active_alarms;  // in table order
};

// `record` holds glacio::kRecordSize bytes.
RecordView view_record(const unsigned char* record);

// "2025-03-09 07:05:10", each part as the bytes hold it, even when they are
// no date ("2025-138-09 07:222:10").
std::string time_text(const RecordTime& t);

// True when the parts name a moment of the calendar: year 1 to 9999, month 1
// to 12, a day of that month, hour 0 to 23, minute and second 0 to 59.
bool is_date(const RecordTime& t);

// The alarms of the driver's table that are active in the record, in table order.
std::vector<const glacio::AlarmRow*> active_alarms(const unsigned char* record);

}  // namespace tool
