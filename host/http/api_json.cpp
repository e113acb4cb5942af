#include "glacio8000/alarms.h"
#include "host/common/json_writer.h"
#include "host/http/metrics.h"
#include "host/http/process_stats.h"
#include "host/record/alarm_labels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tool {

namespace {

Json::Value time_json(double seconds) {
    if (seconds == 0) return Json::Value();
    const auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds)));
    return iso_time(t);
}

Json::Value number(double v) { return std::isfinite(v) ? Json::Value(v) : Json::Value(); }

// The process and the last reload, as the metrics give them.
Json::Value daemon_json(const Snapshot& s) {
    Json::Value v(Json::objectValue);
    if (const std::optional<ProcessStats> p = read_process_stats()) {
        v["cpu_seconds"] = p->cpu_seconds;
        v["resident_bytes"] = p->resident_bytes;
        v["open_fds"] = p->open_fds;
        v["max_fds"] = p->max_fds;
        v["started"] = time_json(p->start_time);
    }
    v["reload_successful"] = s.info.reload_successful;
    v["reload_success"] = time_json(s.info.reload_success_time);
    return v;
}

Json::Value fields_json(const FieldLabels& fields) {
    Json::Value v(Json::objectValue);
    for (const auto& [key, l] : fields) {
        Json::Value& f = v[key];
        f["name"] = l.name;
        f["unit"] = l.unit;
        f["scale"] = l.scale;
    }
    return v;
}

}  // namespace

Json::Value reading_list(const ShownReadings& shown) {
    Json::Value list(Json::arrayValue);
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        const ShownReading r = shown.label(i);
        const ReadingPlace place = reading_place(i);
        Json::Value& o = list.append(Json::Value(Json::objectValue));
        o["key"] = std::string(r.key);
        o["field"] = place.field->name;
        o["index"] = Json::UInt64(place.index);
        o["name"] = std::string(r.name);
        o["unit"] = std::string(r.unit);
    }
    return list;
}

Json::Value status_json(const Snapshot& s, const std::vector<std::string>& overviews) {
    const ShownReadings shown(s.info.fields);
    Json::Value v(Json::objectValue);
    v["time"] = time_json(s.time);
    v["tool"]["version"] = s.info.version;
    v["tool"]["plugin"] = s.info.plugin;
    v["tool"]["plugin_version"] = s.info.plugin_version;
    v["site"] = s.info.site;
    v["host"] = s.info.host;
    if (!s.info.fields.empty()) v["fields"] = fields_json(s.info.fields);
    v["daemon"] = daemon_json(s);
    v["sinks"] = Json::Value(Json::arrayValue);
    for (const std::string& line : overviews) v["sinks"].append(line);
    v["readings"] = reading_list(shown);
    v["units"] = Json::Value(Json::arrayValue);
    for (const UnitSnapshot& u : s.units) {
        Json::Value j(Json::objectValue);
        j["unit"] = u.label;
        j["address"] = u.address;
        j["name"] = u.name;
        j["port"] = u.port;
        j["baud"] = u.baud;
        j["up"] = u.up();
        j["stale"] = u.stale;
        j["line_up"] = u.line_up;
        j["last_published"] = time_json(u.last_published);
        j["last_published_seconds"] = u.last_published;
        j["state"] = u.state();
        j["age_seconds"] = u.published_once ? Json::Value(std::max(0.0, s.time - u.last_published))
                                            : Json::Value();
        j["recent_rounds"]["rounds"] = Json::UInt64(u.recent.size());
        j["recent_rounds"]["failed"] = Json::UInt64(u.recent_failed());
        j["readings"] = Json::Value(Json::objectValue);
        j["alarms"] = Json::Value(Json::arrayValue);
        if (u.published_once) {
            for (const glacio::RecordField& f : glacio::kRecordLayout) {
                if (f.kind == glacio::FieldKind::Float || f.count > 1)
                    j["readings"][f.name] = Json::Value(Json::arrayValue);
            }
            for (const Reading& r : readings_of(u.record.data(), shown)) {
                Json::Value& field = j["readings"][r.field];
                const Json::Value n =
                    r.whole ? Json::Value(static_cast<int>(r.value)) : number(r.value);
                if (field.isArray())
                    field.append(n);
                else
                    field = n;
            }
            const RecordReader record(u.record.data());
            for (const glacio::AlarmRow& row : glacio::kAlarmTable) {
                if (!record.alarm(row)) continue;
                Json::Value a(Json::objectValue);
                a["key"] = row.key;
                a["alarm_id"] = row.alarm_id;
                a["level"] = row.level;
                a["level_name"] = alarm_level(row).name;
                a["level_meaning"] = alarm_level(row).meaning;
                a["name"] = row.name;
                a["label"] = alarm_label(row);
                j["alarms"].append(a);
            }
        }
        for (const RoundOutcomeRow& o : kRoundOutcomeRows)
            j["rounds"][o.metrics] = Json::UInt64(u.rounds[o.outcome]);
        for (const RequestResultRow& r : kRequestResults)
            j["requests"][r.name] = Json::UInt64(u.requests[static_cast<int>(r.result)]);
        for (const ControlCount& c : kControlCounts)
            j["controls"][c.name] = Json::UInt64(u.*c.count);
        const UnitSnapshot::LastControl& c = u.last_control;
        if (c.any) {
            Json::Value& l = j["last_control"];
            l["code"] = c.code;
            if (c.with_value) l["value"] = c.value;
            l["sent"] = c.sent;
            l["answered"] = c.answered;
            if (c.have_status) {
                l["status"] = c.status;
                l["status_text"] = control_result_row(control_status_result(c.status)).http;
            }
            if (!c.why.empty()) l["why"] = c.why;
            l["time"] = time_json(c.time);
        } else {
            j["last_control"] = Json::Value();
        }
        v["units"].append(j);
    }
    v["lines"] = Json::Value(Json::arrayValue);
    for (const LineSnapshot& l : s.lines) {
        Json::Value j(Json::objectValue);
        j["port"] = l.port;
        j["up"] = l.up;
        j["error"] = l.up ? Json::Value() : Json::Value(l.error);
        j["lost_since"] = l.up ? Json::Value() : time_json(l.lost_since);
        j["lost_seconds"] =
            l.up ? Json::Value() : Json::Value(std::max(0.0, s.time - l.lost_since));
        j["losses"] = Json::UInt64(l.losses);
        j["late_answers"] = Json::UInt64(l.late);
        for (const RefusedReasonRow& r : kRefusedReasons)
            j["refused_frames"][r.name] = Json::UInt64(l.refused[reason_index(r.reason)]);
        v["lines"].append(j);
    }
    return v;
}

