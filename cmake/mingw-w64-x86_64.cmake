# Cross-builds for Windows x86-64 with Debian's mingw-w64 compilers (the
# "posix" thread model, which std::thread and std::mutex need) and runs what
# it builds under Wine.
#
# Executables are linked statically, C++ runtime, libgcc and winpthread
# included, so they run without any DLL beside them.
#
# Libraries come only from the mingw-w64 system root and from the ICU and the
# simdjson that scripts/icu-mingw and scripts/simdjson-mingw build; nothing is
# taken from this machine's own /usr/lib.
# Header-only packages (nlohmann-json, doctest) are found on this machine by
# the top-level CMakeLists.txt, which also keeps this machine's other headers
# out of the compile.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(INTEGRATIONS_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${INTEGRATIONS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${INTEGRATIONS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${INTEGRATIONS_MINGW_TRIPLE}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest and doctest's test discovery run the .exe files through this command.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Where a library built for mingw-w64 by scripts/<script> is installed: the
# variable VAR if set, else the environment variable of that name, else the
# script's cache folder outside the repository.
function(integrations_mingw_root VAR script description)
  if(${VAR})
    set(root "${${VAR}}")
  elseif(NOT "$ENV{${VAR}}" STREQUAL "")
    set(root "$ENV{${VAR}}")
  elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(root "$ENV{XDG_CACHE_HOME}/integrations/${script}/install")
  else()
    set(root "$ENV{HOME}/.cache/integrations/${script}/install")
  endif()
  set(${VAR} "${root}" CACHE PATH "${description} (see scripts/${script})")
  set(${VAR} "${root}" PARENT_SCOPE)
endfunction()

# ICU, and simdjson, whose package config find_package(simdjson) finds there.
integrations_mingw_root(ICU_ROOT icu-mingw "ICU built for mingw-w64")
integrations_mingw_root(simdjson_ROOT simdjson-mingw "simdjson built for mingw-w64")

set(CMAKE_FIND_ROOT_PATH "/usr/${INTEGRATIONS_MINGW_TRIPLE}" "${ICU_ROOT}" "${simdjson_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
