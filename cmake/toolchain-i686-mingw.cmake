# Cross toolchain: 32-bit Windows through mingw-w64 (posix threads variant).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TOOLCHAIN_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_DLLTOOL ${TOOLCHAIN_PREFIX}-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH) # an SDK anywhere, found through CMAKE_PREFIX_PATH
# Installed in an SDK (share/zelupdm/), the file makes that SDK findable.
get_filename_component(ZELUPDM_TOOLCHAIN_SDK "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(EXISTS "${ZELUPDM_TOOLCHAIN_SDK}/lib/cmake/zelupdm/zelupdmConfig.cmake")
  list(APPEND CMAKE_PREFIX_PATH "${ZELUPDM_TOOLCHAIN_SDK}")
endif()
# What CMake runs (tests, tools) runs under wine, in the caller's WINEPREFIX
# (32-bit) and DISPLAY; an application's programs too: link them with -static
# (see docs/integrating.md).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
