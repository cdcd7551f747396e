# Run by CPack on the staged package (CPACK_PRE_BUILD_SCRIPTS): removes the debug information from
# the static library, as Debian's packaging tools do, with the same options so that the archive
# stays reproducible (-D: no time stamps or owners in the archive's members).
if(CPACK_TULKAN_STRIP AND EXISTS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/${CPACK_TULKAN_ARCHIVE}")
  execute_process(
    COMMAND "${CPACK_TULKAN_STRIP}" --strip-debug --remove-section=.comment
      --remove-section=.note --enable-deterministic-archives
      "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/${CPACK_TULKAN_ARCHIVE}"
    COMMAND_ERROR_IS_FATAL ANY)
endif()
