// A wire capture (host/capture) as pcapng packets: every request the run
// wrote and every frame it read, one packet each, as the line carried them.
//
// Read chunks are cut into frames at the start and end bytes, the way the
// run's decoder sees them: a frame from its start byte to its end byte; a
// frame that a new start byte, the next request or the end of the capture
// cut short, marked cut; bytes outside any frame, one packet of noise per
// run of them. A frame is stamped with the time of the read that completed
// it. The run's verdicts go into packet comments: on a request how it ended,
// on the frame taken as its answer which request it answered, on a late
// answer that it was dropped, on the last packet of a round its outcome.
#pragma once

#include "host/capture/reader.h"
#include "host/pcap/pcapng.h"

#include <cstdint>
#include <string>

namespace pcap {

struct ExportCounts {
    unsigned long long packets = 0;
    unsigned long long requests = 0;  // frames written to the line
    unsigned long long frames = 0;    // whole frames read, good or not
    unsigned long long cut = 0;       // frames read cut short or too long
    unsigned long long noise = 0;     // packets of bytes outside any frame
};

// Writes the section, the interface and the packets of `reader`'s capture.
// `start_us`: the header's start in microseconds since 1970 (the packets'
// times are that plus their offsets); `application`: "glacio-host 1.0.0".
// Throws tool::CaptureError for a capture that cannot be read, and what the
// writer's sink throws.
ExportCounts export_capture(tool::CaptureReader& reader, std::int64_t start_us,
                            const std::string& application, PcapngWriter& out);

}  // namespace pcap
