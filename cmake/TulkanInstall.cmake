# What `cmake --install` puts under the prefix, and the Debian packages made of it (`cpack -G DEB`):
#
#   bin/tulkan, bin/tulkan-echo, bin/tulkand
#   share/man/man1/tulkan.1.gz, share/man/man1/tulkan-echo.1.gz, share/man/man8/tulkand.8.gz,
#     share/man/man5/tulkan-policy.5.gz
#   share/bash-completion/completions/tulkan, share/zsh/vendor-completions/_tulkan
#   share/doc/tulkan/copyright, share/doc/tulkan/changelog.gz, share/doc/tulkan/examples/policy.conf
#   LIBDIR/libtulkan_platform.a (or, with BUILD_SHARED_LIBS, LIBDIR/libtulkan_platform.so.0 and
#     its links), LIBDIR being lib/x86_64-linux-gnu or the like on a multiarch system, else lib
#   include/tulkan/platform/api/*.h (the public API, platform/api/)
#   LIBDIR/pkgconfig/tulkan-platform.pc, LIBDIR/cmake/TulkanPlatform/ (find_package(TulkanPlatform))
#   lib/systemd/system/tulkand.service, lib/systemd/system/tulkand.socket
#   with BUILD_SHARED_LIBS, share/doc/libtulkan-platform0/ and share/doc/libtulkan-platform-dev/
#     too: the copyright and changelog of the library's packages
#
# Each file belongs to one of three components, the packages of a shared build: "programs" (the
# programs, their manual pages, completions and units: package tulkan), "library" (the shared
# library and its soname link: libtulkan-platform0) and "development" (headers, the static
# library or the link libtulkan_platform.so, pkg-config and CMake files: libtulkan-platform-dev).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The package that holds the shared library is named after its soname, libtulkan_platform.so.0.
set(TULKAN_LIBRARY_PACKAGE libtulkan-platform${PROJECT_VERSION_MAJOR})
set(TULKAN_DEVELOPMENT_PACKAGE libtulkan-platform-dev)

# The daemon goes into bin/ with the others, not sbin/: test scripts of any user start daemons of
# their own, and sbin/ is not on every user's PATH.
install(TARGETS tulkan tulkan-echo tulkand RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT programs)
install(FILES completion/tulkan.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tulkan
  COMPONENT programs)
