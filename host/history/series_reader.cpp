#include "host/history/series_reader.h"

#include "host/history/reader.h"
#include "host/history/round_filter.h"

#include <string>

namespace tool {

std::size_t count_rounds(HistoryDb& db, const HistoryFilter& filter) {
    const RoundFilter w(db, filter, RoundOrder::Time);
    HistoryStatement s = db.prepare(("SELECT count(*) FROM rounds r" + w.sql()).c_str());
    w.bind(s);
    return s.step() ? static_cast<std::size_t>(s.integer(0)) : 0;
}

void read_round_times(HistoryDb& db, const HistoryFilter& filter,
                      const std::function<void(std::int64_t)>& each) {
    // The index on the time gives this order without a sort.
    const RoundFilter w(db, filter, RoundOrder::Time);
    HistoryStatement s = db.prepare(
        ("SELECT r.time_ms FROM rounds r" + w.sql() + " ORDER BY r.time_ms, r.id").c_str());
    w.bind(s);
    while (s.step()) each(s.integer(0));
}

void read_round_records(
    HistoryDb& db, const HistoryFilter& filter,
    const std::function<void(std::int64_t, const std::vector<unsigned char>&)>& each) {
    const RoundFilter w(db, filter, RoundOrder::Time);
    const std::string sql = "SELECT r.id, r.time_ms, r.outcome, " + db.last_record_sql(true) +
                            ", length(" + db.last_record_sql(false) + ") FROM rounds r" + w.sql() +
                            " ORDER BY r.time_ms, r.id";
    HistoryStatement s = db.prepare(sql.c_str());
    w.bind(s);
    while (s.step()) {
        const std::vector<unsigned char> published = s.blob(3);
        check_round_read(db, s.integer(0), s.text(2), published.size(),
                         s.is_null(4) ? 0 : static_cast<std::size_t>(s.integer(4)));
        each(s.integer(1), published);
    }
}

}  // namespace tool
