# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DOBJDUMP=... -P msvc_client.cmake
# A client linked as an MSVC project links it: clang-cl and lld-link, the
# installed SDK's zelupdm.lib, no C runtime, configured with the SDK's own
# clang-cl toolchain file alone, which makes the SDK findable and brings the
# entry point and kernel32.lib. The CMake package must hand the
# MSVC-convention library to that toolchain; the client's references to
# _zelManagedStart@4 and the rest must become imports of the undecorated
# names; run beside the reference manager, every check of the client holds.
# A C++ project is refused with the reason, not handed the host's compiler.
include(${CMAKE_CURRENT_LIST_DIR}/sdk_common.cmake)
set(sdk ${WORK_DIR}/sdk)
set(app ${WORK_DIR}/app)
file(REMOVE_RECURSE ${WORK_DIR})

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${sdk})
run("configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tools/tests/msvc_client -B ${app} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=${sdk}/share/zelupdm/toolchain-clang-cl.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${app} -v RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build failed (${rc}):\n${out}")
endif()
expect_match("${out}" "lld-link[^\n]*/NODEFAULTLIB[^\n]*${sdk}/lib/zelupdm\\.lib" "lld-link with the SDK's zelupdm.lib alone")

execute_process(COMMAND ${OBJDUMP} -p ${app}/msvc_client.exe OUTPUT_VARIABLE dump)
string(REGEX MATCH "DLL Name: zelupdm.dll[^\n]*\n[^\n]*\n(\t[^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "zelManaged[A-Za-z@0-9_]*" names "${table}")
list(SORT names)
set(want zelManagedGetModemSpeed zelManagedIsUpdateAvailable zelManagedPreparePublished zelManagedSetSampleInterval
  zelManagedSetUpdateThreshold zelManagedStart zelManagedStop zelManagedUpdate)
if(NOT names STREQUAL want)
  message(FATAL_ERROR "msvc_client.exe imports from zelupdm.dll: ${names}\nwant: ${want}")
endif()

run_with_manager(${sdk} ${app} msvc_client.exe out)
expect_match("${out}" "msvc_client: PASS" "the client's checks")
expect_match("${out}" "MANAGER client=msvc bytes=4000 ops=3 cancelled=0 state=stopped" "the manager's account")

set(cxx ${WORK_DIR}/cxx)
file(WRITE ${cxx}/CMakeLists.txt "cmake_minimum_required(VERSION 3.20)\nproject(cxx LANGUAGES CXX)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${cxx} -B ${cxx}/build -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${sdk}/share/zelupdm/toolchain-clang-cl.cmake
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX REPLACE "[ \n]+" " " out "${out}")
if(rc EQUAL 0 OR NOT out MATCHES "toolchain-clang-cl.cmake builds C only: without Visual Studio there is no C\\+\\+ library")
  message(FATAL_ERROR "a C++ project with the clang-cl toolchain (${rc}), want it refused:\n${out}")
endif()
