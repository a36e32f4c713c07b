# The SDK, and the release zip made from it (release-zip.cmake, see
# scripts/release.sh). cmake --install build --prefix <sdk> gives
#   LICENSE, CHANGELOG.md
#   README.md                       the SDK's own (cmake/sdk-README.md.in)
#   bin/zelupdm.dll                 stripped; its debug information in debug/
#   bin/kovMngr.EXE, bin/sim/       the reference manager, the simulated DLLs (from tools/)
#   sim/include/, sim/lib/          headers and import libraries of the simulated DLLs
#   lib/libzelupdm.dll.a            import library for GNU linkers
#   lib/zelupdm.lib                 import library for MSVC-convention linkers
#   lib/zelupdm.def                 the export list
#   lib/cmake/zelupdm/              find_package(zelupdm) -> zelupdm::zelupdm
#   lib/pkgconfig/                  zelupdm.pc, zelupdm-sim.pc
#   include/                        zelupdm.h, zelupdm_protocol.h (for managers)
#   share/zelupdm/                  toolchain files: mingw-w64, and clang-cl with lld-link
#                                   (and clang-cl-start.c, the entry point it builds)
#   scripts/zelupdm-run.sh          runs an application under Wine with the manager
#   examples/                       the C example, the C++ example with threads and progress,
#                                   the MSVC-convention example
#   docs/                           the documents for integrators; those of the library's
#                                   own development (internals, model, faults, benchmarks,
#                                   the repository's demo) stay in the repository
include(CMakePackageConfigHelpers)

# The import library made by dlltool -k from the .def (target zelupdm_import):
# the one that ld writes under --kill-at binds nothing for __stdcall callers.
get_target_property(ZELUPDM_SDK_IMPLIB zelupdm_import INTERFACE_LINK_LIBRARIES)
add_custom_target(zelupdm_sdk_implib ALL)
add_dependencies(zelupdm_sdk_implib zelupdm_import_implib zelupdm zelupdm_msvc_implib)

configure_file(${PROJECT_SOURCE_DIR}/cmake/sdk-README.md.in ${PROJECT_BINARY_DIR}/sdk-README.md @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION .)
install(FILES ${PROJECT_BINARY_DIR}/sdk-README.md DESTINATION . RENAME README.md)
install(FILES ${ZELUPDM_STRIPPED_DIR}/zelupdm.dll DESTINATION bin)
install(FILES ${ZELUPDM_STRIPPED_DIR}/zelupdm.dll.debug DESTINATION debug)
install(FILES ${ZELUPDM_SDK_IMPLIB} DESTINATION lib RENAME libzelupdm.dll.a)
install(FILES ${ZELUPDM_MSVC_IMPLIB} ${PROJECT_SOURCE_DIR}/src/zelupdm.def DESTINATION lib)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION include FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/cmake/toolchain-i686-mingw.cmake ${PROJECT_SOURCE_DIR}/cmake/toolchain-clang-cl.cmake
  ${PROJECT_SOURCE_DIR}/cmake/clang-cl-start.c DESTINATION share/zelupdm)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/zelupdm-run.sh ${PROJECT_SOURCE_DIR}/scripts/wine-env.sh DESTINATION scripts)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples)
install(FILES ${PROJECT_SOURCE_DIR}/docs/integrating.md ${PROJECT_SOURCE_DIR}/docs/api.md
  ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/docs/manager.md DESTINATION docs)

set(ZELUPDM_CMAKE_DIR lib/cmake/zelupdm)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelupdmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelupdmConfig.cmake
  INSTALL_DESTINATION ${ZELUPDM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelupdmConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelupdmConfig.cmake ${PROJECT_BINARY_DIR}/zelupdmConfigVersion.cmake
  DESTINATION ${ZELUPDM_CMAKE_DIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/zelupdm.pc.in ${PROJECT_BINARY_DIR}/zelupdm.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zelupdm-sim.pc.in ${PROJECT_BINARY_DIR}/zelupdm-sim.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zelupdm.pc ${PROJECT_BINARY_DIR}/zelupdm-sim.pc DESTINATION lib/pkgconfig)

# cmake -P <build>/release-zip.cmake: zelupdm-<version>-win32.zip of
# everything above, with its SHA-256 beside it.
set(ZELUPDM_RELEASE_NAME zelupdm-${PROJECT_VERSION}-win32)
configure_file(${PROJECT_SOURCE_DIR}/cmake/release-zip.cmake.in ${PROJECT_BINARY_DIR}/release-zip.cmake @ONLY)
