# An MSVC-convention toolchain without Visual Studio: clang-cl and lld-link
# from LLVM 19 (Debian packages clang-19, lld-19, llvm-19), for 32-bit x86.
# No C runtime and no Windows SDK come with it: a program brings its own
# entry point and import libraries (kernel32.lib made from a .def by
# llvm-dlltool; see docs/integrating.md). Installed in an SDK
# (share/zelupdm/), the file makes that SDK findable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ZELUPDM_LLVM_BIN /usr/lib/llvm-19/bin)
# clang picks its cl driver from the name it is called by.
set(ZELUPDM_CLANG_CL ${CMAKE_BINARY_DIR}/clang-cl)
if(NOT EXISTS ${ZELUPDM_CLANG_CL})
  file(CREATE_LINK ${ZELUPDM_LLVM_BIN}/clang ${ZELUPDM_CLANG_CL} SYMBOLIC)
endif()
set(CMAKE_C_COMPILER ${ZELUPDM_CLANG_CL})
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_LINKER ${ZELUPDM_LLVM_BIN}/lld-link)
set(CMAKE_AR ${ZELUPDM_LLVM_BIN}/llvm-lib)
set(CMAKE_RC_COMPILER ${ZELUPDM_LLVM_BIN}/llvm-rc)
set(CMAKE_MT ${ZELUPDM_LLVM_BIN}/llvm-mt)
# The compiler check would link against a C runtime that is not there.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
get_filename_component(ZELUPDM_TOOLCHAIN_SDK "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(EXISTS "${ZELUPDM_TOOLCHAIN_SDK}/lib/cmake/zelupdm/zelupdmConfig.cmake")
  list(APPEND CMAKE_PREFIX_PATH "${ZELUPDM_TOOLCHAIN_SDK}")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
