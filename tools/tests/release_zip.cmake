# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DOBJDUMP=... -DVERSION=...
#       -DVERSION_CHECK=... -P release_zip.cmake
# The release zip as an integrator gets it: made by cpack, its SHA-256 right,
# unpacked into an empty folder it holds the whole SDK; the DLL and the
# manager are stripped, carry their version resource and a debug link to the
# debug information kept apart, and the DLL has the exports and imports of
# the build's; the C example builds against the unpacked folder alone and runs.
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

foreach(f bin/zelupdm.dll bin/kovMngr.EXE)
  execute_process(COMMAND ${OBJDUMP} -h ${sdk}/${f} OUTPUT_VARIABLE sections)
  if(sections MATCHES "\\.debug_")
    message(FATAL_ERROR "${f} is not stripped")
  endif()
  expect_match("${sections}" "\\.gnu_debuglink" "${f} has a debug link")
  expect_match("${sections}" "\\.rsrc" "${f} has resources")
  get_filename_component(base ${f} NAME)
  file(READ ${sdk}/${f} link OFFSET 0 HEX)
  string(HEX "${base}.debug" wanted)
  string(TOLOWER "${wanted}" wanted)
  string(FIND "${link}" "${wanted}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${f}'s debug link does not name ${base}.debug")
  endif()
endforeach()

foreach(dll ${BUILD_DIR}/zelupdm.dll ${sdk}/bin/zelupdm.dll)
  execute_process(COMMAND bash ${SOURCE_DIR}/scripts/check-imports.sh --list ${dll}
    RESULT_VARIABLE rc OUTPUT_VARIABLE tables)
  list(APPEND listings "${tables}")
endforeach()
list(GET listings 0 built)
list(GET listings 1 shipped)
if(NOT built STREQUAL shipped OR NOT shipped MATCHES "export zelManagedStart\n.*import zelupd.dll zelUpdate")
  message(FATAL_ERROR "exports and imports differ:\nbuilt:\n${built}\nshipped:\n${shipped}")
endif()

execute_process(COMMAND wine ${VERSION_CHECK} ${VERSION} ${sdk}/bin/zelupdm.dll ${sdk}/bin/kovMngr.EXE
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "version resources of the zip's binaries")
endif()

set(app ${WORK_DIR}/example)
build_example(${sdk} ${SOURCE_DIR}/tools/example ${app})
file(READ ${app}/CMakeCache.txt cache)
expect_match("${cache}" "zelupdm_DIR:PATH=${sdk}/lib/cmake/zelupdm" "the example found the unpacked SDK")
run_with_manager(${sdk} ${app} example.exe out)
expect_match("${out}" "zelManagedUpdate: 0" "the example against the zip")
