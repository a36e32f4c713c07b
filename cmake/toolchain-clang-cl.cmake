# An MSVC-convention toolchain without Visual Studio: clang-cl and lld-link
# from LLVM 19 (Debian packages clang-19, lld-19, llvm-19), for 32-bit x86.
# No C runtime and no Windows SDK come with it, so the file makes, once per
# build folder, what a C program needs of them (see clang-cl-start.c beside
# it): the system import libraries, named as the Windows SDK names them,
# and zelupdm-start.lib, whose mainCRTStartup calls main. Both are linked
# by default; /GS- since no runtime holds a security cookie. C only: a
# project that enables C++ is refused. Installed in an SDK (share/zelupdm/),
# the file makes that SDK findable.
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
# C only: without Visual Studio there is no C++ library or runtime. A C++
# project is refused with that reason, rather than handed the host's c++.
set(CMAKE_CXX_COMPILER ${ZELUPDM_CLANG_CL})
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
set(ZELUPDM_NO_CXX ${CMAKE_BINARY_DIR}/zelupdm-no-cxx.cmake)
if(NOT EXISTS ${ZELUPDM_NO_CXX})
  file(WRITE ${ZELUPDM_NO_CXX} "message(FATAL_ERROR \"toolchain-clang-cl.cmake builds C only: \"
  \"without Visual Studio there is no C++ library or runtime (no operator new, exceptions or \"
  \"static constructors): name C alone, project(<name> LANGUAGES C). \"
  \"Build C++ with toolchain-i686-mingw.cmake, or with Visual Studio.\")\n")
endif()
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX ${ZELUPDM_NO_CXX})
set(CMAKE_LINKER ${ZELUPDM_LLVM_BIN}/lld-link)
set(CMAKE_AR ${ZELUPDM_LLVM_BIN}/llvm-lib)
set(CMAKE_RC_COMPILER ${ZELUPDM_LLVM_BIN}/llvm-rc)
set(CMAKE_MT ${ZELUPDM_LLVM_BIN}/llvm-mt)
# The compiler check would link against a C runtime that is not there.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "/GS-")
set(CMAKE_EXE_LINKER_FLAGS_INIT "/NODEFAULTLIB")

# The import libraries of the system DLLs that Visual Studio's CMake links
# by default (but winspool and uuid), from mingw-w64's (package
# mingw-w64-i686-dev): every function as _Name@N, bound by llvm-dlltool -k
# to the undecorated export.
set(ZELUPDM_RUNTIME_DIR ${CMAKE_BINARY_DIR}/zelupdm-runtime)
set(ZELUPDM_SYSTEM_LIBS kernel32 user32 gdi32 shell32 ole32 oleaut32 comdlg32 advapi32)
get_property(ZELUPDM_IN_TRY_COMPILE GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT ZELUPDM_IN_TRY_COMPILE AND NOT EXISTS ${ZELUPDM_RUNTIME_DIR}/zelupdm-start.lib)
  file(MAKE_DIRECTORY ${ZELUPDM_RUNTIME_DIR})
  foreach(lib ${ZELUPDM_SYSTEM_LIBS})
    set(mingw /usr/i686-w64-mingw32/lib/lib${lib}.a)
    if(NOT EXISTS ${mingw})
      message(FATAL_ERROR "toolchain-clang-cl: no ${mingw} (apt-get install mingw-w64-i686-dev)")
    endif()
    execute_process(COMMAND ${ZELUPDM_LLVM_BIN}/llvm-nm --defined-only -j ${mingw}
      OUTPUT_VARIABLE symbols ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "__imp__[^\n]+" symbols "${symbols}")
    list(TRANSFORM symbols REPLACE "^__imp__" "    ")
    list(JOIN symbols "\n" exports)
    file(WRITE ${ZELUPDM_RUNTIME_DIR}/${lib}.def "LIBRARY ${lib}.dll\nEXPORTS\n${exports}\n")
    execute_process(COMMAND ${ZELUPDM_LLVM_BIN}/llvm-dlltool -m i386 -k -d ${ZELUPDM_RUNTIME_DIR}/${lib}.def
      -l ${ZELUPDM_RUNTIME_DIR}/${lib}.lib COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  foreach(part entry:/DZELUPDM_START_ENTRY memory:/DZELUPDM_START_MEMORY)
    string(REPLACE ":" ";" part ${part})
    list(GET part 0 name)
    list(GET part 1 define)
    execute_process(COMMAND ${ZELUPDM_CLANG_CL} --target=i686-pc-windows-msvc /nologo /c /O2 /GS- /Zl /Oi- ${define}
        /Fo${ZELUPDM_RUNTIME_DIR}/start-${name}.obj -- ${CMAKE_CURRENT_LIST_DIR}/clang-cl-start.c
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  execute_process(COMMAND ${ZELUPDM_LLVM_BIN}/llvm-lib /nologo /OUT:${ZELUPDM_RUNTIME_DIR}/zelupdm-start.lib
      ${ZELUPDM_RUNTIME_DIR}/start-entry.obj ${ZELUPDM_RUNTIME_DIR}/start-memory.obj COMMAND_ERROR_IS_FATAL ANY)
endif()
set(ZELUPDM_RUNTIME_LIBS "\"${ZELUPDM_RUNTIME_DIR}/zelupdm-start.lib\"")
foreach(lib ${ZELUPDM_SYSTEM_LIBS})
  string(APPEND ZELUPDM_RUNTIME_LIBS " \"${ZELUPDM_RUNTIME_DIR}/${lib}.lib\"")
endforeach()
set(CMAKE_C_STANDARD_LIBRARIES "${ZELUPDM_RUNTIME_LIBS}" CACHE STRING "" FORCE)

set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
get_filename_component(ZELUPDM_TOOLCHAIN_SDK "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(EXISTS "${ZELUPDM_TOOLCHAIN_SDK}/lib/cmake/zelupdm/zelupdmConfig.cmake")
  list(APPEND CMAKE_PREFIX_PATH "${ZELUPDM_TOOLCHAIN_SDK}")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
