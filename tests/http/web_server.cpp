#include "web_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The account servers drop to when the tests run as root, as Debian's do.
constexpr const char *unprivileged_user = "www-data";
constexpr auto start_timeout = std::chrono::seconds(15);
constexpr auto stop_timeout = std::chrono::seconds(5);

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

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
	for (std::size_t at = text.find(from); at != std::string::npos;
	     at = text.find(from, at + to.size())) {
		text.replace(at, from.size(), to);
	}
	return text;
}

std::string fill_in(std::string text, const std::map<std::string, std::string> &values)
{
	for (const auto &[name, value] : values) {
		text = replace_all(text, name, value);
	}
	return text;
}

bool running_as_root()
{
	return ::geteuid() == 0;
}

int pick_free_port()
{
	const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof address;
	if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
	    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
		throw std::runtime_error("cannot find a free loopback port");
	}
	::close(fd);
	return ntohs(address.sin_port);
}

bool accepts_unix_connections(const std::string &path)
{
	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	path.copy(address.sun_path, sizeof address.sun_path - 1);
	const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
	::close(fd);
	return connected;
}

bool accepts_connections(int port)
{
	const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(static_cast<uint16_t>(port));
	const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
	::close(fd);
	return connected;
}

// Copies the programs and pages into the run folder, so a server that drops
// to an unprivileged user can reach them wherever the checkout lies.
void stage(const fs::path &from, const fs::path &to)
{
	fs::create_directories(to);
	fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
	fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
	                            fs::perms::others_read | fs::perms::others_exec);
}

// Each kind: the deployed snippet (and, for nginx's upstream, a second one
// for the http context), the tests' own config around it, the server that
// runs it and what must run beside it.
enum class server_family { lighttpd, apache2, nginx, haproxy, caddy, h2o };
enum class companion { none, fcgiwrap, responder_unix, responder_tcp };
struct kind_setup {
	const char *kind;
	const char *snippet;
	const char *upstream_snippet;
	const char *server_template;
	server_family family;
	companion beside;
	const char *apache_mpm;
	const char *apache_cgi_module;
};
constexpr kind_setup kinds[] = {
        {"lighttpd", "lighttpd-cgi.conf", nullptr, "lighttpd.conf.in", server_family::lighttpd,
         companion::none, nullptr, nullptr},
        {"apache2-cgid", "apache2-cgi.conf", nullptr, "apache2.conf.in", server_family::apache2,
         companion::none, "event", "cgid"},
        {"apache2-cgi", "apache2-cgi.conf", nullptr, "apache2.conf.in", server_family::apache2,
         companion::none, "prefork", "cgi"},
        {"nginx-fcgiwrap", "nginx-fcgiwrap.conf", nullptr, "nginx.conf.in", server_family::nginx,
         companion::fcgiwrap, nullptr, nullptr},
        {"nginx-fcgi", "nginx-fcgi.conf", "nginx-fcgi-upstream.conf", "nginx-fcgi.conf.in",
         server_family::nginx, companion::responder_unix, nullptr, nullptr},
        {"lighttpd-fcgi", "lighttpd-fastcgi.conf", nullptr, "lighttpd.conf.in", server_family::lighttpd,
         companion::responder_unix, nullptr, nullptr},
        // lighttpd starts this one's responder itself.
        {"lighttpd-fcgi-spawn", "lighttpd-fastcgi-spawn.conf", nullptr, "lighttpd.conf.in",
         server_family::lighttpd, companion::none, nullptr, nullptr},
        {"apache2-proxy-fcgi", "apache2-proxy-fcgi.conf", nullptr, "apache2-proxy-fcgi.conf.in",
         server_family::apache2, companion::responder_unix, nullptr, nullptr},
        // Debian runs HAProxy chrooted, away from any socket in /run: TCP.
        {"haproxy-fcgi", "haproxy-fcgi.cfg", nullptr, "haproxy.cfg.in", server_family::haproxy,
         companion::responder_tcp, nullptr, nullptr},
        {"caddy-fcgi", "Caddyfile", nullptr, "Caddyfile.in", server_family::caddy,
         companion::responder_unix, nullptr, nullptr},
        {"h2o-fcgi", "h2o.conf", nullptr, "h2o.conf.in", server_family::h2o, companion::responder_unix,
         nullptr, nullptr},
};

const kind_setup &setup_of(const std::string &kind)
{
	const auto *found = std::find_if(std::begin(kinds), std::end(kinds),
	                                 [&](const kind_setup &setup) { return kind == setup.kind; });
	if (found == std::end(kinds)) {
		throw std::invalid_argument("unknown server kind " + kind);
	}
	return *found;
}

