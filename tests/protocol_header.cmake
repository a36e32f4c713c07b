# The protocol header compiles as C99, C11 and C++11, for 32-bit and 64-bit
# managers alike, with its layout checks holding on both: a probe that uses
# it as a manager would (cmake -P, CLANG and PROBE set). Freestanding: the
# header may need nothing but stddef.h and stdint.h.
foreach(target i686-pc-windows-msvc x86_64-pc-windows-msvc i686-w64-windows-gnu x86_64-w64-windows-gnu)
  foreach(language "c;-std=c99" "c;-std=c11" "c++;-std=c++11")
    list(GET language 0 lang)
    list(GET language 1 std)
    execute_process(COMMAND ${CLANG} --target=${target} -ffreestanding -fsyntax-only -x ${lang} ${std}
                            -pedantic -Wall -Wextra -Werror -I${INCLUDE} ${PROBE}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${PROBE} as ${lang} ${std} for ${target}:\n${out}")
    endif()
  endforeach()
endforeach()
message("zelupdm_protocol.h: C99, C11, C++11; 32-bit and 64-bit")
