# The library's suites. Unit suites link the library's code directly; the
set(ZELUPDM_TEST_BIN ${CMAKE_BINARY_DIR}/tests/bin)
# unload suite drives the real DLL in child processes.
set(ZELUPDM_DOUBLES zelupd_double kovrate_double)
zelupdm_add_suite(NAME registry_tests SOURCES tests/registry_tests.cpp LIBS zelupdm_core ${ZELUPDM_DOUBLES})
zelupdm_add_suite(NAME line_tests SOURCES tests/line_tests.cpp LIBS zelupdm_core ${ZELUPDM_DOUBLES})
zelupdm_add_suite(NAME calls_tests SOURCES tests/calls_tests.cpp LIBS zelupdm_core ${ZELUPDM_DOUBLES} LOCK)
zelupdm_add_suite(NAME lifecycle_tests SOURCES tests/lifecycle_tests.cpp LIBS zelupdm_core ${ZELUPDM_DOUBLES} LOCK)
zelupdm_test_program(NAME unload_client SOURCES tests/unload_client.cpp LIBS ${ZELUPDM_DOUBLES})
zelupdm_add_suite(NAME unload_tests SOURCES tests/unload_tests.cpp DEPENDS unload_client LOCK)
