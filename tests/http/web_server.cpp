#include "web_server.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The account servers drop to when the tests run as root, as Debian's do.
constexpr const char *unprivileged_user = "www-data";
constexpr auto start_timeout = std::chrono::seconds(15);
constexpr int stop_timeout_ms = 5000;
constexpr const char *programs[] = {"greeter", "querycalc", "formcalc"};
constexpr const char *source_dir = SOURCE_DIR;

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
	if (!out) {
		throw std::runtime_error("cannot write " + path.string());
	}
}

std::string fill_in(std::string text, const std::map<std::string, std::string> &values)
{
	for (const auto &[name, value] : values) {
		for (std::size_t at = text.find(name); at != std::string::npos;
		     at = text.find(name, at + value.size())) {
			text.replace(at, name.size(), value);
		}
	}
	return text;
}

bool running_as_root()
{
	return ::geteuid() == 0;
}

constexpr auto readable_by_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;

// Copies programs or pages into the run folder, so a server that drops to
// an unprivileged user can reach them wherever the checkout lies.
void stage(const fs::path &from, const fs::path &to)
{
	fs::create_directories(to);
	fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
	fs::permissions(to, readable_by_all);
}

// One script per program, each handing its request to the responder.
void write_cgi_fcgi_bridges(const fs::path &folder, const std::string &responder_socket)
{
	fs::create_directories(folder);
	for (const char *program : programs) {
		const fs::path script = folder / program;
		write_file(script,
		           "#!/bin/sh\nexec /usr/bin/cgi-fcgi -bind -connect " + responder_socket + "\n");
		fs::permissions(script, readable_by_all);
	}
}

// Where a process beside the server, or the server itself, listens.
struct listening_address {
	std::string unix_socket = {};
	int port = 0;

	// As the responder's --listen and the configs name it.
	[[nodiscard]] std::string name() const
	{
		return port != 0 ? "127.0.0.1:" + std::to_string(port) : "unix:" + unix_socket;
	}
	[[nodiscard]] int connect() const
	{
		return port != 0 ? connect_tcp("127.0.0.1", port) : connect_unix(unix_socket);
	}
};

// Where everything lies in a server's run folder.
struct run_folder {
	fs::path root;

	[[nodiscard]] fs::path cgi_bin() const
	{
		return root / "cgi-bin";
	}
	[[nodiscard]] fs::path document_root() const
	{
		return root / "htdocs";
	}
	// The responder where the deployment snippets expect it in /usr/sbin.
	[[nodiscard]] fs::path responder_program() const
	{
		return root / "sbin/fcgi-responder";
	}
	[[nodiscard]] listening_address fcgiwrap() const
	{
		return {.unix_socket = (root / "fcgiwrap.sock").string()};
	}
	// On a Unix socket there, or on a free loopback port.
	[[nodiscard]] listening_address responder_address(companion beside) const
	{
		return beside == companion::responder_on_tcp
		               ? listening_address{.port = free_port()}
		               : listening_address{.unix_socket = (root / "fcgi-responder.sock").string()};
	}
};

