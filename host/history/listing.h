// The rounds of a history as `glacio-host history` lists them: a line of
// text, an object of JSON Lines or a row of CSV per round, each formatted
// straight from the round's row and its records' bytes, through the
// record's one reader, onto the end of the caller's buffer. A listing of a
// million rounds builds no value per record and keeps nothing of a round
// once it is written.
//
// The JSON form is the text json_text() writes for the object of the
// round's columns with each record as record_json() gives it: keys in
// sorted order, a string as that writer quotes it (bytes that are not UTF-8
// as they are), a reading as it prints a double; the records through
// record/json_text.h, which writes them so.
//
// With the site's `fields` (options.h), a reading is shown by its name,
// its value as shown (shown_reading.h), with its unit: in text each reading on its own
// (`return air 23.5 °C`, the key for one without a name), in JSON as the
// record's `readings` member, in CSV in the header cells (`return air (°C)`).
// Without them (or with none named) the listing is as ever.
#pragma once

#include "host/history/reader.h"
#include "host/options/options.h"
#include "host/options/shown_reading.h"
#include "host/record/json_text.h"
#include "host/record/reader.h"

#include <array>
#include <string>

namespace tool {

enum class ListingForm { Text, Json, Csv };

class RoundListing {
public:
    RoundListing(ListingForm form, const FieldLabels& fields);

    // The CSV header line without its line feed; "" for text and JSON.
    const std::string& header() const { return header_; }
    // The round's line without its line feed, onto the end of `out`.
    void append(std::string& out, const HistoryRound& r) const;

private:
    void append_text(std::string& out, const HistoryRound& r) const;
    void append_json(std::string& out, const HistoryRound& r) const;
    void append_csv(std::string& out, const HistoryRound& r) const;
    void append_text_fields(std::string& out, const unsigned char* record) const;
    void append_json_record(std::string& out, const unsigned char* record) const;
    void append_json_readings(std::string& out, const unsigned char* record) const;
    void append_csv_fields(std::string& out, const unsigned char* record) const;
    // Reading `i` of `record`, as shown.
    ShownReading shown(const RecordReader& record, std::size_t i) const;
    // Its value: without a scale the reading's own text, "nan" or `none`
    // for what is no number.
    static void append_value(std::string& out, const ShownReading& r, std::string_view none);

    ListingForm form_;
    ShownReadings readings_;
    std::string header_;
};

}  // namespace tool
