#ifndef TESTS_HTTP_WEB_SERVER_H
#define TESTS_HTTP_WEB_SERVER_H

#include <string>
#include <sys/types.h>
#include <vector>

// Where a server's pieces come from.
struct server_sources {
	std::string cgi_dir;       // the built or installed programs
	std::string document_root; // static files served at /
	std::string deploy_dir;    // the deployment snippets users copy
	std::string template_dir;  // the tests' own configs around them
	std::string responder;     // the FastCGI responder program
};

// A real web server on a free loopback port, run from the deployment snippet
// of its kind with only paths and the port filled in. Kinds: lighttpd,
// apache2-cgid, apache2-cgi, nginx-fcgiwrap, and with the FastCGI responder
// nginx-fcgi, lighttpd-fcgi (a running responder), lighttpd-fcgi-spawn
// (lighttpd starts it), apache2-proxy-fcgi, haproxy-fcgi, caddy-fcgi, h2o-fcgi.
// Everything it started is stopped by PID when the object goes away, and
// dies with the test process.
class web_server {
      public:
	web_server(const std::string &kind, const server_sources &sources);
	web_server(const web_server &) = delete;
	web_server &operator=(const web_server &) = delete;
	~web_server();

	[[nodiscard]] int port() const
	{
		return port_;
	}
	[[nodiscard]] std::string url(const std::string &path) const;
	// The server's error log, for failure messages.
	[[nodiscard]] std::string error_log() const;

      private:
	void spawn(const std::vector<std::string> &argv, bool as_unprivileged_user);
	void wait_until_listening();
	void wait_until_accepting(const std::string &unix_socket, int tcp_port) const;
	void stop_all();

	std::string run_dir_;
	int port_ = 0;
	std::vector<pid_t> processes_;
};

#endif
