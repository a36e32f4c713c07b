# The SDK, and the release zip made from it (cpack, see scripts/release.sh).
# cmake --install build --prefix <sdk> gives
#   bin/zelupdm.dll                 stripped; its debug information in debug/
#   bin/kovMngr.EXE, bin/sim/       the reference manager, the simulated DLLs (from tools/)
#   lib/libzelupdm.dll.a            import library for GNU linkers
#   lib/zelupdm.lib                 import library for MSVC-convention linkers
#   lib/zelupdm.def                 the export list
#   lib/cmake/zelupdm/              find_package(zelupdm) -> zelupdm::zelupdm
#   lib/pkgconfig/zelupdm.pc
#   include/zelupdm.h, include/zelupdm_protocol.h (for managers)
#   share/zelupdm/toolchain-i686-mingw.cmake
#   scripts/zelupdm-run.sh          runs an application under Wine with the manager
#   docs/
include(CMakePackageConfigHelpers)

# The import library made by dlltool -k from the .def (target zelupdm_import):
# the one that ld writes under --kill-at binds nothing for __stdcall callers.
get_target_property(ZELUPDM_SDK_IMPLIB zelupdm_import INTERFACE_LINK_LIBRARIES)
add_custom_target(zelupdm_sdk_implib ALL)
add_dependencies(zelupdm_sdk_implib zelupdm_import_implib zelupdm zelupdm_msvc_implib)

install(FILES ${ZELUPDM_STRIPPED_DIR}/zelupdm.dll DESTINATION bin)
install(FILES ${ZELUPDM_STRIPPED_DIR}/zelupdm.dll.debug DESTINATION debug)
install(FILES ${ZELUPDM_SDK_IMPLIB} DESTINATION lib RENAME libzelupdm.dll.a)
install(FILES ${ZELUPDM_MSVC_IMPLIB} ${PROJECT_SOURCE_DIR}/src/zelupdm.def DESTINATION lib)
install(FILES ${PROJECT_SOURCE_DIR}/include/zelupdm.h ${PROJECT_SOURCE_DIR}/include/zelupdm_protocol.h DESTINATION include)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/toolchain-i686-mingw.cmake DESTINATION share/zelupdm)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/zelupdm-run.sh ${PROJECT_SOURCE_DIR}/scripts/wine-env.sh DESTINATION scripts)
file(GLOB ZELUPDM_DOCS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${ZELUPDM_DOCS} DESTINATION docs)

set(ZELUPDM_CMAKE_DIR lib/cmake/zelupdm)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelupdmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelupdmConfig.cmake
  INSTALL_DESTINATION ${ZELUPDM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelupdmConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelupdmConfig.cmake ${PROJECT_BINARY_DIR}/zelupdmConfigVersion.cmake
  DESTINATION ${ZELUPDM_CMAKE_DIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/zelupdm.pc.in ${PROJECT_BINARY_DIR}/zelupdm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zelupdm.pc DESTINATION lib/pkgconfig)

# cpack --config build/CPackConfig.cmake: zelupdm-<version>-win32.zip of
# everything above, with its SHA-256 beside it.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME zelupdm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME zelupdm-${PROJECT_VERSION}-win32)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/release)
include(CPack)
