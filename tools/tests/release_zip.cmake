# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DOBJDUMP=... -DVERSION=...
#       -DVERSION_CHECK=... -P release_zip.cmake
# The release zip as an integrator gets it: made by cpack, its SHA-256 right,
# unpacked into an empty folder it holds the whole SDK with its binaries as
# expect_shipped_binaries wants them; the C example builds against the
# unpacked folder alone and runs.
include(${CMAKE_CURRENT_LIST_DIR}/sdk_common.cmake)
set(name zelupdm-${VERSION}-win32)
set(pkg ${WORK_DIR}/pkg)
set(unpacked ${WORK_DIR}/unpacked)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${unpacked})

run("cpack" cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${pkg})
set(zip ${pkg}/${name}.zip)
expect_files(/ ${zip} ${zip}.sha256)
file(SHA256 ${zip} sum)
file(READ ${zip}.sha256 listed)
expect_match("${listed}" "^${sum}  ${name}\\.zip" "${name}.zip.sha256 names the zip's SHA-256")

run("unpack" ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${unpacked})
file(GLOB top RELATIVE ${unpacked} ${unpacked}/*)
if(NOT top STREQUAL name)
  message(FATAL_ERROR "the zip holds ${top}, want the one folder ${name}")
endif()
set(sdk ${unpacked}/${name})
expect_files(${sdk} ${ZELUPDM_SDK_FILES})

expect_shipped_binaries(${sdk})

set(app ${WORK_DIR}/example)
build_example(${sdk} ${SOURCE_DIR}/tools/example ${app})
file(READ ${app}/CMakeCache.txt cache)
expect_match("${cache}" "zelupdm_DIR:PATH=${sdk}/lib/cmake/zelupdm" "the example found the unpacked SDK")
run_with_manager(${sdk} ${app} example.exe out)
expect_match("${out}" "zelManagedUpdate: 0" "the example against the zip")
