# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DOBJDUMP=... -DVERSION=...
#       -DCOPYRIGHT=... -DVERSION_CHECK=... [-DTHREADS=1] -P sdk_example.cmake
# An application built against the installed SDK alone links and runs: install
# (its binaries checked as the release's are), configure the SDK's
# examples/example (or, with THREADS, examples/example_threads) with nothing
# but the SDK's toolchain file, build, then run it with the SDK's run script
# beside the reference manager on the simulated DLLs. Each is also built with
# pkg-config and the compiler alone.
include(${CMAKE_CURRENT_LIST_DIR}/sdk_common.cmake)
set(sdk ${WORK_DIR}/sdk)
file(REMOVE_RECURSE ${WORK_DIR})

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${sdk})
expect_files(${sdk} ${ZELUPDM_SDK_FILES})
if(THREADS)
  set(name example_threads)
  set(compiler i686-w64-mingw32-g++-posix)
  set(packages zelupdm zelupdm-sim)
  set(source ${sdk}/examples/example_threads/example_threads.cpp)
else()
  expect_shipped_binaries(${sdk})
  set(name example)
  set(compiler i686-w64-mingw32-gcc)
  set(packages zelupdm)
  set(source ${sdk}/examples/example/example.c)
endif()
run_example(${sdk} ${WORK_DIR} ${name})

# GNU toolchain without CMake: the compiler and pkg-config.
set(ENV{PKG_CONFIG_PATH} ${sdk}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs ${packages} RESULT_VARIABLE rc OUTPUT_VARIABLE flags
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT flags MATCHES "-lzelupdm")
  message(FATAL_ERROR "pkg-config ${packages}: ${rc} ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
set(plain ${WORK_DIR}/plain)
file(MAKE_DIRECTORY ${plain})
run("${compiler} with pkg-config" ${compiler} -o ${plain}/${name}.exe ${source} ${flags} -static)
file(COPY ${sdk}/bin/zelupdm.dll DESTINATION ${plain})
run_with_manager(${sdk} ${plain} ${name}.exe out)
if(THREADS)
  expect_threads_output("${out}")
else()
  expect_match("${out}" "zelManagedUpdate: 0" "the example built with pkg-config")
endif()
