# The SDK: cmake --install build --prefix <sdk> gives
#   bin/zelupdm.dll  lib/libzelupdm.dll.a  lib/zelupdm.def  include/zelupdm.h
#   lib/cmake/zelupdm/  (find_package(zelupdm) -> zelupdm::zelupdm)
# and, from tools/, bin/kovMngr.EXE with the simulated DLLs in bin/sim/.
include(CMakePackageConfigHelpers)

# The import library that the linker writes beside a DLL linked with
# --kill-at names the exports undecorated, so a caller's zelManagedStart@4
# finds nothing in it. dlltool -k from the .def keeps the decorated names on
# the caller's side and binds the undecorated ones, as the DLL exports them.
set(ZELUPDM_SDK_IMPLIB ${PROJECT_BINARY_DIR}/sdk-implib/libzelupdm.dll.a)
add_custom_command(OUTPUT ${ZELUPDM_SDK_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/sdk-implib
  COMMAND ${CMAKE_DLLTOOL} -k -d ${PROJECT_SOURCE_DIR}/src/zelupdm.def -D zelupdm.dll -l ${ZELUPDM_SDK_IMPLIB}
  DEPENDS ${PROJECT_SOURCE_DIR}/src/zelupdm.def VERBATIM)
add_custom_target(zelupdm_sdk_implib ALL DEPENDS ${ZELUPDM_SDK_IMPLIB})

install(FILES $<TARGET_FILE:zelupdm> DESTINATION bin)
install(FILES ${ZELUPDM_SDK_IMPLIB} ${PROJECT_SOURCE_DIR}/src/zelupdm.def DESTINATION lib)
install(FILES ${PROJECT_SOURCE_DIR}/include/zelupdm.h DESTINATION include)

set(ZELUPDM_CMAKE_DIR lib/cmake/zelupdm)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelupdmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelupdmConfig.cmake
  INSTALL_DESTINATION ${ZELUPDM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelupdmConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelupdmConfig.cmake ${PROJECT_BINARY_DIR}/zelupdmConfigVersion.cmake
  DESTINATION ${ZELUPDM_CMAKE_DIR})
