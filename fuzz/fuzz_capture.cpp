// glacio-fuzz-capture: the wire capture reader (CaptureReader, as rerun and
// plot read a capture) on a file of any bytes. The file is a memory file
// opened by its /proc name, so no input touches the disk.
//
// What must hold:
//  - only CaptureError leaves the reader, its message one line that starts
//    with the file's name;
//  - a header read has format 1, a speed a serial line can set, a timeout
//    within the reader's bounds, and at least one unit, each at its own
//    address from 1 to 254;
//  - the entries come in file order: each is the next line of the file with
//    anything on it, its number is that line's, and its JSON is that
//    line's, with an "event" naming its kind;
//  - a reading that ends without an error has taken every such line but the
//    last, which it skips as cut short exactly when the file does not end in
//    a line feed.
#include "host/input/json_input.h"
#include "host/capture/reader.h"
#include "host/wire/serial.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-capture: %s\n", what);
    std::abort();
}

int memory_file() {
    static const int fd = [] {
        const int f = ::memfd_create("glacio-fuzz-capture", MFD_CLOEXEC);
        require(f >= 0, "no memory file");
        return f;
    }();
    return fd;
}

struct FileLine {
    long number;
    std::string text;  // without its line ending
};

// The file's lines that have anything on them, as a reader of lines sees
// them; the last one without a line feed is in `cut`.
std::vector<FileLine> lines_of(const std::string& file, std::string& cut, long& cut_number) {
    std::vector<FileLine> out;
    long number = 0;
    std::size_t from = 0;
    while (from < file.size()) {
        const std::size_t end = file.find('\n', from);
        ++number;
        if (end == std::string::npos) {
            cut = file.substr(from);
            cut_number = number;
            break;
        }
        std::string text = file.substr(from, end - from);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        out.push_back({number, text});
        from = end + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    const int fd = memory_file();
    require(::ftruncate(fd, 0) == 0, "cannot empty the memory file");
    require(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "cannot fill the memory file");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    std::string cut;
    long cut_number = 0;
    const std::vector<FileLine> lines = lines_of(file, cut, cut_number);

    std::size_t next = 1;  // the file line the next entry must be
    try {
        tool::CaptureReader reader(path);
        const tool::CaptureHeader& h = reader.header();
        require(!lines.empty() && lines.front().number == 1, "a header was read from no whole line");
        require(h.format == tool::kCaptureFormat, "a header of another format was taken");
        require(wire::is_supported_baud(h.baud), "a header's line speed is none a line can set");
        require(h.timeout_ms >= 1 && h.timeout_ms <= 600000, "a header's timeout is out of bounds");
        require(!h.units.empty(), "a header with no unit was taken");
        std::set<int> addresses;
        for (const tool::CaptureUnit& u : h.units) {
            require(u.address >= 1 && u.address <= 254, "a unit's address is out of bounds");
            require(addresses.insert(u.address).second, "two units share an address");
        }

        tool::CaptureEntry e;
        while (reader.next(e)) {
            while (next < lines.size() && lines[next].text.empty()) ++next;
            require(next < lines.size(), "an entry was read beyond the file's whole lines");
            require(e.number == lines[next].number, "an entry has another line's number");
            Json::Value v;
            try {
                v = input::parse_json(lines[next].text);
            } catch (const input::InputError&) {
                require(false, "an entry was read from a line that is no JSON");
            }
            require(v == e.json, "an entry holds other JSON than its line");
            require(e.json["event"].asString() == tool::capture_kind_name(e.kind),
                    "an entry's kind is not its \"event\"");
            ++next;
        }
        while (next < lines.size() && lines[next].text.empty()) ++next;
        require(next == lines.size(), "the reading ended before the file's last whole line");
        require(reader.torn() == !cut.empty(), "a cut line was reported where none was, or not reported");
        if (reader.torn())
            require(reader.torn_note().rfind(path + ": line " + std::to_string(cut_number) + " ", 0) == 0,
                    "the note of a cut line names another file or line");
    } catch (const tool::CaptureError& x) {
        const std::string what = x.what();
        require(what.rfind(path + ": ", 0) == 0, "an error does not start with the file's name");
        require(what.find('\n') == std::string::npos, "an error is more than one line");
    }
    return 0;
}
