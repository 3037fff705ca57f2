# The Debian package, built as Debian builds its own: programs compiled with
# debug information, stripped, and the symbols kept apart (in
# <build>/package/debug/); a machine-readable copyright file and a changelog; the server
# configs from deploy/ where Debian keeps each server's optional configs, as
# conffiles. `cpack --config <build>/CPackConfig.cmake` writes the packages
# to <build>/package/.

set(CGI_PACKAGE_NAME cgi-calculators)
target_compile_options(cgi_program_options INTERFACE -g)

# deploy/ file = where it goes under /etc.
set(CGI_SERVER_SNIPPETS
  "lighttpd-cgi.conf=lighttpd/conf-available/10-cgi-calculators.conf"
  "apache2-cgi.conf=apache2/conf-available/cgi-calculators.conf"
  "nginx-fcgiwrap.conf=nginx/snippets/cgi-calculators.conf"
  "lighttpd-fastcgi.conf=lighttpd/conf-available/10-fcgi-responder.conf"
  "lighttpd-fastcgi-spawn.conf=lighttpd/conf-available/10-fcgi-responder-spawn.conf"
  "apache2-proxy-fcgi.conf=apache2/conf-available/fcgi-responder.conf"
  "nginx-fcgi-upstream.conf=nginx/snippets/fcgi-responder-upstream.conf"
  "nginx-fcgi.conf=nginx/snippets/fcgi-responder.conf")

# The configs go to the etc beside a prefix that ends in /usr (/usr gives
# /etc, a staging root's usr gives its etc), otherwise to PREFIX/etc, so an
# install under a private prefix never touches the system's /etc.
set(conffiles "")
foreach(snippet IN LISTS CGI_SERVER_SNIPPETS)
  string(REPLACE "=" ";" parts "${snippet}")
  list(GET parts 0 source)
  list(GET parts 1 target)
  get_filename_component(target_dir "${target}" DIRECTORY)
  get_filename_component(target_name "${target}" NAME)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"^(.*)/usr/?$\")
      set(etc \"\${CMAKE_MATCH_1}/etc\")
    else()
      set(etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
    endif()
    file(INSTALL DESTINATION \"\${etc}/${target_dir}\" TYPE FILE
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      RENAME \"${target_name}\" FILES \"${PROJECT_SOURCE_DIR}/deploy/${source}\")")
  string(APPEND conffiles "/etc/${target}\n")
endforeach()
file(WRITE "${PROJECT_BINARY_DIR}/package-control/conffiles" "${conffiles}")

set(doc_dir share/doc/${CGI_PACKAGE_NAME})
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${PROJECT_BINARY_DIR}/package-doc/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -f ${PROJECT_BINARY_DIR}/package-doc/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_BINARY_DIR}/package-doc/changelog.gz
  DESTINATION ${doc_dir} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(TARGET fcgi-responder)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/fcgi-responder.8 ${PROJECT_BINARY_DIR}/package-doc/fcgi-responder.8 COPYONLY)
  execute_process(COMMAND gzip -9 -n -f ${PROJECT_BINARY_DIR}/package-doc/fcgi-responder.8 COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/package-doc/fcgi-responder.8.gz DESTINATION share/man/man8
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
if(TARGET fcgi-responder)
  # The responder's systemd units, where packages put them (enabled by hand:
  # systemctl enable --now fcgi-responder.socket), and the configs that are
  # whole files or for other hosts, as examples.
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/fcgi-responder.socket
    ${PROJECT_SOURCE_DIR}/deploy/systemd/fcgi-responder-metrics.socket
    ${PROJECT_SOURCE_DIR}/deploy/systemd/fcgi-responder.service
    DESTINATION lib/systemd/system PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/haproxy-fcgi.cfg ${PROJECT_SOURCE_DIR}/deploy/haproxy-fcgi-hosts.cfg
    ${PROJECT_SOURCE_DIR}/deploy/Caddyfile ${PROJECT_SOURCE_DIR}/deploy/h2o.conf
    ${PROJECT_SOURCE_DIR}/deploy/nginx-fcgi-hosts.conf ${PROJECT_SOURCE_DIR}/deploy/Containerfile
    DESTINATION ${doc_dir}/examples PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/kubernetes ${PROJECT_SOURCE_DIR}/deploy/prometheus
    DESTINATION ${doc_dir}/examples FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION share/lintian/overrides
  RENAME ${CGI_PACKAGE_NAME} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_PACKAGE_NAME ${CGI_PACKAGE_NAME})
set(CPACK_PACKAGE_CONTACT "CGI calculators maintainers <maintainers@cgi-calculators.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI greeter and two-operand calculators")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Three small CGI/1.1 programs for any web server that runs CGI programs:
greeter answers a fixed greeting page, querycalc adds or subtracts the two
numbers of the query string, and formcalc those of a POST body. They are
installed in /usr/lib/cgi-bin, with ready configs for lighttpd, Apache httpd
and nginx with fcgiwrap.
.
fcgi-responder serves the same three programs over FastCGI from one
long-running, sandboxed process, for nginx, lighttpd, Apache httpd's
mod_proxy_fcgi, HAProxy, Caddy and h2o, with systemd socket and service
units.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/package-control/conffiles")
if(TARGET fcgi-responder)
  # The maintainer scripts dh_installsystemd would write for the units.
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst
    ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The same bytes from any build: every member dated SOURCE_DATE_EPOCH (set
# from the last commit when unset), and the programs stripped with the
# target's own tools.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/source_date.cmake)
set(CPACK_CGI_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_CGI_STRIP ${CMAKE_STRIP})
set(CPACK_CGI_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_CGI_READELF ${CMAKE_READELF})
include(CPack)
