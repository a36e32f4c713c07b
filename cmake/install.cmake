# The SDK: cmake --install build --prefix <sdk> gives
#   bin/zelupdm.dll  lib/libzelupdm.dll.a  lib/zelupdm.def  include/zelupdm.h
#   lib/cmake/zelupdm/  (find_package(zelupdm) -> zelupdm::zelupdm)
# and, from tools/, bin/kovMngr.EXE with the simulated DLLs in bin/sim/.
include(CMakePackageConfigHelpers)

# The import library made by dlltool -k from the .def (target zelupdm_import):
# the one that ld writes under --kill-at binds nothing for __stdcall callers.
get_target_property(ZELUPDM_SDK_IMPLIB zelupdm_import INTERFACE_LINK_LIBRARIES)
add_custom_target(zelupdm_sdk_implib ALL)
add_dependencies(zelupdm_sdk_implib zelupdm_import_implib zelupdm)

install(FILES $<TARGET_FILE:zelupdm> DESTINATION bin)
install(FILES ${ZELUPDM_SDK_IMPLIB} DESTINATION lib RENAME libzelupdm.dll.a)
install(FILES ${PROJECT_SOURCE_DIR}/src/zelupdm.def DESTINATION lib)
install(FILES ${PROJECT_SOURCE_DIR}/include/zelupdm.h DESTINATION include)

set(ZELUPDM_CMAKE_DIR lib/cmake/zelupdm)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelupdmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelupdmConfig.cmake
  INSTALL_DESTINATION ${ZELUPDM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelupdmConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelupdmConfig.cmake ${PROJECT_BINARY_DIR}/zelupdmConfigVersion.cmake
  DESTINATION ${ZELUPDM_CMAKE_DIR})
