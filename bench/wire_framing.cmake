# GLACIO_HAVE_WIRE_FRAMING: whether host/wire has the stand-in host's wire
# encoder and decoder (wire::encode, wire::Decoder). The benchmarks and the
# fuzz targets for the wire framing are built only then; until it is there,
# the benchmarks state the frame size they assume.
set(_glacio_framing ${PROJECT_SOURCE_DIR}/host/wire/framing.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_glacio_framing})
file(READ ${_glacio_framing} _glacio_framing_text)
if(_glacio_framing_text MATCHES "class Decoder" AND _glacio_framing_text MATCHES "std::size_t encode\\(")
  set(GLACIO_HAVE_WIRE_FRAMING ON)
else()
  set(GLACIO_HAVE_WIRE_FRAMING OFF)
endif()
