#ifndef TESTS_FCGI_FRONT_SERVER_H
#define TESTS_FCGI_FRONT_SERVER_H

#include <memory>
#include <string>
#include <vector>

#include "responder_process.h"

// A real web server on a free loopback port in front of a running
// fcgi-responder, from the configs in tests/fcgi/configs with paths, ports
// and addresses filled in. Kinds:
//   nginx-unix-kept, nginx-unix, nginx-tcp-kept, nginx-tcp
//       nginx's fastcgi_pass over a Unix socket or TCP, with upstream
//       keepalive and fastcgi_keep_conn, or a connection per request;
//   apache2-tcp-reuse, apache2-tcp
//       mod_proxy_fcgi with enablereuse on or off;
//   lighttpd-tcp
//       mod_fastcgi connecting over TCP;
//   cgi-fcgi
//       lighttpd's mod_cgi running libfcgi's cgi-fcgi bridge per request.
// Started as root, the servers drop to www-data as Debian's do, and so does
// the responder.
class front_server {
      public:
	// `responder_arguments` are added to the responder's own.
	explicit front_server(const std::string &kind,
	                      const std::vector<std::string> &responder_arguments = {});
	front_server(const front_server &) = delete;
	front_server &operator=(const front_server &) = delete;
	~front_server();

	[[nodiscard]] std::string url(const std::string &path) const;
	// The web server's error log and output, for failure messages.
	[[nodiscard]] std::string server_log() const;
	// Every name under /cgi-bin/ reaches the responder; through cgi-fcgi
	// only the names that have a script do.
	[[nodiscard]] bool passes_any_name() const
	{
		return passes_any_name_;
	}
	[[nodiscard]] responder_process &responder()
	{
		return *responder_;
	}

      private:
	scratch_folder folder_;
	int port_ = 0;
	bool passes_any_name_ = true;
	std::unique_ptr<responder_process> responder_;
	std::unique_ptr<responder_process> server_;
};

#endif
