# The installed package: the layer libraries and their headers (installed by
# hotlaunch_layer in src/CMakeLists.txt), the targets file and hotlaunchConfig.cmake, so
# that a consumer's find_package(hotlaunch) gives the hotlaunch:: targets.
include(CMakePackageConfigHelpers)

set(HOTLAUNCH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hotlaunch)
install(EXPORT hotlaunchTargets NAMESPACE hotlaunch:: DESTINATION ${HOTLAUNCH_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/hotlaunchConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/hotlaunchConfig.cmake
                              INSTALL_DESTINATION ${HOTLAUNCH_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/hotlaunchConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/hotlaunchConfig.cmake
              ${PROJECT_BINARY_DIR}/hotlaunchConfigVersion.cmake
        DESTINATION ${HOTLAUNCH_CMAKE_DIR})