// The line that makes a server started as root drop to `user`, as Debian's do.
std::string user_lines(server_family family, const std::string &user)
{
	switch (family) {
	case server_family::lighttpd:
		return "server.username = \"" + user + "\"\nserver.groupname = \"" + user + "\"";
	case server_family::apache2:
		return "User " + user + "\nGroup " + user;
	case server_family::nginx:
		return "user " + user + ";";
	case server_family::haproxy:
		return "user " + user + "\n\tgroup " + user;
	case server_family::h2o:
		return "user: " + user;
	case server_family::caddy:
		// Caddy has no such setting: it is started as that user instead.
		return "";
	}
	return "";
}

std::vector<std::string> server_command(server_family family, const fs::path &run_dir)
{
	const std::string config = (run_dir / "server.conf").string();
	switch (family) {
	case server_family::lighttpd:
		return {"/usr/sbin/lighttpd", "-D", "-f", config};
	case server_family::apache2:
		return {"/usr/sbin/apache2", "-DFOREGROUND", "-f", config};
	case server_family::nginx:
		return {"/usr/sbin/nginx",
		        "-e",
		        (run_dir / "error.log").string(),
		        "-p",
		        run_dir.string() + "/",
		        "-c",
		        config,
		        "-g",
		        "daemon off;"};
	case server_family::haproxy:
		return {"/usr/sbin/haproxy", "-db", "-f", config, "-f", (run_dir / "cgi.conf").string()};
	case server_family::caddy:
		// Caddy keeps its state under HOME and the XDG folders: the run folder's.
		return {"/usr/bin/env",
		        "HOME=" + run_dir.string(),
		        "XDG_CONFIG_HOME=" + (run_dir / "config").string(),
		        "XDG_DATA_HOME=" + (run_dir / "data").string(),
		        "/usr/bin/caddy",
		        "run",
		        "--adapter",
		        "caddyfile",
		        "--config",
		        config};
	case server_family::h2o:
		return {"/usr/bin/h2o", "-c", config};
	}
	return {};
}

} // namespace

web_server::web_server(const std::string &kind, const server_sources &sources)
{
	const kind_setup &setup = setup_of(kind);
	char run_dir_template[] = "/tmp/cgi-http-XXXXXX";
	if (::mkdtemp(run_dir_template) == nullptr) {
		throw std::runtime_error("cannot make a run folder");
	}
	run_dir_ = run_dir_template;
	const fs::path run_dir = run_dir_;
	const bool root = running_as_root();
	if (root) {
		// The dropped user writes uploads and sockets here.
		fs::permissions(run_dir, fs::perms::all | fs::perms::sticky_bit);
	}
	stage(sources.cgi_dir, run_dir / "cgi-bin");
	stage(sources.document_root, run_dir / "htdocs");
	fs::create_directories(run_dir / "sbin");
	fs::copy_file(sources.responder, run_dir / "sbin/fcgi-responder");
	port_ = pick_free_port();
	const int responder_port = setup.beside == companion::responder_tcp ? pick_free_port() : 0;

	std::map<std::string, std::string> values{
	        {"@PORT@", std::to_string(port_)},
	        {"@RUN_DIR@", run_dir_},
	        {"@DOCUMENT_ROOT@", (run_dir / "htdocs").string()},
	        {"@SERVER_USER@", root ? user_lines(setup.family, unprivileged_user) : ""},
	};
	if (setup.apache_mpm != nullptr) {
		values["@MPM@"] = setup.apache_mpm;
		values["@CGI_MODULE@"] = setup.apache_cgi_module;
	}

	// The snippets exactly as users copy them, with their Debian paths (and
	// HAProxy's port and address) replaced.
	const std::string fcgiwrap_socket = (run_dir / "fcgiwrap.sock").string();
	const std::string responder_socket = (run_dir / "fcgi-responder.sock").string();
	const std::map<std::string, std::string> deployed_paths{
	        {"/usr/lib/cgi-bin", (run_dir / "cgi-bin").string()},
	        {"/run/fcgiwrap.socket", fcgiwrap_socket},
	        {"/run/fcgi-responder.sock", responder_socket},
	        {"/run/lighttpd/fcgi-responder.sock", responder_socket},
	        {"/usr/sbin/fcgi-responder", (run_dir / "sbin/fcgi-responder").string()},
	        {"127.0.0.1:9000", "127.0.0.1:" + std::to_string(responder_port)},
	        {"bind :80", "bind 127.0.0.1:" + std::to_string(port_)},
	        {":80 {", "http://127.0.0.1:" + std::to_string(port_) + " {"},
	};
	const fs::path deploy_dir = sources.deploy_dir;
	write_file(run_dir / "cgi.conf", fill_in(read_file(deploy_dir / setup.snippet), deployed_paths));
	if (setup.upstream_snippet != nullptr) {
		write_file(run_dir / "upstream.conf",
		           fill_in(read_file(deploy_dir / setup.upstream_snippet), deployed_paths));
	}
	write_file(run_dir / "server.conf",
	           fill_in(read_file(fs::path(sources.template_dir) / setup.server_template), values));

	try {
		if (setup.beside == companion::fcgiwrap) {
			spawn({"/usr/sbin/fcgiwrap", "-s", "unix:" + fcgiwrap_socket}, root);
		} else if (setup.beside != companion::none) {
			// Started as root, the responder hands its socket to www-data
			// and drops to that account itself.
			const std::string listen = responder_port != 0
			                                   ? "127.0.0.1:" + std::to_string(responder_port)
			                                   : "unix:" + responder_socket;
			spawn({(run_dir / "sbin/fcgi-responder").string(), "--listen", listen, "--workers",
			       "2"},
			      false);
			wait_until_accepting(responder_socket, responder_port);
		}
		spawn(server_command(setup.family, run_dir), root && setup.family == server_family::caddy);
		wait_until_listening();
	} catch (...) {
		stop_all();
		throw;
	}
}

