// Every sink glacio-host run can make, in the order they are hung on the
// event stream.
#pragma once

#include "host/events/sink_plug.h"

namespace tool::run {

SinkPlugs sink_plugs();

}  // namespace tool::run
