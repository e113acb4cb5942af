# Interface targets that carry the project's compiler settings. Our own
# targets link them; third-party code never sees them.

# Warnings stop the build only where asked for (the presets, so the suite
# and CI): a user's plain build must not fail on what a newer compiler warns of.
option(GLACIO_WERROR "Treat compiler warnings as errors" OFF)

add_library(glacio_warnings INTERFACE)
target_compile_options(glacio_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wcast-align $<$<BOOL:${GLACIO_WERROR}>:-Werror>)

add_library(glacio_sanitizers INTERFACE)
if(GLACIO_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(glacio_sanitizers INTERFACE ${_san})
  target_link_options(glacio_sanitizers INTERFACE ${_san})
endif()

add_library(glacio_flags INTERFACE)
target_link_libraries(glacio_flags INTERFACE glacio_warnings glacio_sanitizers)
target_include_directories(glacio_flags INTERFACE ${PROJECT_SOURCE_DIR})
