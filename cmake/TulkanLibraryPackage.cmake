# Run by CPack on the staged packages of a shared build (CPACK_PRE_BUILD_SCRIPTS): does for the
# shared library what Debian's tools do. It is stripped of its debug information and of the
# symbols not needed to link against it, and its package depends on the libraries it loads, as
# dpkg-shlibdeps finds them (nothing when dpkg-shlibdeps is missing, as CPack does then).
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/library")
set(library "${staged}/usr/${CPACK_TULKAN_LIBRARY}")
if(NOT EXISTS "${library}")
  message(FATAL_ERROR "the library is not staged at ${library}")
endif()
if(CPACK_TULKAN_STRIP)
  execute_process(
    COMMAND "${CPACK_TULKAN_STRIP}" --strip-unneeded --remove-section=.comment
      --remove-section=.note "${library}"
    COMMAND_ERROR_IS_FATAL ANY)
endif()
if(CPACK_TULKAN_DPKG_SHLIBDEPS)
  # dpkg-shlibdeps runs where debian/control is, on files in a package's tree (the folder that
  # holds DEBIAN/); both are there only while it runs.
  file(WRITE "${staged}/debian/control" "")
  file(MAKE_DIRECTORY "${staged}/DEBIAN")
  execute_process(COMMAND "${CPACK_TULKAN_DPKG_SHLIBDEPS}" -O "${library}"
    WORKING_DIRECTORY "${staged}"
    OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${staged}/debian" "${staged}/DEBIAN")
  string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${depends}")
endif()
