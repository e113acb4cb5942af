// The plug that makes this folder's sink for glacio-host run (host/events/sink_plug.h).
#pragma once

#include "host/events/sink_plug.h"

#include <memory>

namespace tool {

std::unique_ptr<SinkPlug> modbus_plug();

}  // namespace tool
