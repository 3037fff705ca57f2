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

} // namespace

web_server::web_server(const std::string &kind, const server_sources &sources)
{
	char run_dir_template[] = "/tmp/cgi-http-XXXXXX";
	if (::mkdtemp(run_dir_template) == nullptr) {
		throw std::runtime_error("cannot make a run folder");
	}
	run_dir_ = run_dir_template;
	const fs::path run_dir = run_dir_;
	if (running_as_root()) {
		// The dropped user writes uploads and sockets here.
		fs::permissions(run_dir, fs::perms::all | fs::perms::sticky_bit);
	}
	stage(sources.cgi_dir, run_dir / "cgi-bin");
	stage(sources.document_root, run_dir / "htdocs");
	port_ = pick_free_port();

	const bool root = running_as_root();
	const std::string user = unprivileged_user;
	std::string snippet;
	std::string server_template;
	std::map<std::string, std::string> values{
	        {"@PORT@", std::to_string(port_)},
	        {"@RUN_DIR@", run_dir_},
	        {"@DOCUMENT_ROOT@", (run_dir / "htdocs").string()},
	};
	if (kind == "lighttpd") {
		snippet = "lighttpd-cgi.conf";
		server_template = "lighttpd.conf.in";
		values["@SERVER_USER@"] =
		        root ? "server.username = \"" + user + "\"\nserver.groupname = \"" + user + "\"" : "";
	} else if (kind == "apache2-cgid" || kind == "apache2-cgi") {
		const bool cgid = kind == "apache2-cgid";
		snippet = "apache2-cgi.conf";
		server_template = "apache2.conf.in";
		values["@MPM@"] = cgid ? "event" : "prefork";
		values["@CGI_MODULE@"] = cgid ? "cgid" : "cgi";
		values["@SERVER_USER@"] = root ? "User " + user + "\nGroup " + user : "";
	} else if (kind == "nginx-fcgiwrap") {
		snippet = "nginx-fcgiwrap.conf";
		server_template = "nginx.conf.in";
		values["@SERVER_USER@"] = root ? "user " + user + ";" : "";
	} else if (kind == "nginx-fcgi") {
		snippet = "nginx-fcgi.conf";
		server_template = "nginx-fcgi.conf.in";
		values["@SERVER_USER@"] = root ? "user " + user + ";" : "";
	} else if (kind == "lighttpd-fcgi" || kind == "lighttpd-fcgi-spawn") {
		snippet = kind == "lighttpd-fcgi" ? "lighttpd-fastcgi.conf" : "lighttpd-fastcgi-spawn.conf";
		server_template = "lighttpd.conf.in";
		values["@SERVER_USER@"] =
		        root ? "server.username = \"" + user + "\"\nserver.groupname = \"" + user + "\"" : "";
	} else if (kind == "apache2-proxy-fcgi") {
		snippet = "apache2-proxy-fcgi.conf";
		server_template = "apache2-proxy-fcgi.conf.in";
		values["@SERVER_USER@"] = root ? "User " + user + "\nGroup " + user : "";
	} else if (kind == "haproxy-fcgi") {
		snippet = "haproxy-fcgi.cfg";
		server_template = "haproxy.cfg.in";
		values["@SERVER_USER@"] = root ? "user " + user + "\n\tgroup " + user : "";
	} else {
		throw std::invalid_argument("unknown server kind " + kind);
	}
	// The responder's socket: a Unix socket where the snippet names one, TCP
	// on loopback for HAProxy, which Debian runs chrooted.
	const bool responder = kind.find("fcgi") != std::string::npos && kind != "nginx-fcgiwrap";
	const std::string responder_socket = (run_dir / "fcgi-responder.sock").string();
	const int responder_port = kind == "haproxy-fcgi" ? pick_free_port() : 0;
	if (responder) {
		fs::create_directories(run_dir / "sbin");
		fs::copy_file(sources.responder, run_dir / "sbin/fcgi-responder");
	}

	// The snippet exactly as users copy it, with its Debian paths replaced.
	const std::string socket = (run_dir / "fcgiwrap.sock").string();
	const std::map<std::string, std::string> deployed_paths{
	        {"/usr/lib/cgi-bin", (run_dir / "cgi-bin").string()},
	        {"/run/fcgiwrap.socket", socket},
	        {"/run/fcgi-responder.sock", responder_socket},
	        {"/run/lighttpd/fcgi-responder.sock", responder_socket},
	        {"/usr/sbin/fcgi-responder", (run_dir / "sbin/fcgi-responder").string()},
	        {"127.0.0.1:9000", "127.0.0.1:" + std::to_string(responder_port)},
	        {"bind :80", "bind 127.0.0.1:" + std::to_string(port_)},
	};
	write_file(run_dir / "cgi.conf",
	           fill_in(read_file(fs::path(sources.deploy_dir) / snippet), deployed_paths));
	if (kind == "nginx-fcgi") {
		write_file(run_dir / "upstream.conf",
		           fill_in(read_file(fs::path(sources.deploy_dir) / "nginx-fcgi-upstream.conf"),
		                   deployed_paths));
	}
	const fs::path config = run_dir / "server.conf";
	write_file(config, fill_in(read_file(fs::path(sources.template_dir) / server_template), values));

	try {
		if (kind == "lighttpd" || kind == "lighttpd-fcgi-spawn") {
			spawn({"/usr/sbin/lighttpd", "-D", "-f", config.string()}, false);
		} else if (kind == "nginx-fcgiwrap") {
			spawn({"/usr/sbin/fcgiwrap", "-s", "unix:" + socket}, root);
			spawn({"/usr/sbin/nginx", "-e", (run_dir / "error.log").string(), "-p",
			       run_dir_ + "/", "-c", config.string(), "-g", "daemon off;"},
			      false);
		} else if (kind == "nginx-fcgi" || kind == "lighttpd-fcgi" || kind == "apache2-proxy-fcgi" ||
		           kind == "haproxy-fcgi") {
			// Started as root, the responder hands its socket to www-data
			// and drops to that account itself.
			const std::string listen = responder_port != 0
			                                   ? "127.0.0.1:" + std::to_string(responder_port)
			                                   : "unix:" + responder_socket;
			spawn({(run_dir / "sbin/fcgi-responder").string(), "--listen", listen, "--workers",
			       "2"},
			      false);
			wait_until_accepting(responder_socket, responder_port);
			if (kind == "nginx-fcgi") {
				spawn({"/usr/sbin/nginx", "-e", (run_dir / "error.log").string(), "-p",
				       run_dir_ + "/", "-c", config.string(), "-g", "daemon off;"},
				      false);
			} else if (kind == "lighttpd-fcgi") {
				spawn({"/usr/sbin/lighttpd", "-D", "-f", config.string()}, false);
			} else if (kind == "apache2-proxy-fcgi") {
				spawn({"/usr/sbin/apache2", "-DFOREGROUND", "-f", config.string()}, false);
			} else {
				spawn({"/usr/sbin/haproxy", "-db", "-f", config.string(), "-f",
				       (run_dir / "cgi.conf").string()},
				      false);
			}
		} else {
			spawn({"/usr/sbin/apache2", "-DFOREGROUND", "-f", config.string()}, false);
		}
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

void web_server::wait_until_accepting(const std::string &unix_socket, int tcp_port)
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
