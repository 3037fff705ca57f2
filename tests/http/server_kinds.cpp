#include "server_kinds.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace {

using enum server_program;
using enum companion;
using enum cgi_bin_content;

constexpr server_kind kinds[] = {
        // The CGI programs, from each deployment snippet that runs them.
        {"lighttpd", lighttpd, "lighttpd.conf.in", "deploy/lighttpd-cgi.conf", nullptr, none, programs},
        {"apache2-cgid", apache2, "apache2-cgi.conf.in", "deploy/apache2-cgi.conf", nullptr, none, programs,
         false, "event", "cgid"},
        {"apache2-cgi", apache2, "apache2-cgi.conf.in", "deploy/apache2-cgi.conf", nullptr, none, programs,
         false, "prefork", "cgi"},
        {"nginx-fcgiwrap", nginx, "nginx.conf.in", "deploy/nginx-fcgiwrap.conf", nullptr, fcgiwrap, programs},

        // The responder, from each deployment snippet that serves it.
        {"nginx-fcgi", nginx, "nginx.conf.in", "deploy/nginx-fcgi.conf", "deploy/nginx-fcgi-upstream.conf",
         responder_on_unix_socket, nothing},
        {"lighttpd-fcgi", lighttpd, "lighttpd.conf.in", "deploy/lighttpd-fastcgi.conf", nullptr,
         responder_on_unix_socket, nothing},
        // lighttpd starts this one's responder itself.
        {"lighttpd-fcgi-spawn", lighttpd, "lighttpd.conf.in", "deploy/lighttpd-fastcgi-spawn.conf", nullptr,
         none, nothing},
        {"apache2-proxy-fcgi", apache2, "apache2-proxy-fcgi.conf.in", "deploy/apache2-proxy-fcgi.conf",
         nullptr, responder_on_unix_socket, nothing},
        // Debian runs HAProxy chrooted, away from any socket in /run: TCP.
        {"haproxy-fcgi", haproxy, "haproxy.cfg.in", "deploy/haproxy-fcgi.cfg", nullptr, responder_on_tcp,
         nothing},
        {"caddy-fcgi", caddy, "Caddyfile.in", "deploy/Caddyfile", nullptr, responder_on_unix_socket, nothing},
        {"h2o-fcgi", h2o, "h2o.conf.in", "deploy/h2o.conf", nullptr, responder_on_unix_socket, nothing},

        // The responder behind each way a server can reach it, from the
        // tests' own configs: nginx over a Unix socket or TCP with kept
        // connections or one per request, Apache with connection reuse on
        // or off, lighttpd over TCP, and libfcgi's cgi-fcgi under mod_cgi.
        {"nginx-unix-kept", nginx, "nginx.conf.in", "tests/http/configs/nginx-responder-location.conf.in",
         "tests/http/configs/nginx-responder-upstream.conf.in", responder_on_unix_socket, nothing, true},
        {"nginx-unix", nginx, "nginx.conf.in", "tests/http/configs/nginx-responder-location.conf.in",
         "tests/http/configs/nginx-responder-upstream.conf.in", responder_on_unix_socket, nothing, false},
        {"nginx-tcp-kept", nginx, "nginx.conf.in", "tests/http/configs/nginx-responder-location.conf.in",
         "tests/http/configs/nginx-responder-upstream.conf.in", responder_on_tcp, nothing, true},
        {"nginx-tcp", nginx, "nginx.conf.in", "tests/http/configs/nginx-responder-location.conf.in",
         "tests/http/configs/nginx-responder-upstream.conf.in", responder_on_tcp, nothing, false},
        {"apache2-tcp-reuse", apache2, "apache2-proxy-fcgi.conf.in",
         "tests/http/configs/apache2-responder-proxy.conf.in", nullptr, responder_on_tcp, nothing, true},
        {"apache2-tcp", apache2, "apache2-proxy-fcgi.conf.in",
         "tests/http/configs/apache2-responder-proxy.conf.in", nullptr, responder_on_tcp, nothing, false},
        {"lighttpd-tcp", lighttpd, "lighttpd.conf.in", "tests/http/configs/lighttpd-responder-tcp.conf.in",
         nullptr, responder_on_tcp, nothing},
        {"cgi-fcgi", lighttpd, "lighttpd.conf.in", "tests/http/configs/lighttpd-cgi-fcgi.conf.in", nullptr,
         responder_on_unix_socket, cgi_fcgi_bridges},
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
