#include "host/record/json.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/common/hex.h"
#include "host/common/json_writer.h"
#include "host/record/alarm_labels.h"
#include "host/record/reader.h"

#include <cmath>
#include <cstdlib>

namespace tool {

namespace {

using glacio::FieldKind;
using glacio::RecordField;

// A float as the double of its shortest decimal form, which the writer
// prints back in that form (23.5, not 23.5000000).
Json::Value reading(float v) {
    if (!std::isfinite(v)) return Json::Value();
    return std::strtod(float_text(v).c_str(), nullptr);
}

Json::Value element(const RecordReader& record, const RecordField& f, std::size_t i) {
    switch (f.kind) {
        case FieldKind::U32: return Json::UInt(record.u32(f, i));
        case FieldKind::Float: return reading(record.real(f, i));
        case FieldKind::Byte: return "0x" + to_hex(record.image(f, i), 1);
        case FieldKind::Bit: return Json::UInt(record.byte(f, i));
        case FieldKind::Time: {
            const RecordTime t = record.time(f);
            Json::Value v(Json::objectValue);
            v["year"] = t.year;
            v["month"] = t.month;
            v["day"] = t.day;
            v["hour"] = t.hour;
            v["minute"] = t.minute;
            v["second"] = t.second;
            v["text"] = time_text(t);
            v["date"] = is_date(t);
            return v;
        }
    }
    return Json::Value();
}

}  // namespace

Json::Value record_json(const unsigned char* bytes) {
    const RecordReader record(bytes);
    Json::Value out(Json::objectValue);
    out["record"] = to_hex(bytes, glacio::kRecordSize);
    for (const RecordField& f : glacio::kRecordLayout) {
        if (f.count == 1) {
            out[f.name] = element(record, f, 0);
            continue;
        }
        Json::Value& items = out[f.name] = Json::Value(Json::arrayValue);
        for (std::size_t i = 0; i < f.count; ++i) items.append(element(record, f, i));
    }
    Json::Value& alarms = out["alarms"] = Json::Value(Json::arrayValue);
    for (const glacio::AlarmRow* a : record.active_alarms()) {
        Json::Value v(Json::objectValue);
        v["key"] = a->key;
        v["alarm_id"] = a->alarm_id;
        v["id"] = a->alarm_id;
        v["level"] = a->level;
        v["name"] = a->name;
        v["label"] = alarm_label(*a);
        alarms.append(v);
    }
    return out;
}

}  // namespace tool
