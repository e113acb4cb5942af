// Where captures go when a run is restarted or reloaded: a capture is never
// written over, so each new one is a new file. `--capture FOLDER/` puts each
// in FOLDER as capture-YYYYMMDDTHHMMSSZ.jsonl, the time (UTC) it began, and
// keeps the newest few; `--capture FILE` goes on, at a reload that changes
// the captured line, in FILE's name with that time before its extension.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tool {

// Whether --capture `path` names a folder: one there already, or a name
// ending in '/'.
bool names_a_folder(const std::string& path);

// A new empty file for a capture begun at `at`: in `folder` (made, one
// level, when missing) named capture-TIME.jsonl, or beside `file` as
// STEM-TIME.EXT; with -2, -3, ... when the name is taken. Throws CaptureError.
std::string new_capture_in_folder(const std::string& folder,
                                  std::chrono::system_clock::time_point at);
std::string new_capture_beside(const std::string& file, std::chrono::system_clock::time_point at);

// Removes the oldest captures of `folder` (files named as
// new_capture_in_folder() names them that begin as a capture) but the
// newest `keep`; what it removed, oldest first. Nothing else is touched.
std::vector<std::string> keep_newest_captures(const std::string& folder, std::size_t keep);

}  // namespace tool