# Debian's zsh looks for completions of packages here.
install(FILES completion/_tulkan DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
  COMPONENT programs)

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
  tulkan_compressed(docs/tulkan-policy.5 man/tulkan-policy.5.gz)
  tulkan_compressed(packaging/changelog doc/changelog.gz)
  add_custom_target(tulkan_compressed_files ALL DEPENDS ${TULKAN_COMPRESSED})
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man ${PROJECT_BINARY_DIR}/doc)
  install(FILES ${PROJECT_BINARY_DIR}/man/tulkan.1.gz ${PROJECT_BINARY_DIR}/man/tulkan-echo.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
  install(FILES ${PROJECT_BINARY_DIR}/man/tulkand.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
    COMPONENT programs)
  install(FILES ${PROJECT_BINARY_DIR}/man/tulkan-policy.5.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT programs)
  set(TULKAN_CHANGELOG ${PROJECT_BINARY_DIR}/doc/changelog.gz)
else()
  message(STATUS "gzip not found: manual pages and changelog are installed uncompressed")
  install(FILES docs/tulkan.1 docs/tulkan-echo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT programs)
  install(FILES docs/tulkand.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT programs)
  install(FILES docs/tulkan-policy.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT programs)
  set(TULKAN_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
endif()
# An example policy file, not in force until copied into the policy folder.
install(FILES packaging/policy.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  COMPONENT programs)
# Every Debian package has the copyright and changelog in a folder of its own name.
install(FILES packaging/copyright ${TULKAN_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT programs)
if(BUILD_SHARED_LIBS)
  install(FILES packaging/copyright ${TULKAN_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TULKAN_LIBRARY_PACKAGE} COMPONENT library)
  install(FILES packaging/copyright ${TULKAN_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TULKAN_DEVELOPMENT_PACKAGE} COMPONENT development)
endif()

# The platform library: static, or shared with BUILD_SHARED_LIBS (platform/CMakeLists.txt). The
# headers include one another as "platform/api/NAME.h", so they go into a folder platform/api/ under
# include/tulkan, which users put on their include path. A program built against the shared
# library needs only libtulkan_platform.so.0 to run; the link libtulkan_platform.so serves to build.
install(TARGETS ${TULKAN_PLATFORM_INSTALLED} EXPORT TulkanPlatformTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tulkan/platform/api COMPONENT development)

# pkg-config finds the prefix from where the file lies, so the tree may be moved after installing.
file(RELATIVE_PATH TULKAN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TULKAN_PC_TO_PREFIX "${TULKAN_PC_TO_PREFIX}")
configure_file(cmake/tulkan-platform.pc.in tulkan-platform.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tulkan-platform.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# find_package(TulkanPlatform): the imported target Tulkan::platform, written by CMake from the
# target itself, and a version file.
set(TULKAN_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TulkanPlatform)
install(EXPORT TulkanPlatformTargets NAMESPACE Tulkan:: DESTINATION ${TULKAN_CONFIG_DIR}
  COMPONENT development)
configure_package_config_file(cmake/TulkanPlatformConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TulkanPlatformConfig.cmake
  INSTALL_DESTINATION ${TULKAN_CONFIG_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TulkanPlatformConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/TulkanPlatformConfig.cmake
  ${PROJECT_BINARY_DIR}/TulkanPlatformConfigVersion.cmake
  DESTINATION ${TULKAN_CONFIG_DIR} COMPONENT development)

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
" COMPONENT programs)
install(FILES packaging/tulkand.socket DESTINATION ${TULKAN_UNIT_DIR} COMPONENT programs)

# The Debian packages. CPack strips the programs and puts their debug symbols into a package of
# their own, tulkan-dbgsym (a .ddeb), when the build has them (RelWithDebInfo, as the default
# preset). The default build makes one package with the programs, the static library and the
# headers (see README.md, Installing); the static library is stripped of its debug information as
# Debian's tools do it. A shared build makes the three packages of the components above, as a
# distribution packages a shared library.
set(TULKAN_PACKAGE_MAINTAINER "tulkan developers <tulkan-developers@users.noreply.example>"
  CACHE STRING "The Maintainer field of the Debian package: a name and an address")
set(CPACK_PACKAGE_NAME tulkan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TULKAN_PACKAGE_MAINTAINER})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The prefix seen while installing is then /usr, not the staging folder, for the service unit.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_TULKAN_STRIP ${CMAKE_STRIP})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
find_program(TULKAN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TULKAN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(NOT BUILD_SHARED_LIBS)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "service registry tool, its daemon, and an IPC library over Unix sockets")
  # Lines of at most 80 characters, as Debian's tools show them.
  set(CPACK_PACKAGE_DESCRIPTION
    "tulkan lists, checks and calls the services registered with the service
manager tulkand. The package also holds tulkan-echo, which hosts echo services
for tests, and the static library and headers with which a program hosts
services of its own.")
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  set(CPACK_TULKAN_ARCHIVE ${CMAKE_INSTALL_LIBDIR}/libtulkan_platform.a)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TulkanStripArchive.cmake)
else()
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  # Each package depends on those of the components it needs, at the same version.
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_COMPONENT_PROGRAMS_DEPENDS library)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)

  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME tulkan)
  set(CPACK_DEBIAN_PROGRAMS_DEBUGINFO_PACKAGE ON)
  set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
    "service registry tool and its daemon, for services over Unix sockets
tulkan lists, checks and calls the services registered with the service
manager tulkand. The package also holds tulkan-echo, which hosts echo services
for tests.")

  set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${TULKAN_LIBRARY_PACKAGE})
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "IPC library of tulkan: hosting and calling services over Unix sockets
The shared library with which programs host services of their own and call
the services registered with the service manager tulkand.")
  # With its own stripping (a debug symbols package) or dependency search, CPack would call
  # ldconfig from maintainer scripts, where Debian wants a trigger: TulkanLibraryPackage.cmake
  # strips the library and finds its dependencies instead. The package declares the soname for
  # dpkg-shlibdeps (shlibs: a program built against this version needs at least this version)
  # and has ldconfig run through the trigger.
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_TULKAN_DPKG_SHLIBDEPS ${TULKAN_DPKG_SHLIBDEPS})
  set(CPACK_TULKAN_LIBRARY ${CMAKE_INSTALL_LIBDIR}/libtulkan_platform.so.${PROJECT_VERSION})
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TulkanLibraryPackage.cmake)
  set(TULKAN_LIBRARY_CONTROL ${PROJECT_BINARY_DIR}/packaging/${TULKAN_LIBRARY_PACKAGE})
  file(WRITE ${TULKAN_LIBRARY_CONTROL}/shlibs "libtulkan_platform ${PROJECT_VERSION_MAJOR} \
${TULKAN_LIBRARY_PACKAGE} (>= ${PROJECT_VERSION})\n")
  file(WRITE ${TULKAN_LIBRARY_CONTROL}/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${TULKAN_LIBRARY_CONTROL}/shlibs ${TULKAN_LIBRARY_CONTROL}/triggers)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${TULKAN_DEVELOPMENT_PACKAGE})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "IPC library of tulkan: development files
The headers, the pkg-config file and the CMake package with which a program is
built against the tulkan platform library, to host services of its own or
call those registered with the service manager tulkand.")
endif()
include(CPack)
