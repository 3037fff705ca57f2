#include "server_kinds.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace {

using enum server_program;
using enum companion;
using enum cgi_bin_content;

// The tests' own site configs, for the ways a server can reach a running
// responder that the deployment snippets do not take.
constexpr const char *nginx_responder_location = "tests/http/configs/nginx-responder-location.conf.in";
constexpr const char *nginx_responder_upstream = "tests/http/configs/nginx-responder-upstream.conf.in";
constexpr const char *apache2_responder_proxy = "tests/http/configs/apache2-responder-proxy.conf.in";
constexpr const char *lighttpd_responder_tcp = "tests/http/configs/lighttpd-responder-tcp.conf.in";
constexpr const char *lighttpd_cgi_fcgi = "tests/http/configs/lighttpd-cgi-fcgi.conf.in";

// name, config template, site config, upstream config, program, beside,
// cgi-bin [, keeps connections, Apache MPM, Apache CGI module]
constexpr server_kind kinds[] = {
        // The CGI programs, from each deployment snippet that runs them.
        {"lighttpd", "lighttpd.conf.in", "deploy/lighttpd-cgi.conf", nullptr, lighttpd, none, programs},
        {"apache2-cgid", "apache2-cgi.conf.in", "deploy/apache2-cgi.conf", nullptr, apache2, none, programs,
         false, "event", "cgid"},
        {"apache2-cgi", "apache2-cgi.conf.in", "deploy/apache2-cgi.conf", nullptr, apache2, none, programs,
         false, "prefork", "cgi"},
        {"nginx-fcgiwrap", "nginx.conf.in", "deploy/nginx-fcgiwrap.conf", nullptr, nginx, fcgiwrap, programs},
        // Servers that hand a request without a body the client's own
        // connection as standard input (mini_httpd, and merecat of the
        // thttpd family), and read standard output and standard error
        // through one pipe.
        {"mini_httpd", "mini_httpd.conf.in", nullptr, nullptr, mini_httpd, none, programs},
        {"merecat", "merecat.conf.in", nullptr, nullptr, merecat, none, programs},

        // The responder, from each deployment snippet that serves it.
        {"nginx-fcgi", "nginx.conf.in", "deploy/nginx-fcgi.conf", "deploy/nginx-fcgi-upstream.conf", nginx,
         responder_on_unix_socket, nothing},
        {"lighttpd-fcgi", "lighttpd.conf.in", "deploy/lighttpd-fastcgi.conf", nullptr, lighttpd,
         responder_on_unix_socket, nothing},
        // lighttpd starts this one's responder itself.
        {"lighttpd-fcgi-spawn", "lighttpd.conf.in", "deploy/lighttpd-fastcgi-spawn.conf", nullptr, lighttpd,
         none, nothing},
        {"apache2-proxy-fcgi", "apache2-proxy-fcgi.conf.in", "deploy/apache2-proxy-fcgi.conf", nullptr,
         apache2, responder_on_unix_socket, nothing},
        // Debian runs HAProxy chrooted, away from any socket in /run: TCP.
        {"haproxy-fcgi", "haproxy.cfg.in", "deploy/haproxy-fcgi.cfg", nullptr, haproxy, responder_on_tcp,
         nothing},
        {"caddy-fcgi", "Caddyfile.in", "deploy/Caddyfile", nullptr, caddy, responder_on_unix_socket, nothing},
        {"h2o-fcgi", "h2o.conf.in", "deploy/h2o.conf", nullptr, h2o, responder_on_unix_socket, nothing},

        // The responder behind each way a server can reach it: nginx over a
        // Unix socket or TCP with kept connections or one per request,
        // Apache with connection reuse on or off, lighttpd over TCP, and
        // libfcgi's cgi-fcgi under lighttpd's mod_cgi.
        {"nginx-unix-kept", "nginx.conf.in", nginx_responder_location, nginx_responder_upstream, nginx,
         responder_on_unix_socket, nothing, true},
        {"nginx-unix", "nginx.conf.in", nginx_responder_location, nginx_responder_upstream, nginx,
         responder_on_unix_socket, nothing, false},
        {"nginx-tcp-kept", "nginx.conf.in", nginx_responder_location, nginx_responder_upstream, nginx,
         responder_on_tcp, nothing, true},
        {"nginx-tcp", "nginx.conf.in", nginx_responder_location, nginx_responder_upstream, nginx,
         responder_on_tcp, nothing, false},
        {"apache2-tcp-reuse", "apache2-proxy-fcgi.conf.in", apache2_responder_proxy, nullptr, apache2,
         responder_on_tcp, nothing, true},
        {"apache2-tcp", "apache2-proxy-fcgi.conf.in", apache2_responder_proxy, nullptr, apache2,
         responder_on_tcp, nothing, false},
        {"lighttpd-tcp", "lighttpd.conf.in", lighttpd_responder_tcp, nullptr, lighttpd, responder_on_tcp,
         nothing},
        {"cgi-fcgi", "lighttpd.conf.in", lighttpd_cgi_fcgi, nullptr, lighttpd, responder_on_unix_socket,
         cgi_fcgi_bridges},
};

} // namespace

const server_kind &server_kind_named(const std::string &name)
{
	const auto *found = std::find_if(std::begin(kinds), std::end(kinds),
	                                 [&](const server_kind &kind) { return name == kind.name; });
	if (found == std::end(kinds)) {
		throw std::invalid_argument("unknown server kind " + name);
	}
	return *found;
}
