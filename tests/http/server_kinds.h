#ifndef TESTS_HTTP_SERVER_KINDS_H
#define TESTS_HTTP_SERVER_KINDS_H

#include <string>

// The real web servers the tests run, one row per kind (server_kinds.cpp),
// all started and stopped by web_server (web_server.h).
//
// A kind is a server program with a config of the tests' own (its template
// in tests/http/configs) that includes a site config: a deployment snippet
// from deploy/ exactly as users copy it, with only its Debian paths and
// ports replaced, or a config of the tests' own from tests/http/configs.
// A server with no deployment snippet (mini_httpd, merecat) has its whole
// site in its config template, and no site config.
// Both are filled in by name: @RUN_DIR@, @PORT@, @DOCUMENT_ROOT@,
// @SERVER_USER@, @RESPONDER_ADDRESS@, @RESPONDER_PORT@, @NGINX_KEEPALIVE@,
// @NGINX_KEEP_CONN@, @APACHE_REUSE@, @MPM@ and @CGI_MODULE@.
//
// Starting: what runs beside the server first, ready once its socket takes
// a connection; then the server in the foreground, ready once its HTTP port
// takes one. Exiting first, or not listening within 15 s, fails the start.
// Stopping: SIGTERM to the server, then to what runs beside it, each given
// 5 s to exit; then SIGKILL to whatever is left of their process groups.

// The server program, which fixes its command line and how its config
// names the unprivileged user it drops to when started as root. merecat
// runs from the copy its Debian package unpacks to in the build tree
// (installed, it would remove apache2 and h2o).
enum class server_program { lighttpd, apache2, nginx, haproxy, caddy, h2o, mini_httpd, merecat };

// What runs beside the server.
enum class companion {
	none,
	// fcgiwrap on a Unix socket, running the programs in cgi-bin.
	fcgiwrap,
	// fcgi-responder on a Unix socket, or on a free loopback port.
	responder_on_unix_socket,
	responder_on_tcp,
};

// What the server finds in its cgi-bin folder.
enum class cgi_bin_content {
	// Nothing: the responder answers every program name.
	nothing,
	// The CGI programs, which the server (or fcgiwrap) runs per request.
	programs,
	// One libfcgi cgi-fcgi script per program, each taking its request to
	// the responder; names without a script never reach it.
	cgi_fcgi_bridges,
};

struct server_kind {
	// As the test programs' --server=NAME takes it.
	const char *name;
	// In tests/http/configs; written to the run folder as server.conf.
	const char *config_template;
	// From the top of the source tree; written to the run folder as
	// cgi.conf, which the server config includes; nullptr for none.
	const char *site_config;
	// nginx's upstream block for the http context (upstream.conf), or none.
	const char *upstream_config;
	server_program program;
	companion beside;
	cgi_bin_content cgi_bin;
	// nginx's upstream keepalive and fastcgi_keep_conn, Apache's
	// enablereuse, in the tests' own responder configs.
	bool keeps_connections = false;
	// The MPM and CGI module of apache2-cgi.conf.in.
	const char *apache_mpm = nullptr;
	const char *apache_cgi_module = nullptr;
};

// The kind named `name`; std::invalid_argument when there is none.
const server_kind &server_kind_named(const std::string &name);

#endif
