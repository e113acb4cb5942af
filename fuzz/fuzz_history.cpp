// glacio-fuzz-history: a history database file of any bytes, opened as the
// readers open it (HistoryDb in Read mode) and read as history, plot and
// decode --round read it: rounds, alarm changes, unit events, units.
//
// What must hold:
//  - only HistoryError leaves the opening and the readers, its message one
//    line that starts with the file's name;
//  - a round read has an outcome of the layout's, and its records are empty
//    or of a record's size, however the file was made;
//  - the file is the same, byte for byte, after it was read.
#include "glacio8000/protocol.h"
#include "host/history/db.h"
#include "host/history/reader.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-history: %s\n", what);
    std::abort();
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One file per process, removed when the process ends.
    static const struct Scratch {
        std::string path = "/tmp/glacio-fuzz-history." + std::to_string(::getpid()) + ".db";
        ~Scratch() { std::remove(path.c_str()); }
    } scratch;
    const std::string& path = scratch.path;
    const std::string file(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
        require(out.good(), "cannot write the database file");
    }
    try {
        tool::HistoryDb db(path, tool::HistoryDb::Read);
        const tool::HistoryFilter all;
        tool::read_rounds(db, all, [&](const tool::HistoryRound& r) {
            require(r.outcome == "published" || r.outcome == "abandoned" || r.outcome == "interrupted",
                    "a round's outcome is none of the layout's");
            require(r.published.empty() || r.published.size() == glacio::kRecordSize,
                    "a round's published record is not of a record's size");
            require(r.stored.empty() || r.stored.size() == glacio::kRecordSize,
                    "a round's stored record is not of a record's size");
            return true;
        });
        tool::read_alarm_changes(db, all, [&](const tool::HistoryAlarmChange&) { return true; });
        tool::read_unit_events(db, all, [&](const tool::HistoryUnitEvent&) { return true; });
        tool::history_units(db, all);
    } catch (const tool::HistoryError& e) {
        const std::string what = e.what();
        if (what.rfind(path + ": ", 0) != 0 || what.find('\n') != std::string::npos)
            std::fprintf(stderr, "glacio-fuzz-history: the error: %s\n", what.c_str());
        require(what.rfind(path + ": ", 0) == 0, "an error does not start with the file's name");
        require(what.find('\n') == std::string::npos, "an error is more than one line");
    }
    require(contents(path) == file, "reading the database changed its file");
    return 0;
}
