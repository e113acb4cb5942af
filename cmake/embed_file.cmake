# Run as a build step (cmake -P): writes OUTPUT, a C++ source defining
#   const char NAME[]
# in namespace tool, holding the bytes of INPUT and a NUL after them, each
# byte as a character escape, so that no text of the file can end a literal.
# HEADER is the header that declares NAME.
foreach(var INPUT OUTPUT NAME HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file.cmake: ${var} not given")
  endif()
endforeach()
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
if(bytes MATCHES "'\\\\x00'")
  message(FATAL_ERROR "${INPUT}: holds a NUL byte, which would end the text early")
endif()
# Sixteen bytes a line (a CMake pattern has no counted repeat).
string(REPEAT "'\\\\x..'," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.new"
"// Generated at build time from ${source}: its bytes, then a NUL.
#include \"${HEADER}\"

namespace tool {

const char ${NAME}[] = {
    ${bytes}'\\0'};

}  // namespace tool
")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
