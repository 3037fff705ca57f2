# Run by CPack on its staging tree before it builds the package: strips
# each program as Debian's dh_strip does, after copying its debug
# information to <build>/package/debug/.build-id/, where gdb finds it by
# the program's build ID (set debug-file-directory to <build>/package/debug).
# The target's binutils do it (aarch64-linux-gnu-strip for arm64), as CMake
# found them for the build.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND "${CPACK_CGI_READELF}" -n "${file}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file} has no build ID")
  endif()
  set(debug_file "${CPACK_PACKAGE_DIRECTORY}/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  get_filename_component(debug_dir "${debug_file}" DIRECTORY)
  file(MAKE_DIRECTORY "${debug_dir}")
  execute_process(COMMAND "${CPACK_CGI_OBJCOPY}" --only-keep-debug --compress-debug-sections "${file}" "${debug_file}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND "${CPACK_CGI_STRIP}" --remove-section=.comment --remove-section=.note "${file}"
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${CPACK_CGI_OBJCOPY}" "--add-gnu-debuglink=${debug_file}" "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
