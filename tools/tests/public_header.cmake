# cmake -DGCC=... -DGXX=... -DCLANG=... -DINCLUDE=... -DWORK_DIR=... -P public_header.cmake
# zelupdm.h alone, as C89, C99, C11, C++98, C++11 and C++20, with every
# warning an error: by mingw-w64's GCC with its strict warnings, and by clang
# for the MSVC convention with all of its own (-Weverything, but for those
# that only say what an older standard lacks: each standard is compiled
# here). For a 64-bit target, where ManagedSettings is no longer five 32-bit
# fields, each standard's form of the size check must stop the build.
file(MAKE_DIRECTORY ${WORK_DIR})
set(unit ${WORK_DIR}/public_header.h.c)
file(WRITE ${unit} "#include <zelupdm.h>\n")

set(gcc_flags -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wcast-qual -Wcast-align
  -Wundef -Wredundant-decls -Wmissing-declarations -Wwrite-strings)
set(gcc_c_flags -Wstrict-prototypes -Wmissing-prototypes -Wold-style-definition -Wc++-compat -Wdeclaration-after-statement)
set(gcc_cxx_flags -Wold-style-cast -Wzero-as-null-pointer-constant -Wuseless-cast -Wextra-semi)
set(clang_flags -ffreestanding -Weverything -Wno-pre-c11-compat -Wno-c++98-compat -Wno-c++98-compat-pedantic)

# compile(what expect_ok command...): runs the compiler on the unit; a
# compile that should fail must fail on the size check, not on anything else.
function(compile what expect_ok)
  execute_process(COMMAND ${ARGN} -fsyntax-only -pedantic-errors -Werror -I${INCLUDE} ${unit}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "zelupdm.h as ${what}:\n${out}")
  elseif(NOT expect_ok AND (rc EQUAL 0 OR NOT out MATCHES "five 32-bit fields|zelupdmSettingsSizeCheck"))
    message(FATAL_ERROR "zelupdm.h as ${what} for x86_64: the size check did not stop it (${rc}):\n${out}")
  endif()
endfunction()

foreach(std c89 c99 c11 c++98 c++11 c++20)
  if(std MATCHES "^c\\+\\+")
    set(lang c++)
    set(gnu ${GXX} ${gcc_cxx_flags})
  else()
    set(lang c)
    set(gnu ${GCC} ${gcc_c_flags})
  endif()
  compile("${std} (GCC)" TRUE ${gnu} ${gcc_flags} -x ${lang} -std=${std})
  compile("${std} (clang, MSVC convention)" TRUE ${CLANG} --target=i686-pc-windows-msvc ${clang_flags} -x ${lang} -std=${std})
  compile("${std} (clang)" FALSE ${CLANG} --target=x86_64-pc-windows-msvc ${clang_flags} -x ${lang} -std=${std})
endforeach()
message("zelupdm.h: C89, C99, C11, C++98, C++11, C++20")