// Why `process` did not come up listening at `address`, or nothing once it
// takes a connection there.
std::optional<std::string> start_failure(const listening_address &address, responder_process &process)
{
	const auto deadline = std::chrono::steady_clock::now() + start_timeout;
	for (;;) {
		const int probe = address.connect();
		if (probe >= 0) {
			::close(probe);
			return std::nullopt;
		}
		if (!process.running()) {
			return "exited at start-up";
		}
		if (std::chrono::steady_clock::now() > deadline) {
			return "did not listen at " + address.name() + " in time";
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

// The lines that make a server started as root drop to `user`.
std::string user_lines(server_program program, const std::string &user)
{
	switch (program) {
	case server_program::lighttpd:
		return "server.username = \"" + user + "\"\nserver.groupname = \"" + user + "\"";
	case server_program::apache2:
		return "User " + user + "\nGroup " + user;
	case server_program::nginx:
		return "user " + user + ";";
	case server_program::haproxy:
		return "user " + user + "\n\tgroup " + user;
	case server_program::h2o:
		return "user: " + user;
	case server_program::caddy:
		// Caddy has no such setting: it is started as that user instead.
		return "";
	case server_program::mini_httpd:
		return "user=" + user;
	case server_program::merecat:
		return "username = \"" + user + "\"";
	}
	return "";
}

// Each server program in the foreground on server.conf in `run_dir`, its
// error log there too where the command line sets it.
responder_process::setup server_setup(server_program program, const fs::path &run_dir)
{
	const std::string config = (run_dir / "server.conf").string();
	switch (program) {
	case server_program::lighttpd:
		return {.arguments = {"-D", "-f", config}, .program = "/usr/sbin/lighttpd"};
	case server_program::apache2:
		return {.arguments = {"-DFOREGROUND", "-f", config}, .program = "/usr/sbin/apache2"};
	case server_program::nginx:
		return {.arguments = {"-e", (run_dir / "error.log").string(), "-p", run_dir.string() + "/",
		                      "-c", config, "-g", "daemon off;"},
		        .program = "/usr/sbin/nginx"};
	case server_program::haproxy:
		return {.arguments = {"-db", "-f", config, "-f", (run_dir / "cgi.conf").string()},
		        .program = "/usr/sbin/haproxy"};
	case server_program::caddy:
		// Caddy keeps its state under HOME and the XDG folders: the run
		// folder's. Started as root, it runs as www-data from the start.
		return {.arguments = {"run", "--adapter", "caddyfile", "--config", config},
		        .program = "/usr/bin/caddy",
		        .environment = {"HOME=" + run_dir.string(),
		                        "XDG_CONFIG_HOME=" + (run_dir / "config").string(),
		                        "XDG_DATA_HOME=" + (run_dir / "data").string()},
		        .user = running_as_root() ? unprivileged_user : ""};
	case server_program::h2o:
		return {.arguments = {"-c", config}, .program = "/usr/bin/h2o"};
	case server_program::mini_httpd:
		return {.arguments = {"-D", "-C", config}, .program = "/usr/sbin/mini_httpd"};
	case server_program::merecat:
		// Its log goes to standard error in the foreground.
		return {.arguments = {"-n", "-f", config, "-P", (run_dir / "merecat.pid").string(), "-l",
		                      "info"},
		        .program = MERECAT_PROGRAM};
	}
	throw std::invalid_argument("unknown server program");
}

// What the kind's server finds in cgi-bin (see cgi_bin_content).
void fill_cgi_bin(const server_kind &kind, const run_folder &run, const std::string &cgi_dir,
                  const listening_address &responder)
{
	switch (kind.cgi_bin) {
	case cgi_bin_content::nothing:
		// HAProxy's config names it as the document root all the same.
		fs::create_directories(run.cgi_bin());
		break;
	case cgi_bin_content::programs:
		stage(cgi_dir.empty() ? CGI_PROGRAM_DIR : cgi_dir, run.cgi_bin());
		break;
	case cgi_bin_content::cgi_fcgi_bridges:
		write_cgi_fcgi_bridges(run.cgi_bin(), responder.unix_socket);
		break;
	}
}

// server.conf, cgi.conf and upstream.conf in the run folder, from the
// kind's config template, site config and upstream config.
void write_configs(const server_kind &kind, const run_folder &run, int port,
                   const listening_address &responder)
{
	// The deployment snippets' Debian paths (and HAProxy's and Caddy's
	// ports), then the names the tests' own configs leave to fill in.
	const std::map<std::string, std::string> deployed_paths{
	        {"/usr/lib/cgi-bin", run.cgi_bin().string()},
	        {"/run/fcgiwrap.socket", run.fcgiwrap().unix_socket},
	        {"/run/fcgi-responder.sock", responder.unix_socket},
	        {"/run/lighttpd/fcgi-responder.sock", responder.unix_socket},
	        {"/usr/sbin/fcgi-responder", run.responder_program().string()},
	        {"127.0.0.1:9000", responder.name()},
	        {"bind :80", "bind 127.0.0.1:" + std::to_string(port)},
	        {":80 {", "http://127.0.0.1:" + std::to_string(port) + " {"},
	};
	const std::map<std::string, std::string> values{
	        {"@PORT@", std::to_string(port)},
	        {"@RUN_DIR@", run.root.string()},
	        {"@DOCUMENT_ROOT@", run.document_root().string()},
	        {"@SERVER_USER@", running_as_root() ? user_lines(kind.program, unprivileged_user) : ""},
	        {"@RESPONDER_ADDRESS@", responder.name()},
	        {"@RESPONDER_PORT@", std::to_string(responder.port)},
	        {"@NGINX_KEEPALIVE@", kind.keeps_connections ? "keepalive 8;" : ""},
	        {"@NGINX_KEEP_CONN@", kind.keeps_connections ? "fastcgi_keep_conn on;" : ""},
	        {"@APACHE_REUSE@", kind.keeps_connections ? "on" : "off"},
	        {"@MPM@", kind.apache_mpm != nullptr ? kind.apache_mpm : ""},
	        {"@CGI_MODULE@", kind.apache_cgi_module != nullptr ? kind.apache_cgi_module : ""},
	};
	const auto configured = [&](const std::string &path_in_source_tree) {
		return fill_in(fill_in(read_file(fs::path(source_dir) / path_in_source_tree), deployed_paths),
		               values);
	};
	write_file(run.root / "server.conf",
	           configured(std::string("tests/http/configs/") + kind.config_template));
	write_file(run.root / "cgi.conf", kind.site_config != nullptr ? configured(kind.site_config) : "");
	write_file(run.root / "upstream.conf",
	           kind.upstream_config != nullptr ? configured(kind.upstream_config) : "");
}

// What runs beside the kind's server, once it listens; nothing for a kind
// that runs nothing beside it.
std::unique_ptr<responder_process> start_companion(const server_kind &kind, const run_folder &run,
                                                   const listening_address &responder,
                                                   const std::vector<std::string> &responder_arguments)
{
	std::unique_ptr<responder_process> process;
	listening_address address;
	switch (kind.beside) {
	case companion::none:
		return process;
	case companion::fcgiwrap:
		address = run.fcgiwrap();
		process = std::make_unique<responder_process>(
		        responder_process::setup{.arguments = {"-s", address.name()},
		                                 .program = "/usr/sbin/fcgiwrap",
		                                 .user = running_as_root() ? unprivileged_user : ""});
		break;
	case companion::responder_on_unix_socket:
	case companion::responder_on_tcp: {
		// Started as root, the responder hands its socket to www-data and
		// drops to that account itself.
		address = responder;
		std::vector<std::string> arguments{"--listen", address.name(), "--workers", "2"};
		arguments.insert(arguments.end(), responder_arguments.begin(), responder_arguments.end());
		process = std::make_unique<responder_process>(responder_process::setup{
		        .arguments = arguments, .program = run.responder_program().string()});
		break;
	}
	}
	if (const auto failure = start_failure(address, *process)) {
		throw std::runtime_error("what runs beside the server " + *failure + ":\n" +
		                         process->output() + process->log());
	}
	return process;
}

} // namespace

web_server::web_server(const std::string &kind, const web_server_options &options)
    : kind_(server_kind_named(kind)), port_(free_port())
{
	const run_folder run{folder_.path()};
	if (running_as_root()) {
		// The unprivileged user writes request bodies, uploads and sockets here.
		fs::permissions(run.root, fs::perms::all | fs::perms::sticky_bit);
	}
	stage(fs::path(source_dir) / "web", run.document_root());
	fs::create_directories(run.responder_program().parent_path());
	fs::copy_file(responder_process::program(), run.responder_program());
	const listening_address responder_address = run.responder_address(kind_.beside);
	fill_cgi_bin(kind_, run, options.cgi_dir, responder_address);
	write_configs(kind_, run, port_, responder_address);

	companion_ = start_companion(kind_, run, responder_address, options.responder_arguments);
	server_ = std::make_unique<responder_process>(server_setup(kind_.program, run.root));
	if (const auto failure = start_failure({.port = port_}, *server_)) {
		throw std::runtime_error("the server " + *failure + ":\n" + server_log());
	}
}

web_server::~web_server()
{
	// The server first, so that nothing new reaches what runs beside it.
	for (responder_process *process : {server_.get(), companion_.get()}) {
		if (process != nullptr) {
			(void)process->stop(SIGTERM, stop_timeout_ms);
		}
	}
}

std::string web_server::url(const std::string &path) const
{
	return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string web_server::server_log() const
{
	std::string log = read_file(fs::path(folder_.path()) / "error.log");
	for (const responder_process *process : {companion_.get(), server_.get()}) {
		if (process != nullptr) {
			log += process->output() + process->log();
		}
	}
	return log;
}

responder_process &web_server::responder()
{
	if (kind_.beside != companion::responder_on_unix_socket &&
	    kind_.beside != companion::responder_on_tcp) {
		throw std::logic_error(std::string("no responder runs beside ") + kind_.name);
	}
	return *companion_;
}