namespace {

// The text of reading `k`'s value `v` as shown, as append_shown_number()
// writes it: found once per value and reading and kept, as readings of
// tenths come back again and again over an hour.
class ReadingTexts {
public:
    explicit ReadingTexts(const ShownReadings& shown) : shown_(shown), slots_(kSlots) {}

    void append(std::string& out, std::size_t k, float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        Slot& slot = slots_[(bits * 2654435761u + static_cast<std::uint32_t>(k) * 40503u) % kSlots];
        if (slot.length == 0 || slot.bits != bits || slot.reading != k) {
            std::string text;
            if (k < kReadingCount)
                append_shown_number(text, shown_.reading(k, v), "null");
            else
                append_shown_number(text, shown_value(v, 1), "null");
            slot.bits = bits;
            slot.reading = k;
            slot.length = static_cast<unsigned char>(text.size());
            std::memcpy(slot.text, text.data(), text.size());
        }
        out.append(slot.text, slot.length);
    }

private:
    static constexpr std::size_t kSlots = 4096;
    struct Slot {
        std::uint32_t bits = 0;
        std::size_t reading = 0;
        unsigned char length = 0;  // 0: empty
        char text[32];             // "%.15g" of a double is at most 24
    };
    const ShownReadings& shown_;
    std::vector<Slot> slots_;
};

}  // namespace

std::string history_text(const Snapshot& s, const std::vector<std::vector<HistoryPoint>>& h) {
    const std::vector<std::string> series = history_series();
    const ShownReadings shown(s.info.fields);
    ReadingTexts texts(shown);
    std::size_t points = 0;
    for (const auto& unit : h) points += unit.size();
    std::string out;
    out.reserve(256 + points * (24 + 10 * series.size()));
    // The members in the order the JSON writer sorts them; texts through it.
    out += '{';
    if (!s.info.fields.empty()) out += "\"fields\":" + json_text(fields_json(s.info.fields)) + ',';
    out += "\"readings\":" + json_text(reading_list(shown)) + ',';
    out += "\"series\":[";
    for (std::size_t k = 0; k < series.size(); ++k)
        out += (k == 0 ? "" : ",") + json_text(Json::Value(series[k]));
    out += "],\"units\":[";
    for (std::size_t i = 0; i < s.units.size() && i < h.size(); ++i) {
        if (i != 0) out += ',';
        out += "{\"points\":[";
        for (std::size_t p = 0; p < h[i].size(); ++p) {
            const HistoryPoint& point = h[i][p];
            out += p == 0 ? "[" : ",[";
            append_shown_number(out, point.time, "null");
            for (std::size_t k = 0; k < point.values.size(); ++k) {
                out += ',';
                texts.append(out, k, point.values[k]);
            }
            out += ']';
        }
        out += "],\"unit\":" + json_text(Json::Value(s.units[i].label)) + '}';
    }
    out += "]}";
    return out;
}

}  // namespace tool
