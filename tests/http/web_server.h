#ifndef TESTS_HTTP_WEB_SERVER_H
#define TESTS_HTTP_WEB_SERVER_H

#include <memory>
#include <string>
#include <vector>

#include "responder_process.h"
#include "server_kinds.h"

struct web_server_options {
	// The CGI programs to serve; "" for the built ones.
	std::string cgi_dir = {};
	// Added to the responder's own arguments, for kinds that run one.
	std::vector<std::string> responder_arguments = {};
};

// A real web server of one of the kinds in server_kinds.h on a free loopback
// port, with what runs beside it, in a run folder of its own under /tmp
// that holds its configs, sockets, logs, the site's pages (htdocs), its
// cgi-bin and the responder as deployed (sbin/fcgi-responder). Started as
// root, the servers drop to www-data as Debian's do, and so does the
// responder. Everything it started is stopped when the object goes away,
// and dies with the test process.
class web_server {
      public:
	explicit web_server(const std::string &kind, const web_server_options &options = {});
	web_server(const web_server &) = delete;
	web_server &operator=(const web_server &) = delete;
	~web_server();

	[[nodiscard]] std::string kind() const
	{
		return kind_.name;
	}
	[[nodiscard]] std::string url(const std::string &path) const;
	// The run folder, for a test that leaves something there for what the
	// server runs, or finds what it left.
	[[nodiscard]] const std::string &folder() const
	{
		return folder_.path();
	}
	// The server's error log and what its processes wrote, for failure
	// messages.
	[[nodiscard]] std::string server_log() const;
	// Every name under /cgi-bin/ reaches the responder; through cgi-fcgi
	// only the names that have a script do.
	[[nodiscard]] bool passes_any_name() const
	{
		return kind_.cgi_bin != cgi_bin_content::cgi_fcgi_bridges;
	}
	// The responder running beside the server; std::logic_error for a kind
	// that runs none.
	[[nodiscard]] responder_process &responder();

      private:
	const server_kind &kind_;
	scratch_folder folder_;
	int port_;
	// What runs beside the server (fcgiwrap or the responder), if anything.
	std::unique_ptr<responder_process> companion_;
	std::unique_ptr<responder_process> server_;
};

#endif
