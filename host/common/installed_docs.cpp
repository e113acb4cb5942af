#include "host/common/installed_docs.h"

namespace tool {

std::string guide(const char* name) { return std::string(name) + " in " GLACIO_DOC_DIR; }

std::string installed_dissector() { return GLACIO_DATA_DIR "/wireshark/glacio.lua"; }

}  // namespace tool
