// Where glacio-host finds the plugin and glacio-sim when no option names
// them: relative to the folder of the running program, as /proc/self/exe
// gives it, so an installed tree works from any prefix and the build tree
// works from where it was built. No absolute path is compiled in.
//
//   installed   BINDIR/glacio-host   LIBDIR/glacio/vqz_glacio8000.so   BINDIR/glacio-sim
//               LIBDIR/glacio/glacio-sink-NAME.so (the sinks' modules)
//   build tree  the targets' own build folders (the modules beside the plugin)
#pragma once

#include <string>
#include <vector>

namespace tool {

// The folder the running program was started from, without a trailing
// '/'; empty when /proc/self/exe cannot be read.
std::string program_dir();

// The places looked at, in order, for each file.
std::vector<std::string> plugin_candidates();
std::vector<std::string> sim_candidates();
// Where a sink's module (host/events/sink_module.h) is looked for: the
// plugin's folders, whatever --plugin names.
std::vector<std::string> module_candidates(const char* name);

// A regular file (or a link to one) is there.
bool is_file(const std::string& path);

// The first candidate that exists, or the first candidate when none does
// (the name a "not found" error will then give).
std::string default_plugin();
std::string default_sim();

}  // namespace tool
