// The status page of glacio-host run --listen: status_page.html, compiled in
// at build time. One HTML document with its style and script inline, so that
// it loads on a controller without any network beyond the tool itself. It
// fetches /api/history once and /api/status every two seconds, and draws the
// readings of the last hour.
#pragma once

namespace tool {

// The page's bytes, then a NUL.
extern const char kStatusPage[];

}  // namespace tool
