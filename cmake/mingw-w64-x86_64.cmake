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

# ICU for mingw-w64, as installed by scripts/icu-mingw (in the cache folder
# outside the repository unless ICU_ROOT says otherwise).
if(NOT ICU_ROOT)
  if(NOT "$ENV{ICU_ROOT}" STREQUAL "")
    set(ICU_ROOT "$ENV{ICU_ROOT}")
  elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(ICU_ROOT "$ENV{XDG_CACHE_HOME}/integrations/icu-mingw/install")
  else()
    set(ICU_ROOT "$ENV{HOME}/.cache/integrations/icu-mingw/install")
  endif()
endif()
set(ICU_ROOT "${ICU_ROOT}" CACHE PATH "ICU built for mingw-w64 (see scripts/icu-mingw)")

# simdjson for mingw-w64, as installed by scripts/simdjson-mingw (in the cache
# folder outside the repository unless simdjson_ROOT says otherwise). Its
# package config is found there by find_package(simdjson).
if(NOT simdjson_ROOT)
  if(NOT "$ENV{simdjson_ROOT}" STREQUAL "")
    set(simdjson_ROOT "$ENV{simdjson_ROOT}")
  elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(simdjson_ROOT "$ENV{XDG_CACHE_HOME}/integrations/simdjson-mingw/install")
  else()
    set(simdjson_ROOT "$ENV{HOME}/.cache/integrations/simdjson-mingw/install")
  endif()
endif()
set(simdjson_ROOT "${simdjson_ROOT}" CACHE PATH "simdjson built for mingw-w64 (see scripts/simdjson-mingw)")

set(CMAKE_FIND_ROOT_PATH "/usr/${INTEGRATIONS_MINGW_TRIPLE}" "${ICU_ROOT}" "${simdjson_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
