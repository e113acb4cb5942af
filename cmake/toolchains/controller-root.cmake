# A controller's own root file system as the sysroot: the plugin is compiled
# against the headers and linked against the libraries the controller runs
# with (C library, libstdc++, libgcc_s, JsonCpp, Boost), so it needs no symbol
# version the controller lacks. Use with -DGLACIO_CONTROLLER=ON, which builds
# only the plugin and glacio-loadcheck (scripts/build-controller.sh does both).
#
#   GLACIO_CONTROLLER_ROOT     the root file system (required; cache or environment)
#   GLACIO_CONTROLLER_TRIPLET  its GNU triplet and multiarch directory
#                              (default arm-linux-gnueabihf)
#   GLACIO_CONTROLLER_GCC      the version directory of the root's libstdc++
#                              headers, /usr/include/c++/<N> (default: the only one)
#
# The cross compiler searches its own folders before the sysroot's: its C++
# headers, its copy of the C library's headers (/usr/<triplet>/include) and
# its library folder (libstdc++, libgcc_s). Left so, a plugin built "for" the
# root would be compiled against the cross compiler's newer libraries and
# could need symbol versions the root lacks. So the compiler's standard
# include folders are switched off and the root's given in their place, and
# the root's library folders come first on the link line.

if(NOT GLACIO_CONTROLLER_ROOT)
  set(GLACIO_CONTROLLER_ROOT "$ENV{GLACIO_CONTROLLER_ROOT}")
endif()
if(NOT GLACIO_CONTROLLER_ROOT OR NOT IS_DIRECTORY "${GLACIO_CONTROLLER_ROOT}/usr/include")
  message(FATAL_ERROR "controller-root.cmake: GLACIO_CONTROLLER_ROOT (\"${GLACIO_CONTROLLER_ROOT}\") "
                      "is not a root file system with /usr/include")
endif()
get_filename_component(GLACIO_CONTROLLER_ROOT "${GLACIO_CONTROLLER_ROOT}" ABSOLUTE)
if(NOT GLACIO_CONTROLLER_TRIPLET)
  set(GLACIO_CONTROLLER_TRIPLET "$ENV{GLACIO_CONTROLLER_TRIPLET}")
endif()
if(NOT GLACIO_CONTROLLER_TRIPLET)
  set(GLACIO_CONTROLLER_TRIPLET arm-linux-gnueabihf)
endif()
# try_compile projects see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  GLACIO_CONTROLLER_ROOT GLACIO_CONTROLLER_TRIPLET GLACIO_CONTROLLER_GCC)

set(_root "${GLACIO_CONTROLLER_ROOT}")
set(_t "${GLACIO_CONTROLLER_TRIPLET}")
if(NOT GLACIO_CONTROLLER_GCC)
  file(GLOB _versions RELATIVE "${_root}/usr/include/c++" "${_root}/usr/include/c++/*")
  list(LENGTH _versions _n)
  if(NOT _n EQUAL 1)
    message(FATAL_ERROR "controller-root.cmake: ${_root}/usr/include/c++ holds \"${_versions}\"; "
                        "set GLACIO_CONTROLLER_GCC to the one to use")
  endif()
  set(GLACIO_CONTROLLER_GCC "${_versions}")
endif()
set(_gcc "${GLACIO_CONTROLLER_GCC}")

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${_t}")
set(CMAKE_C_COMPILER ${_t}-gcc)
set(CMAKE_CXX_COMPILER ${_t}-g++)
set(CMAKE_SYSROOT "${_root}")
set(CMAKE_LIBRARY_ARCHITECTURE ${_t})

# The compiler's own header folder (stddef.h, arm_neon.h and the other
# built-ins) stays; everything else is the root's, in the compiler's order.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE _builtin OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_includes
  "${_root}/usr/include/c++/${_gcc}"
  "${_root}/usr/include/${_t}/c++/${_gcc}"
  "${_root}/usr/include/c++/${_gcc}/backward"
  "${_builtin}"
  "${_root}/usr/include/${_t}"
  "${_root}/usr/include")
set(_cflags "-nostdinc")
foreach(dir IN LISTS _includes)
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "controller-root.cmake: ${dir} is missing (the root's C and C++ "
                        "development packages: libc6-dev, libstdc++-${_gcc}-dev)")
  endif()
  string(APPEND _cflags " -isystem ${dir}")
endforeach()
# GCC notes on 32-bit ARM that the way some library types are passed changed
# in GCC 7.1; only a caller built by GCC 6 or older would care.
set(CMAKE_C_FLAGS_INIT "${_cflags} -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ ${_cflags} -Wno-psabi")

# A root's development links may be absolute (Debian's libm.so and libdl.so
# point at /lib/<triplet>/...): followed as they are, they lead to the build
# machine's own libraries. Each such link gets a stand-in here, pointing into
# the root, in a folder searched first.
set(_links "${CMAKE_BINARY_DIR}/controller-root-links")
file(REMOVE_RECURSE "${_links}")
file(MAKE_DIRECTORY "${_links}")
foreach(dir "/usr/lib/${_t}" "/lib/${_t}" "/usr/lib" "/lib" "/usr/lib/gcc/${_t}/${_gcc}")
  file(GLOB _sos LIST_DIRECTORIES false "${_root}${dir}/*.so")
  foreach(so IN LISTS _sos)
    if(IS_SYMLINK "${so}")
      file(READ_SYMLINK "${so}" _target)
      get_filename_component(_name "${so}" NAME)
      if(IS_ABSOLUTE "${_target}" AND NOT EXISTS "${_links}/${_name}")
        file(CREATE_LINK "${_root}${_target}" "${_links}/${_name}" SYMBOLIC)
      endif()
    endif()
  endforeach()
endforeach()

# The root's GCC folder (libstdc++.so, libgcc_s.so, libgcc.a) and its library
# folders before the compiler's own; -rpath-link for the libraries' own needs.
set(_libs
  "${_links}"
  "${_root}/usr/lib/gcc/${_t}/${_gcc}"
  "${_root}/lib/${_t}"
  "${_root}/usr/lib/${_t}")
# -B: the C library's start files (crti.o, crtn.o) from the root as well;
# the compiler's own crtbeginS.o and crtendS.o stay, they need no library.
set(_ldflags "-B${_root}/usr/lib/${_t}/")
foreach(dir IN LISTS _libs)
  string(APPEND _ldflags " -L${dir} -Wl,-rpath-link,${dir}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_ldflags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_ldflags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_ldflags}")

# Packages (JsonCpp's and Boost's CMake files) and libraries from the root only.
set(CMAKE_FIND_ROOT_PATH "${_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# glacio-loadcheck runs under qemu with the root's loader and libraries.
string(REGEX REPLACE "-.*" "" _arch "${_t}")
if(_arch MATCHES "^arm")
  set(_arch arm)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${_arch} -L "${_root}"
    -E "LD_LIBRARY_PATH=/lib/${_t}:/usr/lib/${_t}")
