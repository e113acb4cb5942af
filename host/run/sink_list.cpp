#include "host/run/sink_list.h"

#include "host/capture/plug.h"
#include "host/history/plug.h"
#include "host/http/plug.h"
#include "host/modbus/plug.h"
#include "host/mqtt/plug.h"
#include "host/print/plug.h"
#include "host/snmp/plug.h"

namespace tool::run {

SinkPlugs sink_plugs() {
    SinkPlugs plugs;
    // A round is in the capture and the history before its line is printed.
    plugs.push_back(capture_plug());
    plugs.push_back(history_plug());
    plugs.push_back(print_plug());
    plugs.push_back(http_plug());
    plugs.push_back(mqtt_plug());
    plugs.push_back(snmp_plug());
    plugs.push_back(modbus_plug());
    return plugs;
}

}  // namespace tool::run
