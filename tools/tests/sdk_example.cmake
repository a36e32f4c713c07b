# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DOBJDUMP=... -DVERSION=...
#       -DVERSION_CHECK=... [-DTHREADS=1] -P sdk_example.cmake
# An application built against the installed SDK alone links and runs: install
# (its binaries checked as the release's are),
# configure tools/example (or, with THREADS, tools/example_threads) with
# nothing but the SDK's toolchain file, build, then run it with the SDK's run
# script beside the reference manager on the simulated DLLs. The C example is
# also built with pkg-config and the compiler alone.
include(${CMAKE_CURRENT_LIST_DIR}/sdk_common.cmake)
set(sdk ${WORK_DIR}/sdk)
file(REMOVE_RECURSE ${WORK_DIR})

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${sdk})
expect_files(${sdk} ${ZELUPDM_SDK_FILES})
if(NOT THREADS)
  expect_shipped_binaries(${sdk})
endif()

if(THREADS)
  set(app ${WORK_DIR}/example_threads)
  build_example(${sdk} ${SOURCE_DIR}/tools/example_threads ${app})
  run_with_manager(${sdk} ${app} example_threads.exe out)
  expect_match("${out}" "progress: handle 1 [1-9][0-9]*/21000 handle 2 [1-9][0-9]*/21000" "progress of both downloads")
  expect_match("${out}" "download on handle 1: 0 \\(complete\\)" "the older download completes")
  expect_match("${out}" "download on handle 2: -5 \\(cancelled by the manager\\)" "the newer download is cut short")
  expect_match("${out}" "MANAGER client=example_threads bytes=[1-9][0-9]* ops=2 cancelled=1 state=stopped" "the manager's account")
  return()
endif()

set(app ${WORK_DIR}/example)
build_example(${sdk} ${SOURCE_DIR}/tools/example ${app})
# The package hands a GNU toolchain the GNU import library.
file(READ ${app}/build.ninja rules)
expect_match("${rules}" "${sdk}/lib/libzelupdm\\.dll\\.a" "the example links lib/libzelupdm.dll.a")
run_with_manager(${sdk} ${app} example.exe out)
expect_match("${out}" "zelManagedUpdate: 0" "the managed download")
expect_match("${out}" "MANAGER client=example bytes=4000 ops=1 cancelled=0 state=stopped" "the manager's account")

# GNU toolchain without CMake: the compiler and pkg-config.
set(ENV{PKG_CONFIG_PATH} ${sdk}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs zelupdm RESULT_VARIABLE rc OUTPUT_VARIABLE flags
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT flags MATCHES "-lzelupdm")
  message(FATAL_ERROR "pkg-config zelupdm: ${rc} ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
set(plain ${WORK_DIR}/plain)
file(MAKE_DIRECTORY ${plain})
run("i686-w64-mingw32-gcc with pkg-config" i686-w64-mingw32-gcc -o ${plain}/example.exe
    ${SOURCE_DIR}/tools/example/example.c ${flags} -static)
file(COPY ${sdk}/bin/zelupdm.dll DESTINATION ${plain})
run_with_manager(${sdk} ${plain} example.exe out)
expect_match("${out}" "zelManagedUpdate: 0" "the example built with pkg-config")
