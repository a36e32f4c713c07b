# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DTOOLCHAIN=... -DGENERATOR=... -P sdk_example.cmake
# A C program built against the installed SDK alone links and runs: install,
# configure tools/example with nothing but zelupdm_DIR, build, then run it
# beside the reference manager on the simulated DLLs.
set(sdk ${WORK_DIR}/sdk)
set(app ${WORK_DIR}/app)
file(REMOVE_RECURSE ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${sdk})
foreach(f bin/zelupdm.dll lib/libzelupdm.dll.a lib/zelupdm.def include/zelupdm.h lib/cmake/zelupdm/zelupdmConfig.cmake)
  if(NOT EXISTS ${sdk}/${f})
    message(FATAL_ERROR "the SDK has no ${f}")
  endif()
endforeach()
run("configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tools/example -B ${app} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dzelupdm_DIR=${sdk}/lib/cmake/zelupdm)
run("build" ${CMAKE_COMMAND} --build ${app})
file(COPY ${sdk}/bin/sim/zelupd.dll ${sdk}/bin/sim/kovRate.dll ${sdk}/bin/kovMngr.EXE DESTINATION ${app})

# Both at once: execute_process runs its commands side by side. The example's
# start waits for the manager's window, so which comes up first does not matter.
execute_process(
  COMMAND wine kovMngr.EXE --plain --expect 1 --exit-after 60
  COMMAND wine example.exe
  WORKING_DIRECTORY ${app}
  RESULTS_VARIABLE results OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
list(GET results 1 example_rc)
if(NOT example_rc EQUAL 0 OR NOT out MATCHES "zelManagedUpdate: 0")
  message(FATAL_ERROR "example.exe: ${results}\n${out}\n${err}")
endif()
