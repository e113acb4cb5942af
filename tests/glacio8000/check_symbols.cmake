# Checks the plugin's dynamic symbols: get_providers is the only function it
# defines, and the host operations it calls are left for the host to supply.
execute_process(COMMAND ${NM} -D --defined-only ${PLUGIN} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL "[^\n]* [TtWw] [^\n]*" functions "${defined}")
set(names "")
foreach(line IN LISTS functions)
  string(REGEX REPLACE ".* [TtWw] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
if(NOT names STREQUAL "get_providers")
  message(FATAL_ERROR "plugin must export only get_providers, exports: ${names}")
endif()

execute_process(COMMAND ${NM} -D --undefined-only ${PLUGIN} OUTPUT_VARIABLE undefined)
foreach(host_call SendSP SaveDeviceHistory Reset OpenPort write_pmbus_cmd
                  CheckThresholdBool CheckAOReport DoBatchCheckThreshold get_ttime)
  if(NOT undefined MATCHES "${host_call}")
    message(FATAL_ERROR "host call ${host_call} is not left undefined in the plugin")
  endif()
endforeach()
