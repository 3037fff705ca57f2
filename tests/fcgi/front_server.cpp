/*
 * Starts a FastCGI responder, waits until it accepts a connection, then fills in a config template
 * and starts a web server in front of it, waiting for that one too. The kind's name selects a
 * table row, which decides the server family, the transport and whether connections are kept. Both
 * processes share one scratch folder for the socket, the config and the error log. The order is
 * fixed: the config needs the responder's address and the server's port. If either process does
 * not listen, construction ends in an exception that carries its log.
 */
#include "front_server.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char *unprivileged_user = "www-data";
constexpr const char *programs[] = {"greeter", "querycalc", "formcalc"};

// The last two both run lighttpd; they differ in the config template and in the scripts written
// for cgi_fcgi.
enum class family { nginx, apache2, lighttpd_tcp, cgi_fcgi };

struct kind_setup {
	const char *kind;
	family server;
	// False means the Unix socket in the run folder, which the cgi-fcgi scripts connect to as
	// well.
	bool over_tcp;
	// nginx: upstream keepalive and fastcgi_keep_conn; Apache: enablereuse.
	bool keeps_connections;
};

constexpr kind_setup kinds[] = {
        {"nginx-unix-kept", family::nginx, false, true},     {"nginx-unix", family::nginx, false, false},
        {"nginx-tcp-kept", family::nginx, true, true},       {"nginx-tcp", family::nginx, true, false},
        {"apache2-tcp-reuse", family::apache2, true, true},  {"apache2-tcp", family::apache2, true, false},
        {"lighttpd-tcp", family::lighttpd_tcp, true, false}, {"cgi-fcgi", family::cgi_fcgi, false, false},
};

const kind_setup &setup_of(const std::string &kind)
{
	const auto *found = std::find_if(std::begin(kinds), std::end(kinds),
	                                 [&](const kind_setup &setup) { return kind == setup.kind; });
	if (found == std::end(kinds)) {
		throw std::invalid_argument("unknown server kind " + kind);
	}
	// The row lives in a constant table, so the reference stays valid after the call.
	return *found;
}

// A file that cannot be opened reads as an empty string, so server_log() works even before the
// server has created its error log.
std::string read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream content;
	content << in.rdbuf();
	return content.str();
}

void write_file(const fs::path &path, const std::string &content)
{
	std::ofstream out(path, std::ios::binary);
	out << content;
	// A failed open leaves the stream in a failed state too, so this check also covers a path that
	// cannot be written.
	if (!out) {
		throw std::runtime_error("cannot write " + path.string());
	}
}

std::string fill_in(std::string text, const std::map<std::string, std::string> &values)
{
	for (const auto &[name, value] : values) {
		// The search resumes after the inserted value, so a value that contains its own name is
		// not expanded again. The @ at both ends keeps names apart: @PORT@ does not match inside
		// @FASTCGI_PORT@, where an underscore precedes PORT.
		for (std::size_t at = text.find(name); at != std::string::npos;
		     at = text.find(name, at + value.size())) {
			text.replace(at, name.size(), value);
		}
	}
	return text;
}

std::string user_line(family server)
{
	// Switching to another user takes root, so for anyone else the placeholder becomes empty.
	if (::geteuid() != 0) {
		return "";
	}
	const std::string user = unprivileged_user;
	switch (server) {
	case family::nginx:
		return "user " + user + ";";
	case family::apache2:
		return "User " + user + "\nGroup " + user;
	case family::lighttpd_tcp:
	case family::cgi_fcgi:
		return "server.username = \"" + user + "\"\nserver.groupname = \"" + user + "\"";
	}
	return "";
}

// The config template and the command that runs the server on it.
std::vector<std::string> server_command(family server, const fs::path &config)
{
	switch (server) {
	case family::nginx:
		// "daemon off;" keeps nginx in the foreground, as -DFOREGROUND and -D do for the other
		// two. The process started here is then the one the destructor stops. The -e option sends
		// errors to the run folder even before the config is read.
		return {"/usr/sbin/nginx",
		        "-e",
		        (config.parent_path() / "error.log").string(),
		        "-p",
		        config.parent_path().string() + "/",
		        "-c",
		        config.string(),
		        "-g",
		        "daemon off;"};
	case family::apache2:
		return {"/usr/sbin/apache2", "-DFOREGROUND", "-f", config.string()};
	case family::lighttpd_tcp:
	case family::cgi_fcgi:
		return {"/usr/sbin/lighttpd", "-D", "-f", config.string()};
	}
	return {};
}

