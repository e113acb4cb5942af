# What `cmake --install` puts where (GNUInstallDirs), for any prefix:
#
#   BINDIR/glacio-host, BINDIR/glacio-sim        the tools
#   LIBDIR/glacio/vqz_glacio8000.so              the plugin, in a folder of its own
#   LIBDIR/glacio/glacio-sink-{http,mqtt,snmp}.so the modules of run --listen, --mqtt and
#                                                --agentx (components http, mqtt, snmp)
#   MANDIR/man1/*.1, MANDIR/man5/*.5             the man pages (man/)
#   <unit dir>/glacio-host@.service              the service, one instance a configuration
#   DATADIR/glacio/{prometheus,wireshark}/       alerting rules, scrape job, dissector
#   DOCDIR (share/doc/glacio-host)               the guides and an example configuration
#
# glacio-host finds the plugin and glacio-sim relative to its own folder, so
# the tree works wherever it is installed. The unit names glacio-host by its
# absolute path: it is written at install time, for the prefix installed to.

# The packages' layout: the plugin alone (for the controller), the tools and the
# sinks' modules (host/CMakeLists.txt installs those).
install(TARGETS vqz_glacio8000 LIBRARY DESTINATION ${GLACIO_PLUGIN_INSTALL_DIR} COMPONENT plugin)
install(TARGETS glacio-host glacio-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# systemd's own folder for a system in /usr (Debian 12 still reads /lib),
# the prefix's lib/systemd/system elsewhere.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(glacio_unit_dir_default /lib/systemd/system)
else()
  set(glacio_unit_dir_default lib/systemd/system)
endif()
set(GLACIO_SYSTEMD_UNIT_DIR ${glacio_unit_dir_default} CACHE STRING
    "Where the systemd unit is installed (relative: under the prefix)")

set(glacio_unit_in ${PROJECT_SOURCE_DIR}/deploy/systemd/glacio-host@.service.in)
set(glacio_unit_out ${PROJECT_BINARY_DIR}/deploy/glacio-host@.service)
install(CODE "
  set(GLACIO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${GLACIO_BINDIR}\")
    set(GLACIO_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${GLACIO_BINDIR}\")
  endif()
  configure_file(\"${glacio_unit_in}\" \"${glacio_unit_out}\" @ONLY)
" COMPONENT tools)
install(FILES ${glacio_unit_out} DESTINATION ${GLACIO_SYSTEMD_UNIT_DIR} COMPONENT tools)

set(GLACIO_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/glacio-host)
install(FILES deploy/prometheus/glacio-rules.yml deploy/prometheus/prometheus.yml
              deploy/prometheus/agent.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/glacio/prometheus COMPONENT tools)
install(FILES deploy/alertmanager/alertmanager.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/glacio/alertmanager COMPONENT tools)
install(FILES deploy/grafana/glacio-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/glacio/grafana COMPONENT tools)
install(FILES deploy/snmp/GLACIO-HOST-MIB.txt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/snmp/mibs COMPONENT snmp)
install(FILES deploy/modbus/register-map.csv
        DESTINATION ${CMAKE_INSTALL_DATADIR}/glacio/modbus COMPONENT tools)
install(FILES deploy/wireshark/glacio.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/glacio/wireshark COMPONENT tools)
install(FILES docs/install.md docs/run.md docs/monitoring.md docs/history.md docs/capture.md
              docs/host-tool.md docs/wireshark.md docs/mqtt.md docs/snmp.md docs/modbus.md
              docs/wire.md
        DESTINATION ${GLACIO_DOC_DIR} COMPONENT tools)
install(FILES deploy/examples/hall.json deploy/examples/hall.env deploy/examples/bench.json
        DESTINATION ${GLACIO_DOC_DIR}/examples COMPONENT tools)
