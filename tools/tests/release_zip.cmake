# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DOBJDUMP=... -DVERSION=...
#       -DCOPYRIGHT=... -DVERSION_CHECK=... -P release_zip.cmake
# The release zip as an integrator gets it: made by the build's
# release-zip.cmake, its SHA-256 right, unpacked into an empty folder it holds
# the whole SDK (licence and changelog included) with its binaries as
# expect_shipped_binaries wants them; every example in it builds against the
# unpacked folder alone, with the GNU toolchain file and the MSVC-convention
# one by the clang-cl toolchain file, and runs under its run script.
include(${CMAKE_CURRENT_LIST_DIR}/sdk_common.cmake)
set(name zelupdm-${VERSION}-win32)
set(pkg ${WORK_DIR}/pkg)
set(unpacked ${WORK_DIR}/unpacked)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${unpacked})

run("release-zip" ${CMAKE_COMMAND} -DOUT_DIR=${pkg} -P ${BUILD_DIR}/release-zip.cmake)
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
file(READ ${sdk}/LICENSE license)
string(FIND "${license}" "MIT License\n\n${COPYRIGHT}\n" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "LICENSE does not open with the MIT licence and ${COPYRIGHT}")
endif()
file(READ ${sdk}/CHANGELOG.md changelog)
expect_match("${changelog}" "## \\[Unreleased\\].*## \\[${VERSION}\\] - " "CHANGELOG.md")

expect_shipped_binaries(${sdk})

foreach(each example example_threads)
  run_example(${sdk} ${WORK_DIR} ${each})
endforeach()
file(READ ${WORK_DIR}/example/CMakeCache.txt cache)
expect_match("${cache}" "zelupdm_DIR:PATH=${sdk}/lib/cmake/zelupdm" "the example found the unpacked SDK")

set(app ${WORK_DIR}/example_msvc)
build_example(${sdk} ${sdk}/examples/example_msvc ${app} clang-cl)
file(READ ${app}/build.ninja rules)
expect_match("${rules}" "LINK_LIBRARIES = ${sdk}/lib/zelupdm\\.lib[^\n]*zelupdm-runtime/kernel32\\.lib"
  "example_msvc links lib/zelupdm.lib and the toolchain's kernel32.lib")
run_with_manager(${sdk} ${app} example_msvc.exe out)
expect_match("${out}" "zelManagedUpdate: 0\n" "example_msvc's managed download")
expect_match("${out}" "MANAGER client=example_msvc bytes=4000 ops=1 cancelled=0 state=stopped" "the manager's account")
