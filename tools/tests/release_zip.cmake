# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DOBJDUMP=... -DVERSION=...
#       -DCOPYRIGHT=... -DVERSION_CHECK=... -P release_zip.cmake
# The release zip as an integrator gets it: made by the build's
# release-zip.cmake, its SHA-256 right, unpacked into an empty folder it holds
# the whole SDK (licence and changelog included) with its binaries as
# expect_shipped_binaries wants them, and its version is the changelog's
# newest release; its documents name and link only what it holds, with no
# test of the build's and no repository path but where they say those are
# the source repository's (sdk_documents.py, which must also catch planted
# faults); every example in
# it builds against the unpacked folder alone, with the GNU toolchain file and
# the MSVC-convention one by the clang-cl toolchain file, and runs under its
# run script.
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
string(REGEX MATCHALL "\n## \\[[0-9A-Za-z.]+\\]" headings "${changelog}")
list(SUBLIST headings 0 2 newest)
if(NOT newest STREQUAL "\n## [Unreleased];\n## [${VERSION}]")
  message(FATAL_ERROR "CHANGELOG.md: its first headings are ${newest}, want [Unreleased], then the zip's [${VERSION}]")
endif()
file(READ ${sdk}/docs/integrating.md integrating)
string(FIND "${integrating}" "${name}.zip" at)
if(at LESS 0)
  message(FATAL_ERROR "docs/integrating.md does not name ${name}.zip")
endif()

find_program(python NAMES python3 REQUIRED)
run("the zip's documents" ${python} ${CMAKE_CURRENT_LIST_DIR}/sdk_documents.py ${sdk} ${SOURCE_DIR} ${BUILD_DIR})
# Each kind of fault once, and the same names in a paragraph that says they
# are the source repository's, which are none.
set(planted ${WORK_DIR}/planted)
file(MAKE_DIRECTORY ${planted}/docs)
file(WRITE ${planted}/docs/a.md "[b](b.md) [up](../../x.md) `docs/a.md` `docs/gone.md` `tools/x.c`\n```\ncd $SDK/nowhere\n```\n\n"
  "The suite tools_manager has HostileDesktop.AStrangerCanNotHideTheManager, as tools/y.cpp says.\n\n"
  "In the source repository: `tools_manager`, `HostileDesktop.*`, tools/z.c, but `docs/gone2.md` is the SDK's.\n\n"
  "A bare case ends a sentence: AStrangerCanNotHideTheManager. And `$SDK/gone` in prose.\n")
execute_process(COMMAND ${python} ${CMAKE_CURRENT_LIST_DIR}/sdk_documents.py ${planted} ${SOURCE_DIR} ${BUILD_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "names docs/gone.md.*names tools/x.c.*links b.md,.*links ../../x.md, outside.*nowhere.*names tools/y.cpp.*ctest tools_manager.*test HostileDesktop.AStrangerCanNotHideTheManager.*docs/gone2.md.*gone in the SDK.*case AStrangerCanNotHideTheManager.*11 faults")
  message(FATAL_ERROR "sdk_documents.py on planted faults (${rc}):\n${out}")
endif()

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
