// Where the installed guides and the dissector are, as help texts and
// messages name them: the paths of this build's install prefix
// (/usr/share/doc/glacio-host for the packages, where Debian keeps a long
// guide compressed as NAME.md.gz).
#pragma once

#include <string>

namespace tool {

// "run.md in /usr/share/doc/glacio-host".
std::string guide(const char* name);

// "/usr/share/glacio/wireshark/glacio.lua".
std::string installed_dissector();

}  // namespace tool
