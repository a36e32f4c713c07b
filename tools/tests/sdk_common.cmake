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
  sim/include/zelupd.h sim/include/kovRate.h
  sim/lib/libzelupd.dll.a sim/lib/zelupd.lib sim/lib/libkovRate.dll.a sim/lib/kovRate.lib
  lib/pkgconfig/zelupdm-sim.pc
  include/zelupdm.h include/zelupdm_protocol.h share/zelupdm/toolchain-i686-mingw.cmake share/zelupdm/toolchain-clang-cl.cmake
  scripts/zelupdm-run.sh scripts/wine-env.sh
  examples/example/CMakeLists.txt examples/example/example.c
  examples/example_threads/CMakeLists.txt examples/example_threads/example_threads.cpp
  examples/example_msvc/CMakeLists.txt examples/example_msvc/example_msvc.c examples/example_msvc/README.md
  share/zelupdm/clang-cl-start.c
  LICENSE CHANGELOG.md README.md docs/api.md docs/protocol.md docs/integrating.md)

# build_example(sdk source build [toolchain]): configures the project at
# source with one of the SDK's toolchain files alone (default i686-mingw),
# which makes the SDK findable, and builds it.
function(build_example sdk source build)
  set(toolchain i686-mingw)
  if(ARGC GREATER 3)
    set(toolchain ${ARGV3})
  endif()
  run("configure ${source}" ${CMAKE_COMMAND} -S ${source} -B ${build} -G ${GENERATOR}
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=${sdk}/share/zelupdm/toolchain-${toolchain}.cmake)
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

  execute_process(COMMAND wine ${VERSION_CHECK} ${VERSION} "${COPYRIGHT}" ${root}/bin/zelupdm.dll ${root}/bin/kovMngr.EXE
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${out}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "version resources of ${root}/bin")
  endif()
endfunction()

# run_example(sdk work name): builds the SDK's own examples/<name> with the
# SDK alone and runs it beside the reference manager. example: the C
# example. example_threads: the C++ one, two downloads on two threads, their
# progress read through the simulated update library's import library, the
# newer one cut short.
function(run_example sdk work name)
  set(app ${work}/${name})
  build_example(${sdk} ${sdk}/examples/${name} ${app})
  file(READ ${app}/build.ninja rules)
  # The package hands a GNU toolchain the GNU import libraries.
  expect_match("${rules}" "${sdk}/lib/libzelupdm\\.dll\\.a" "${name} links lib/libzelupdm.dll.a")
  run_with_manager(${sdk} ${app} ${name}.exe out)
  if(name STREQUAL "example")
    expect_match("${out}" "zelManagedUpdate: 0" "the managed download")
    expect_match("${out}" "MANAGER client=example bytes=4000 ops=1 cancelled=0 state=stopped" "the manager's account")
  else()
    expect_match("${rules}" "${sdk}/sim/lib/libzelupd\\.dll\\.a" "${name} links sim/lib/libzelupd.dll.a")
    expect_threads_output("${out}")
  endif()
endfunction()

function(expect_threads_output out)
  expect_match("${out}" "progress: handle 1 [1-9][0-9]*/21000 handle 2 [1-9][0-9]*/21000" "progress of both downloads")
  expect_match("${out}" "download on handle 1: 0 \\(complete\\)" "the older download completes")
  expect_match("${out}" "download on handle 2: -5 \\(cancelled by the manager\\)" "the newer download is cut short")
  expect_match("${out}" "MANAGER client=example_threads bytes=[1-9][0-9]* ops=2 cancelled=1 state=stopped" "the manager's account")
endfunction()