const char *template_name(family server)
{
	switch (server) {
	case family::nginx:
		return "nginx.conf.in";
	case family::apache2:
		return "apache2.conf.in";
	case family::lighttpd_tcp:
		return "lighttpd-tcp.conf.in";
	case family::cgi_fcgi:
		return "lighttpd-cgi-fcgi.conf.in";
	}
	return "";
}

// One script per program, each handing its request to the responder.
void write_cgi_fcgi_scripts(const fs::path &folder, const std::string &socket)
{
	fs::create_directories(folder);
	for (const char *program : programs) {
		const fs::path script = folder / program;
		// The scripts have the same text and differ in name alone, since the responder picks its
		// program from the request's parameters.
		write_file(script, "#!/bin/sh\nexec /usr/bin/cgi-fcgi -bind -connect " + socket + "\n");
		// Mode 0755: a shell script must be readable as well as executable for the unprivileged
		// user who runs it.
		fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
		                                fs::perms::others_read | fs::perms::others_exec);
	}
}

} // namespace

front_server::front_server(const std::string &kind, const std::vector<std::string> &responder_arguments)
{
	// Looked up first, so an unknown kind throws before a process is started.
	const kind_setup &setup = setup_of(kind);
	const fs::path run_dir = folder_.path();
	if (::geteuid() == 0) {
		// The servers' unprivileged user writes request bodies here.
		fs::permissions(run_dir, fs::perms::all | fs::perms::sticky_bit);
	}
	const std::string socket = (run_dir / "responder.sock").string();
	const int responder_port = setup.over_tcp ? free_port() : 0;
	const std::string listen =
	        setup.over_tcp ? "127.0.0.1:" + std::to_string(responder_port) : "unix:" + socket;
	std::vector<std::string> arguments{"--listen", listen, "--workers", "2"};
	arguments.insert(arguments.end(), responder_arguments.begin(), responder_arguments.end());
	responder_ = std::make_unique<responder_process>(responder_process::setup{arguments});
	// The probe only shows that the responder listens. The responder sees it as a connection that
	// closes without sending a byte.
	const int probe = connect_when_listening(listen);
	if (probe < 0) {
		throw std::runtime_error("the responder did not listen:\n" + responder_->log());
	}
	::close(probe);

	// Asked for once the responder already holds its own port.
	port_ = free_port();
	const std::map<std::string, std::string> values{
	        {"@PORT@", std::to_string(port_)},
	        {"@RUN_DIR@", run_dir.string()},
	        {"@SERVER_USER@", user_line(setup.server)},
	        {"@FASTCGI_ADDRESS@",
	         setup.over_tcp ? "127.0.0.1:" + std::to_string(responder_port) : "unix:" + socket},
	        {"@FASTCGI_HOST@", "127.0.0.1"},
	        {"@FASTCGI_PORT@", std::to_string(responder_port)},
	        {"@NGINX_KEEPALIVE@", setup.keeps_connections ? "keepalive 8;" : ""},
	        {"@NGINX_KEEP_CONN@", setup.keeps_connections ? "fastcgi_keep_conn on;" : ""},
	        {"@APACHE_REUSE@", setup.keeps_connections ? "on" : "off"},
	};
	const fs::path config = run_dir / "server.conf";
	write_file(config,
	           fill_in(read_file(fs::path(FCGI_CONFIG_DIR) / template_name(setup.server)), values));
	if (setup.server == family::cgi_fcgi) {
		write_cgi_fcgi_scripts(run_dir / "cgi-bin", socket);
		passes_any_name_ = false;
	}

	std::vector<std::string> command = server_command(setup.server, config);
	// The program goes in its own field, so it is left out of the arguments: for Apache they begin
	// with -DFOREGROUND.
	responder_process::setup how{{command.begin() + 1, command.end()}};
	how.program = command.front();
	server_ = std::make_unique<responder_process>(how);
	const int server_probe = connect_when_listening("127.0.0.1:" + std::to_string(port_));
	if (server_probe < 0) {
		throw std::runtime_error("the server did not listen:\n" + server_log());
	}
	::close(server_probe);
}

// The web server is stopped first, while the responder behind it still runs. The members then go
// in reverse order of declaration, so the folder outlives both processes. When the constructor
// throws, this body does not run and the members' own destructors clean up.
front_server::~front_server()
{
	if (server_) {
		(void)server_->stop(SIGTERM, 5000);
	}
}

std::string front_server::url(const std::string &path) const
{
	return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string front_server::server_log() const
{
	return read_file(fs::path(folder_.path()) / "error.log") + (server_ ? server_->log() : "");
}
