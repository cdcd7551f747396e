# What `cmake --install` puts under the prefix, and the Debian package made of it (`cpack -G DEB`):
#
#   bin/tulkan, bin/tulkan-echo, bin/tulkand
#   share/man/man1/tulkan.1, share/man/man1/tulkan-echo.1, share/man/man8/tulkand.8
#   share/bash-completion/completions/tulkan
#   lib/libtulkan_platform.a, include/tulkan/platform/*.h
#   lib/pkgconfig/tulkan-platform.pc, lib/cmake/TulkanPlatform/ (find_package(TulkanPlatform))
#   lib/systemd/system/tulkand.service, lib/systemd/system/tulkand.socket

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TULKAN_VERSION 0.1.0)

# The daemon goes into bin/ with the others, not sbin/: test scripts of any user start daemons of
# their own, and sbin/ is not on every user's PATH.
install(TARGETS tulkan tulkan-echo tulkand RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/tulkan.1 docs/tulkan-echo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/tulkand.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES completion/tulkan.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tulkan)

# The platform library. The headers include one another as "platform/NAME.h", so they go into a
# folder platform/ under include/tulkan, which users put on their include path.
install(TARGETS tulkan_platform ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY platform/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tulkan/platform
  FILES_MATCHING PATTERN "*.h")

# pkg-config finds the prefix from where the file lies, so the tree may be moved after installing.
file(RELATIVE_PATH TULKAN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TULKAN_PC_TO_PREFIX "${TULKAN_PC_TO_PREFIX}")
configure_file(cmake/tulkan-platform.pc.in tulkan-platform.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tulkan-platform.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(TULKAN_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TulkanPlatform)
configure_package_config_file(cmake/TulkanPlatformConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TulkanPlatformConfig.cmake
  INSTALL_DESTINATION ${TULKAN_CONFIG_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TulkanPlatformConfigVersion.cmake
  VERSION ${TULKAN_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/TulkanPlatformConfig.cmake
  ${PROJECT_BINARY_DIR}/TulkanPlatformConfigVersion.cmake
  DESTINATION ${TULKAN_CONFIG_DIR})

# The service unit names the daemon by its installed path, which is known only when installing
# (`cmake --install --prefix`, or /usr for the package); the unit is written for each prefix apart.
set(TULKAN_UNIT_DIR lib/systemd/system)
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/tulkand.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/tulkand\"
    \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tulkand\" unit \"\${unit}\")
  string(MD5 prefix_key \"\${CMAKE_INSTALL_PREFIX}\")
  set(staged \"${PROJECT_BINARY_DIR}/packaging/\${prefix_key}/tulkand.service\")
  file(WRITE \"\${staged}\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TULKAN_UNIT_DIR}\" TYPE FILE
    FILES \"\${staged}\")
")
install(FILES packaging/tulkand.socket DESTINATION ${TULKAN_UNIT_DIR})

# The Debian package.
set(TULKAN_PACKAGE_CONTACT "tulkan developers"
  CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME tulkan)
set(CPACK_PACKAGE_VERSION ${TULKAN_VERSION})
set(CPACK_PACKAGE_CONTACT ${TULKAN_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "service registry tool, its daemon, and an IPC library over Unix sockets")
set(CPACK_PACKAGE_DESCRIPTION
  "tulkan lists, checks and calls the services registered with the service manager tulkand. The package also holds tulkan-echo, which hosts echo services for tests, and the library and headers with which a program hosts services of its own.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The prefix seen while installing is then /usr, not the staging folder, for the service unit.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
find_program(TULKAN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TULKAN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
