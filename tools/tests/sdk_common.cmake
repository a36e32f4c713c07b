# Helpers of the SDK and release checks (cmake -P scripts). They run under the
# test runner's Wine prefix and display (WINEPREFIX, DISPLAY), which the SDK's
# run script borrows with --use-env.

# run(what command...): runs the command, fails the check with its output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

# expect_files(root file...): every file exists under root.
function(expect_files root)
  foreach(f ${ARGN})
    if(NOT EXISTS ${root}/${f})
      message(FATAL_ERROR "${root} has no ${f}")
    endif()
  endforeach()
endfunction()

# The files an SDK must hold, installed or unpacked.
set(ZELUPDM_SDK_FILES
  bin/zelupdm.dll bin/kovMngr.EXE bin/sim/zelupd.dll bin/sim/kovRate.dll
  debug/zelupdm.dll.debug debug/kovMngr.EXE.debug
  lib/libzelupdm.dll.a lib/zelupdm.lib lib/zelupdm.def lib/pkgconfig/zelupdm.pc
  lib/cmake/zelupdm/zelupdmConfig.cmake lib/cmake/zelupdm/zelupdmConfigVersion.cmake
  include/zelupdm.h include/zelupdm_protocol.h share/zelupdm/toolchain-i686-mingw.cmake
  scripts/zelupdm-run.sh scripts/wine-env.sh
  docs/README.md docs/api.md docs/protocol.md docs/integrating.md)

# build_example(sdk source build): configures the project at source with the
# SDK's toolchain file alone, which makes the SDK findable, and builds it.
function(build_example sdk source build)
  run("configure ${source}" ${CMAKE_COMMAND} -S ${source} -B ${build} -G ${GENERATOR}
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=${sdk}/share/zelupdm/toolchain-i686-mingw.cmake)
  run("build ${source}" ${CMAKE_COMMAND} --build ${build})
endfunction()

# run_with_manager(sdk dir program out_var): runs the program in dir under
# the SDK's run script (reference manager, simulated DLLs); fails the check
# on a nonzero status. out_var gets the program's output, then the manager's.
function(run_with_manager sdk dir program out_var)
  execute_process(COMMAND bash ${sdk}/scripts/zelupdm-run.sh --use-env --manager-out ${dir}/kovMngr.out ${program}
    WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${dir}/kovMngr.out manager)
  message("${out}${err}--- manager\n${manager}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} exited with ${rc}")
  endif()
  set(${out_var} "${out}\n${manager}" PARENT_SCOPE)
endfunction()

# expect_match(text regex what...): fails with what unless text matches.
function(expect_match text regex)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${ARGN}: no match for ${regex}")
  endif()
endfunction()

# expect_shipped_binaries(root): the DLL and the manager of an SDK are
# stripped, carry a debug link naming their debug information (kept apart in
# debug/) and their version resource (read back under Wine by VERSION_CHECK),
# and the DLL exports and imports what the build's does.
function(expect_shipped_binaries root)
  foreach(f bin/zelupdm.dll bin/kovMngr.EXE)
    execute_process(COMMAND ${OBJDUMP} -h ${root}/${f} OUTPUT_VARIABLE sections)
    if(sections MATCHES "\\.debug_")
      message(FATAL_ERROR "${f} is not stripped")
    endif()
    expect_match("${sections}" "\\.gnu_debuglink" "${f} has a debug link")
    expect_match("${sections}" "\\.rsrc" "${f} has resources")
    get_filename_component(base ${f} NAME)
    file(READ ${root}/${f} link OFFSET 0 HEX)
    string(HEX "${base}.debug" wanted)
    string(TOLOWER "${wanted}" wanted)
    string(FIND "${link}" "${wanted}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${f}'s debug link does not name ${base}.debug")
    endif()
  endforeach()

  foreach(dll ${BUILD_DIR}/zelupdm.dll ${root}/bin/zelupdm.dll)
    execute_process(COMMAND bash ${SOURCE_DIR}/scripts/check-imports.sh --list ${dll}
      RESULT_VARIABLE rc OUTPUT_VARIABLE tables)
    list(APPEND listings "${tables}")
  endforeach()
  list(GET listings 0 built)
  list(GET listings 1 shipped)
  if(NOT built STREQUAL shipped OR NOT shipped MATCHES "export zelManagedStart\n.*import zelupd.dll zelUpdate")
    message(FATAL_ERROR "exports and imports differ:\nbuilt:\n${built}\nshipped:\n${shipped}")
  endif()

  execute_process(COMMAND wine ${VERSION_CHECK} ${VERSION} ${root}/bin/zelupdm.dll ${root}/bin/kovMngr.EXE
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${out}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "version resources of ${root}/bin")
  endif()
endfunction()
