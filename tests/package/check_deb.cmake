# Builds the .deb with CPack and checks what Debian expects of it: the three
# programs executable in /usr/lib/cgi-bin and stripped, with their debug
# information kept apart by build ID; the server configs in /etc as
# conffiles, and the other configs among the examples; the copyright file
# and changelog.
set(package_dir ${BUILD_DIR}/package-test)
file(REMOVE_RECURSE ${package_dir})
execute_process(COMMAND cpack -G DEB -B ${package_dir} --config ${BUILD_DIR}/CPackConfig.cmake
  RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(failed)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()
file(GLOB debs ${package_dir}/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "want one .deb in ${package_dir}, found: ${debs}")
endif()
execute_process(COMMAND dpkg-deb --contents ${debs} OUTPUT_VARIABLE contents RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "dpkg-deb cannot read ${debs}")
endif()
execute_process(COMMAND dpkg-deb --info ${debs} conffiles OUTPUT_VARIABLE conffiles RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${debs} has no conffiles")
endif()

set(unpacked ${package_dir}/unpacked)
execute_process(COMMAND dpkg-deb --extract ${debs} ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
foreach(program greeter querycalc formcalc)
  if(NOT contents MATCHES "-rwxr-xr-x [^\n]* \\./usr/lib/cgi-bin/${program}\n")
    message(FATAL_ERROR "${program} is not an executable in /usr/lib/cgi-bin:\n${contents}")
  endif()
  execute_process(COMMAND readelf --sections --notes ${unpacked}/usr/lib/cgi-bin/${program}
    OUTPUT_VARIABLE elf COMMAND_ERROR_IS_FATAL ANY)
  if(elf MATCHES "\\.symtab|\\.debug_|\\.comment")
    message(FATAL_ERROR "${program} is not stripped:\n${elf}")
  endif()
  if(NOT elf MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${program} has no build ID")
  endif()
  set(debug_file ${package_dir}/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  execute_process(COMMAND readelf --sections ${debug_file} OUTPUT_VARIABLE debug_elf)
  if(NOT debug_elf MATCHES "\\.debug_info")
    message(FATAL_ERROR "${program}'s debug information is not in ${debug_file}")
  endif()
endforeach()

# The FastCGI responder beside fcgiwrap and spawn-fcgi, stripped like the
# programs, and its systemd units where packages put them.
if(NOT contents MATCHES "-rwxr-xr-x [^\n]* \\./usr/sbin/fcgi-responder\n")
  message(FATAL_ERROR "fcgi-responder is not an executable in /usr/sbin:\n${contents}")
endif()
execute_process(COMMAND readelf --sections ${unpacked}/usr/sbin/fcgi-responder
  OUTPUT_VARIABLE elf COMMAND_ERROR_IS_FATAL ANY)
if(elf MATCHES "\\.symtab|\\.debug_")
  message(FATAL_ERROR "fcgi-responder is not stripped")
endif()
foreach(unit fcgi-responder.socket fcgi-responder-metrics.socket fcgi-responder.service)
  if(NOT contents MATCHES "-rw-r--r-- [^\n]* \\./usr/lib/systemd/system/${unit}\n")
    message(FATAL_ERROR "${unit} is not in /usr/lib/systemd/system:\n${contents}")
  endif()
endforeach()

foreach(conffile
    /etc/lighttpd/conf-available/10-cgi-calculators.conf
    /etc/apache2/conf-available/cgi-calculators.conf
    /etc/nginx/snippets/cgi-calculators.conf
    /etc/lighttpd/conf-available/10-fcgi-responder.conf
    /etc/lighttpd/conf-available/10-fcgi-responder-spawn.conf
    /etc/apache2/conf-available/fcgi-responder.conf
    /etc/nginx/snippets/fcgi-responder-upstream.conf
    /etc/nginx/snippets/fcgi-responder.conf)
  if(NOT contents MATCHES "-rw-r--r-- [^\n]* \\.${conffile}\n")
    message(FATAL_ERROR "${conffile} is not in the package:\n${contents}")
  endif()
  string(FIND "${conffiles}" "${conffile}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${conffile} is not a conffile:\n${conffiles}")
  endif()
endforeach()

foreach(example haproxy-fcgi.cfg Caddyfile h2o.conf prometheus/prometheus.yml prometheus/fcgi-responder-rules.yml)
  if(NOT contents MATCHES "-rw-r--r-- [^\n]* \\./usr/share/doc/cgi-calculators/examples/${example}\n")
    message(FATAL_ERROR "no ${example} among the examples:\n${contents}")
  endif()
endforeach()

foreach(doc copyright changelog.gz)
  if(NOT contents MATCHES "-rw-r--r-- [^\n]* \\./usr/share/doc/cgi-calculators/${doc}\n")
    message(FATAL_ERROR "no /usr/share/doc/cgi-calculators/${doc}:\n${contents}")
  endif()
endforeach()
