# Checks the plugin's dynamic symbols: get_providers is the only function it
# defines, the host operations it calls are left for the host to supply, and
# nothing else is asked of the host: every symbol left undefined is the
# host's (its device classes, get_ttime), JsonCpp's, or a versioned symbol of
# a system library.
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

execute_process(COMMAND ${NM} -DC --undefined-only ${PLUGIN} OUTPUT_VARIABLE undefined_names)
string(REPLACE "\n" ";" undefined_lines "${undefined_names}")
set(host_classes "(SMDVDevice|SMDSPDevice|PMBusProtocol|VDeviceInterface)")
set(foreign "")
foreach(line IN LISTS undefined_lines)
  string(REGEX REPLACE "^ *[A-Za-z] " "" name "${line}")
  if(name STREQUAL "" OR name MATCHES "@")
    continue()
  endif()
  if(name MATCHES "^${host_classes}::" OR name MATCHES "^(typeinfo|vtable) for ${host_classes}$"
     OR name MATCHES "^get_ttime\\(" OR name MATCHES "^Json::"
     OR name MATCHES "^(_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable|__gmon_start__)$")
    continue()
  endif()
  # A sanitized build's plugin calls the sanitizers' runtime, which stands
  # in, unversioned, for operator new and delete and the C library's
  # functions: there only a C++ name of ours would be foreign.
  if(SANITIZED AND (name MATCHES "^operator (new|delete)(\\[\\])?\\("
                    OR NOT name MATCHES "::|\\("))
    continue()
  endif()
  list(APPEND foreign "${name}")
endforeach()
if(foreign)
  string(REPLACE ";" "\n  " shown "${foreign}")
  message(FATAL_ERROR "the plugin leaves symbols undefined that are not the host's:\n  ${shown}")
endif()
