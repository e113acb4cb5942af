#include "host/history/series_reader.h"

#include "host/history/reader.h"
#include "host/history/round_filter.h"

#include <string>

namespace tool {

std::size_t read_round_times(HistoryDb& db, const HistoryFilter& filter,
                             const std::function<bool(std::int64_t)>& each) {
    // The index on the time, or a unit's range of the index by unit, gives
    // this order without a sort.
    const RoundFilter w(db, filter, RoundOrder::Time);
    HistoryStatement s = db.prepare(
        ("SELECT r.time_ms FROM rounds r" + w.sql() + " ORDER BY r.time_ms, r.id").c_str());
    w.bind(s);
    std::size_t n = 0;
    while (s.step()) {
        ++n;
        if (!each(s.integer(0))) break;
    }
    return n;
}

void read_round_records(HistoryDb& db, const HistoryFilter& filter,
                        const std::function<void(const SeriesRound&)>& each) {
    const RoundFilter w(db, filter, RoundOrder::Time);
    const std::string sql = "SELECT r.id, r.time_ms, r.outcome, " + db.last_record_sql(true) +
                            ", length(" + db.last_record_sql(false) +
                            "), r.address, r.port FROM rounds r" + w.sql() +
                            " ORDER BY r.time_ms, r.id";
    HistoryStatement s = db.prepare(sql.c_str());
    w.bind(s);
    SeriesRound r;
    while (s.step()) {
        r.id = s.integer(0);
        std::size_t published = 0;
        r.published = s.blob_data(3, published);
        check_round_read(db, r.id, s.text_view(2), published,
                         s.is_null(4) ? 0 : static_cast<std::size_t>(s.integer(4)));
        if (published == 0) r.published = nullptr;
        r.time_ms = s.integer(1);
        r.address = static_cast<int>(s.integer(5));
        r.port = s.text_view(6);
        each(r);
    }
}

}  // namespace tool
