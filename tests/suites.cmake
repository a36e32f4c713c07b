# The library's suites. Unit suites link the library's code directly; the
# unload suite drives the real DLL in child processes.
set(ZELUPDM_DOUBLES zelupd_double kovrate_double)
zelupdm_add_suite(NAME registry_tests SOURCES tests/registry_tests.cpp LIBS zelupdm_core ${ZELUPDM_DOUBLES})
zelupdm_add_suite(NAME line_tests SOURCES tests/line_tests.cpp LIBS zelupdm_core ${ZELUPDM_DOUBLES})
zelupdm_add_suite(NAME calls_tests SOURCES tests/calls_tests.cpp LIBS zelupdm_core ${ZELUPDM_DOUBLES} LOCK)
zelupdm_add_suite(NAME lifecycle_tests SOURCES tests/lifecycle_tests.cpp LIBS zelupdm_core ${ZELUPDM_DOUBLES} LOCK)
zelupdm_test_program(NAME unload_client SOURCES tests/unload_client.cpp LIBS ${ZELUPDM_DOUBLES})
zelupdm_add_suite(NAME unload_tests SOURCES tests/unload_tests.cpp DEPENDS unload_client LOCK)

# The shipped DLL's export and import tables.
add_test(NAME dll_shape COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check-dll.sh $<TARGET_FILE:zelupdm>)
set_tests_properties(dll_shape PROPERTIES ENVIRONMENT "OBJDUMP=${TOOLCHAIN_PREFIX}-objdump")
# A C99 program against the public header and the DLL's import library.
add_executable(c_client tests/c_client.c)
set_target_properties(c_client PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF RUNTIME_OUTPUT_DIRECTORY ${ZELUPDM_TEST_BIN})
target_compile_options(c_client PRIVATE -pedantic -Werror)
target_link_libraries(c_client PRIVATE zelupdm_import)
target_link_options(c_client PRIVATE ${ZELUPDM_STATIC_RUNTIME})
add_dependencies(c_client test_binaries)
add_test(NAME c_client COMMAND c_client WORKING_DIRECTORY ${ZELUPDM_TEST_BIN})