web_server::~web_server()
{
	stop_all();
	std::error_code ignored;
	fs::remove_all(run_dir_, ignored);
}

std::string web_server::url(const std::string &path) const
{
	return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string web_server::error_log() const
{
	std::string log;
	for (const char *name : {"error.log", "server.out"}) {
		log += read_file(fs::path(run_dir_) / name);
	}
	return log;
}

void web_server::spawn(const std::vector<std::string> &argv, bool as_unprivileged_user)
{
	const passwd *account = as_unprivileged_user ? ::getpwnam(unprivileged_user) : nullptr;
	if (as_unprivileged_user && account == nullptr) {
		throw std::runtime_error(std::string("no user ") + unprivileged_user);
	}
	std::vector<char *> args(argv.size() + 1, nullptr);
	std::transform(argv.begin(), argv.end(), args.begin(),
	               [](const std::string &arg) { return const_cast<char *>(arg.c_str()); });
	const std::string output = run_dir_ + "/server.out";

	const pid_t pid = ::fork();
	if (pid < 0) {
		throw std::runtime_error("fork failed");
	}
	if (pid == 0) {
		// A group of its own, so stopping it reaches the workers it forks, and
		// death with the test process, so a crashed test leaves no server.
		::setpgid(0, 0);
		::prctl(PR_SET_PDEATHSIG, SIGKILL);
		const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
		::dup2(log, 1);
		::dup2(log, 2);
		if (account != nullptr && (::setgroups(0, nullptr) != 0 || ::setgid(account->pw_gid) != 0 ||
		                           ::setuid(account->pw_uid) != 0)) {
			::_exit(126);
		}
		::execv(args[0], args.data());
		::_exit(127);
	}
	processes_.push_back(pid);
}

void web_server::wait_until_listening()
{
	const auto deadline = std::chrono::steady_clock::now() + start_timeout;
	while (!accepts_connections(port_)) {
		for (const pid_t pid : processes_) {
			int status = 0;
			if (::waitpid(pid, &status, WNOHANG) == pid) {
				processes_.erase(std::find(processes_.begin(), processes_.end(), pid));
				throw std::runtime_error("the server exited at start-up:\n" + error_log());
			}
		}
		if (std::chrono::steady_clock::now() > deadline) {
			throw std::runtime_error("the server did not listen in time:\n" + error_log());
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

void web_server::wait_until_accepting(const std::string &unix_socket, int tcp_port) const
{
	const auto deadline = std::chrono::steady_clock::now() + start_timeout;
	while (tcp_port != 0 ? !accepts_connections(tcp_port) : !accepts_unix_connections(unix_socket)) {
		if (std::chrono::steady_clock::now() > deadline) {
			throw std::runtime_error("the responder did not listen in time:\n" + error_log());
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

void web_server::stop_all()
{
	for (const pid_t pid : processes_) {
		::kill(-pid, SIGTERM);
	}
	const auto deadline = std::chrono::steady_clock::now() + stop_timeout;
	for (const pid_t pid : processes_) {
		int status = 0;
		while (::waitpid(pid, &status, WNOHANG) == 0) {
			if (std::chrono::steady_clock::now() > deadline) {
				::kill(-pid, SIGKILL);
				::waitpid(pid, &status, 0);
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		// Workers that outlived their master.
		::kill(-pid, SIGKILL);
	}
	processes_.clear();
}
