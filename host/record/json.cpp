#include "host/record/json.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/record/alarm_labels.h"
#include "host/common/hex.h"
#include "host/record/view.h"
#include "host/common/json_writer.h"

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

Json::Value element(const unsigned char* record, const RecordField& f, std::size_t i) {
    const unsigned char* p = record + f.offset + i * glacio::element_size(f.kind);
    switch (f.kind) {
        case FieldKind::U32: return Json::UInt(glacio::load_u32(p));
        case FieldKind::Float: return reading(glacio::load_float(p));
        case FieldKind::Byte: return "0x" + to_hex(p, 1);
        case FieldKind::Bit: return Json::UInt(*p);
        case FieldKind::Time: {
            const RecordTime t = time_stamp(p);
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

Json::Value record_json(const unsigned char* record) {
    Json::Value out(Json::objectValue);
    out["record"] = to_hex(record, glacio::kRecordSize);
    for (const RecordField& f : glacio::kRecordLayout) {
        if (f.count == 1) {
            out[f.name] = element(record, f, 0);
            continue;
        }
        Json::Value& items = out[f.name] = Json::Value(Json::arrayValue);
        for (std::size_t i = 0; i < f.count; ++i) items.append(element(record, f, i));
    }
    Json::Value& alarms = out["alarms"] = Json::Value(Json::arrayValue);
    for (const glacio::AlarmRow* a : active_alarms(record)) {
        Json::Value v(Json::objectValue);
        v["key"] = a->key;
        v["id"] = a->alarm_id;
        v["level"] = a->level;
        v["name"] = a->name;
        v["label"] = alarm_label(*a);
        alarms.append(v);
    }
    return out;
}

}  // namespace tool
