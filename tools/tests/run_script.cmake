# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P run_script.cmake (DISPLAY set)
# The SDK's run script: --help writes its whole text to standard output and
# exits 0, a bad option exits 2; a program whose zelupdm.dll is beside it but whose
# zelupdm.dll's own imports are not (--no-sim) gets both outside DLLs named,
# with the importer and the fix, and Wine's status 53 passed on. A program
# that crashes under --use-env, in a prefix of Wine's defaults whose crash
# debugger would wait on its dialog on the display, ends with a failure.
# WINEDEBUG reaches the program as given, empty included (Debian's wine
# wrapper then makes an empty one its own default), and -all when unset, with
# --use-env and with a prefix of the script's own; so do the caller's
# WINEDLLOVERRIDES. --display N takes the X server already on :N as it is and
# leaves it running; with --use-env it is refused.
include(${CMAKE_CURRENT_LIST_DIR}/sdk_common.cmake)
set(sdk ${WORK_DIR}/sdk)
set(app ${WORK_DIR}/app)
file(REMOVE_RECURSE ${WORK_DIR})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${sdk})
set(script ${sdk}/scripts/zelupdm-run.sh)

execute_process(COMMAND bash ${script} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# The whole of the script's opening comment from its synopsis on, no line cut.
file(READ ${script} text)
string(REGEX MATCH "\n#   zelupdm-run\\.sh [^\n]*\n(#[^\n]*\n)*" comment "${text}")
string(REGEX REPLACE "\n# ?" "\n" comment "${comment}")
string(SUBSTRING "${comment}" 1 -1 comment)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT out MATCHES "--display N.*--use-env" OR NOT out STREQUAL comment)
  message(FATAL_ERROR "--help: status ${rc}, stdout:\n${out}\nstderr:\n${err}\nwant:\n${comment}")
endif()
execute_process(COMMAND bash ${script} --no-such-option x.exe RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "unknown option --no-such-option")
  message(FATAL_ERROR "a bad option: status ${rc}, stderr:\n${err}")
endif()

file(MAKE_DIRECTORY ${app})
run("compile" i686-w64-mingw32-gcc -o ${app}/example.exe ${sdk}/examples/example/example.c -I${sdk}/include
    -L${sdk}/lib -lzelupdm -static)
file(COPY ${sdk}/bin/zelupdm.dll DESTINATION ${app})
execute_process(COMMAND bash ${script} --use-env --no-sim --no-manager example.exe
  WORKING_DIRECTORY ${app} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 53)
  message(FATAL_ERROR "example.exe without the outside DLLs: status ${rc}, want Wine's 53")
endif()
foreach(dll zelupd.dll kovRate.dll)
  expect_match("${err}" "zelupdm-run: ${dll} \\(imported by zelupdm\\.dll <- example\\.exe\\) is missing: [^\n]*--no-sim"
    "the run script names ${dll}")
endforeach()

# Wine's default prefix settings: a crash starts winedbg, whose dialog waits
# on the display for ever. The bound only ends a hung run.
set(prefix ${WORK_DIR}/default-prefix)
run("wineboot" ${CMAKE_COMMAND} -E env --unset=DISPLAY WINEPREFIX=${prefix} WINEARCH=win32 wineboot -u)
run("wineserver -w" ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} wineserver -w)
run("compile crash.exe" i686-w64-mingw32-gcc -o ${app}/crash.exe ${CMAKE_CURRENT_LIST_DIR}/crash.c -static)
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} bash ${script} --use-env --no-manager crash.exe
  WORKING_DIRECTORY ${app} TIMEOUT 120 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} wineserver -k)
message("crash.exe: ${rc}\n${out}${err}")
if(NOT rc MATCHES "^[0-9]+$" OR rc EQUAL 0 OR NOT out MATCHES "crash: up")
  message(FATAL_ERROR "a crashing program under --use-env: ${rc}, want it ended with a nonzero status")
endif()

# WINEDEBUG: (mode, value or UNSET, what the program must see).
run("compile print_env.exe" i686-w64-mingw32-gcc -o ${app}/print_env.exe ${CMAKE_CURRENT_LIST_DIR}/print_env.c -static)
set(cases
  "--use-env|UNSET|'-all'"
  "--use-env|+loaddll|'\\+loaddll'"
  "--use-env|EMPTY|'(fixme-all)?'"
  "--prefix=${prefix}|EMPTY|'(fixme-all)?'")
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 mode)
  list(GET fields 1 value)
  list(GET fields 2 want)
  if(value STREQUAL "UNSET")
    set(env --unset=WINEDEBUG)
  elseif(value STREQUAL "EMPTY")
    set(env "WINEDEBUG=")
  else()
    set(env "WINEDEBUG=${value}")
  endif()
  string(REPLACE "=" ";" mode "${mode}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} bash ${script} ${mode} --no-manager print_env.exe
    WORKING_DIRECTORY ${app} TIMEOUT 120 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "WINEDEBUG=${want}\n")
    message(FATAL_ERROR "WINEDEBUG '${value}' with ${mode}: status ${rc}, want ${want}:\n${out}${err}")
  endif()
endforeach()

# The caller's DLL overrides still count in a prefix of the script's own,
# beside those it adds.
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEDLLOVERRIDES=zelsim=n bash ${script} --prefix ${prefix} --no-manager
    print_env.exe WORKING_DIRECTORY ${app} TIMEOUT 120 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "WINEDLLOVERRIDES='[^'\n]*zelsim=n;winedbg\\.exe=d'\n")
  message(FATAL_ERROR "WINEDLLOVERRIDES=zelsim=n: status ${rc}, want it kept:\n${out}${err}")
endif()

# --display: the harness's own server, which must outlive the run.
string(REGEX MATCH "^:([0-9]+)" display "$ENV{DISPLAY}")
set(display ${CMAKE_MATCH_1})
execute_process(COMMAND bash ${script} --prefix ${prefix} --display ${display} --no-manager print_env.exe
  WORKING_DIRECTORY ${app} TIMEOUT 120 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "DISPLAY=':${display}'\n" OR NOT EXISTS /tmp/.X11-unix/X${display})
  message(FATAL_ERROR "--display ${display}: status ${rc}, want the program on :${display} and the server left:\n${out}${err}")
endif()
execute_process(COMMAND bash ${script} --use-env --display ${display} print_env.exe
  WORKING_DIRECTORY ${app} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "--display with --use-env: status ${rc}, want 2:\n${err}")
endif()
