// A telemetry record as a JsonCpp value, for `glacio-host decode --json`
// (written with common/json_writer's json_text). The lines of `run --json`
// and the history listing write the same text straight from the bytes
// (json_text.h).
//
// The house convention of the tools' JSON: readings are numbers in decimal
// (23.5; the shortest form that reads back as the stored float, which for
// what the unit sends is its tenths), raw bytes are text in hex with "0x"
// ("0x5A"), status bits are numbers as stored (0, 1, or what a cached record
// holds), and the whole record is its 81 bytes as upper-case hex.
#pragma once

#include <json/value.h>

#include <string>

namespace tool {

// `record` holds glacio::kRecordSize bytes. Members:
//   "record": the bytes in hex;
//   every field of the driver's layout table by its name (a field of one
//   element is a value, one of several an array): data_id a number, the
//   readings numbers (null for NaN or an infinity), byte_43, byte_82_2,
//   lock_state and lock_flags "0x..", the bits_82_* numbers;
//   "update_time": {year, month, day, hour, minute, second, text, date},
//   `date` false when the bytes name no moment of the calendar;
//   "alarms": the active alarms in table order, each {key, alarm_id, id,
//   level, name, label}: alarm_id and id the same (id kept for the readers
//   of earlier versions; alarm_id as the status JSON, the metrics and the
//   history name it), name the unit's own text, label English.
Json::Value record_json(const unsigned char* record);

}  // namespace tool
