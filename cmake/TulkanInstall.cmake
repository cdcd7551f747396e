# What `cmake --install` puts under the prefix, and the Debian package made of it (`cpack -G DEB`):
#
#   bin/tulkan, bin/tulkan-echo, bin/tulkand
#   share/man/man1/tulkan.1.gz, share/man/man1/tulkan-echo.1.gz, share/man/man8/tulkand.8.gz
#   share/bash-completion/completions/tulkan, share/zsh/vendor-completions/_tulkan
#   share/doc/tulkan/copyright, share/doc/tulkan/changelog.gz
#   LIBDIR/libtulkan_platform.a (or, with BUILD_SHARED_LIBS, LIBDIR/libtulkan_platform.so.0 and
#     its links), LIBDIR being lib/x86_64-linux-gnu or the like on a multiarch system, else lib
#   include/tulkan/platform/api/*.h (the public API, platform/api/)
#   LIBDIR/pkgconfig/tulkan-platform.pc, LIBDIR/cmake/TulkanPlatform/ (find_package(TulkanPlatform))
#   lib/systemd/system/tulkand.service, lib/systemd/system/tulkand.socket

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The daemon goes into bin/ with the others, not sbin/: test scripts of any user start daemons of
# their own, and sbin/ is not on every user's PATH.
install(TARGETS tulkan tulkan-echo tulkand RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES completion/tulkan.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tulkan)
# Debian's zsh looks for completions of packages here.
install(FILES completion/_tulkan DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

# Manual pages and the changelog are installed compressed, as Debian's policy wants them: gzip -9n
# leaves out the name and time, so that the same sources give the same files.
find_program(TULKAN_GZIP gzip)
set(TULKAN_COMPRESSED)
# tulkan_compressed(SOURCE OUTPUT): OUTPUT, under the build folder, is SOURCE compressed.
function(tulkan_compressed source output)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${output}
    COMMAND ${TULKAN_GZIP} -9nc ${PROJECT_SOURCE_DIR}/${source} > ${PROJECT_BINARY_DIR}/${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  set(TULKAN_COMPRESSED ${TULKAN_COMPRESSED} ${PROJECT_BINARY_DIR}/${output} PARENT_SCOPE)
endfunction()
if(TULKAN_GZIP)
  tulkan_compressed(docs/tulkan.1 man/tulkan.1.gz)
  tulkan_compressed(docs/tulkan-echo.1 man/tulkan-echo.1.gz)
  tulkan_compressed(docs/tulkand.8 man/tulkand.8.gz)
  tulkan_compressed(packaging/changelog doc/changelog.gz)
  add_custom_target(tulkan_compressed_files ALL DEPENDS ${TULKAN_COMPRESSED})
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man ${PROJECT_BINARY_DIR}/doc)
  install(FILES ${PROJECT_BINARY_DIR}/man/tulkan.1.gz ${PROJECT_BINARY_DIR}/man/tulkan-echo.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/man/tulkand.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  message(STATUS "gzip not found: manual pages and changelog are installed uncompressed")
  install(FILES docs/tulkan.1 docs/tulkan-echo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES docs/tulkand.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The platform library: static, or shared with BUILD_SHARED_LIBS (platform/CMakeLists.txt). The
# headers include one another as "platform/api/NAME.h", so they go into a folder platform/api/ under
# include/tulkan, which users put on their include path.
install(TARGETS ${TULKAN_PLATFORM_INSTALLED} EXPORT TulkanPlatformTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tulkan/platform/api)

# pkg-config finds the prefix from where the file lies, so the tree may be moved after installing.
file(RELATIVE_PATH TULKAN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TULKAN_PC_TO_PREFIX "${TULKAN_PC_TO_PREFIX}")
configure_file(cmake/tulkan-platform.pc.in tulkan-platform.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tulkan-platform.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# find_package(TulkanPlatform): the imported target Tulkan::platform, written by CMake from the
# target itself, and a version file.
set(TULKAN_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TulkanPlatform)
install(EXPORT TulkanPlatformTargets NAMESPACE Tulkan:: DESTINATION ${TULKAN_CONFIG_DIR})
configure_package_config_file(cmake/TulkanPlatformConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TulkanPlatformConfig.cmake
  INSTALL_DESTINATION ${TULKAN_CONFIG_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TulkanPlatformConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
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

# The Debian package: one package with the programs, the static library and the headers (see
# README.md, Installing). CPack strips the programs and puts their debug symbols into a package
# of their own, tulkan-dbgsym (a .ddeb), when the build has them (RelWithDebInfo, as the default
# preset). The static library is stripped of its debug information as Debian's tools do it.
set(TULKAN_PACKAGE_MAINTAINER "tulkan developers <tulkan-developers@users.noreply.example>"
  CACHE STRING "The Maintainer field of the Debian package: a name and an address")
set(CPACK_PACKAGE_NAME tulkan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TULKAN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "service registry tool, its daemon, and an IPC library over Unix sockets")
# Lines of at most 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
  "tulkan lists, checks and calls the services registered with the service
manager tulkand. The package also holds tulkan-echo, which hosts echo services
for tests, and the static library and headers with which a program hosts
services of its own.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The prefix seen while installing is then /usr, not the staging folder, for the service unit.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_TULKAN_STRIP ${CMAKE_STRIP})
set(CPACK_TULKAN_ARCHIVE ${CMAKE_INSTALL_LIBDIR}/libtulkan_platform.a)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TulkanStripArchive.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
find_program(TULKAN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TULKAN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
