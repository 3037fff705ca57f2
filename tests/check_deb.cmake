# Builds the .deb with CPack and checks that it holds the three programs,
# executable, in /usr/lib/cgi-bin.
set(package_dir ${BUILD_DIR}/package-test)
file(REMOVE_RECURSE ${package_dir})
execute_process(COMMAND cpack -G DEB -B ${package_dir} --config ${BUILD_DIR}/CPackConfig.cmake
  RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "cpack failed")
endif()
file(GLOB debs ${package_dir}/*.deb)
execute_process(COMMAND dpkg-deb --contents ${debs} OUTPUT_VARIABLE contents RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "dpkg-deb cannot read ${debs}")
endif()
foreach(program greeter querycalc formcalc)
  if(NOT contents MATCHES "-rwxr-xr-x [^\n]* \\./usr/lib/cgi-bin/${program}\n")
    message(FATAL_ERROR "${program} is not an executable in /usr/lib/cgi-bin:\n${contents}")
  endif()
endforeach()
