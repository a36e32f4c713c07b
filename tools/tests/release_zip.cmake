# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DOBJDUMP=... -DVERSION=...
#       -DCOPYRIGHT=... -DVERSION_CHECK=... -P release_zip.cmake
# The release zip as an integrator gets it: made by the build's
# release-zip.cmake, its SHA-256 right, unpacked into an empty folder it holds
# the whole SDK (licence and changelog included) with its binaries as
# expect_shipped_binaries wants them; every example in it builds against the
# unpacked folder alone and runs.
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
