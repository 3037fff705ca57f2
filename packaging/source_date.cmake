# Read by cpack before it builds the package (CPACK_PROJECT_CONFIG_FILE):
# the date every member of the package carries, as Debian's tools take it,
# from SOURCE_DATE_EPOCH. Unset, it is the time of the commit the tree was
# built from, or outside a git checkout the date of the changelog's entry:
# either way the package's bytes do not depend on when it was built.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_CGI_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    file(STRINGS "${CPACK_CGI_SOURCE_DIR}/packaging/changelog" signature REGEX "^ -- ")
    string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${signature}")
    execute_process(COMMAND date -d "${changelog_date}" +%s
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
