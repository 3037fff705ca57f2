// A responder's memory held to the stated bound: peers that never read,
// stalled parameters, a cgroup's limit, and each connection's socket buffers
// capped.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cgi_response.h"
#include "differential_table.h"
#include "fcgi_client.h"
#include "responder_process.h"

#include "responder_checks.h"

namespace fs = std::filesystem;
namespace fcgi = fcgi_client;

namespace {

// --- Memory ------------------------------------------------------------------

// What docs/responder.md's memory row allows each connection beyond the
// worker's resting memory, on top of the parameter values it holds: its state
// and bookkeeping, and each of its two values rounded up to whole pages.
constexpr std::size_t connection_allowance_kib = 12;

// A process's resident anonymous memory, in KiB: what it allocated and
// touched, without the program's shared pages.
std::size_t anonymous_kib(pid_t pid)
{
	const std::string field = process_status_field(pid, "RssAnon");
	return field.empty() ? 0 : static_cast<std::size_t>(std::stoul(field));
}

// Waits until `pid`'s anonymous memory has not changed for half a second (or
// 10 s pass), so a worker still working through its input is not measured
// half way; returns the last reading.
std::size_t settled_anonymous_kib(pid_t pid)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	std::size_t last = anonymous_kib(pid);
	for (int still = 0; still < 5 && std::chrono::steady_clock::now() < deadline;) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		const std::size_t now = anonymous_kib(pid);
		still = now == last ? still + 1 : 0;
		last = now;
	}
	return last;
}

// The sanitizer's allocator keeps freed blocks in quarantine and maps its
// own shadow memory, so a worker's memory is measured in the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memory_is_measurable = false;
#else
constexpr bool memory_is_measurable = true;
#endif

// A responder with one worker on a Unix socket, and that worker's resting
// memory after one request.
struct measured_responder {
	scratch_folder folder;
	std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process process;
	pid_t worker = -1;
	std::size_t resting_kib = 0;

	explicit measured_responder(const std::vector<std::string> &flags)
	    : process({with_flags({"--listen", where, "--workers", "1"}, flags)})
	{
		expect_sum(ask_sum(where));
		const std::vector<pid_t> workers = wait_for_workers(process, 1);
		if (workers.size() == 1) {
			worker = workers[0];
			resting_kib = settled_anonymous_kib(worker);
		}
	}

	static std::vector<std::string> with_flags(std::vector<std::string> base,
	                                           const std::vector<std::string> &flags)
	{
		base.insert(base.end(), flags.begin(), flags.end());
		return base;
	}
};

// The worker's memory now, once settled, is at most `extra_kib` above its
// resting memory.
void expect_memory_within(const measured_responder &responder, std::size_t extra_kib)
{
	EXPECT_LE(settled_anonymous_kib(responder.worker), responder.resting_kib + extra_kib)
	        << "resting at " << responder.resting_kib << " KiB";
}

// The same worker still answers, and the responder stops cleanly.
void expect_still_serving(measured_responder &responder)
{
	expect_sum(ask_sum(responder.where));
	EXPECT_EQ(responder.process.workers(), std::vector<pid_t>{responder.worker});
	EXPECT_EQ(responder.process.stop(SIGTERM), 0);
}

// Peers that pipeline 64 KiB of requests each, far more answers than their
// sockets hold, and never read them cost a worker its connection allowance
// each, nothing more: what a peer sends beyond what its answers have room
// for stays in its socket.
TEST(responder_memory, holds_peers_that_never_read_to_the_stated_bound)
{
	if (!memory_is_measurable) {
		GTEST_SKIP() << "memory is measured without the sanitizer";
	}
	measured_responder responder({});
	ASSERT_GT(responder.worker, 0);
	constexpr std::size_t peers = 300;
	const std::vector<int> held =
	        connect_and_send(responder.where, peers, pipelined_greetings(std::size_t{64} * 1024));
	ASSERT_EQ(held.size(), peers);
	const bool all_answered = std::all_of(held.begin(), held.end(),
	                                      [](int fd) { return readable_within(fd, answer_timeout_ms); });
	EXPECT_TRUE(all_answered) << "a peer got no answer at all";
	expect_memory_within(responder, peers * connection_allowance_kib);
	close_all(held);
	expect_still_serving(responder);
	EXPECT_EQ(responder.process.problems(), "");
}

const std::string overloaded_answer = "Status: 503 Service Unavailable\r\nRetry-After: 1\r\n"
                                      "Content-Type: text/plain\r\n\r\n"
                                      "too many request parameters in flight; try again\n";

// Ends the stalled request on each of `fds` with `rest` and counts the
// answers: how many were served, and how many refused with 503.
std::pair<std::size_t, std::size_t> finish_stalled(const std::vector<int> &fds, const std::string &rest)
{
	std::size_t served = 0;
	std::size_t refused = 0;
	for (const int fd : fds) {
		const fcgi::reply got = fcgi::exchange(fd, rest, 1, answer_timeout_ms);
		served += static_cast<std::size_t>(got.ended && got.out == sum_answer);
		refused += static_cast<std::size_t>(got.ended && got.out == overloaded_answer);
	}
	return {served, refused};
}

// The log holds lines on requests refused for a `budget` of bytes, and
// nothing else.
void expect_only_refusals_logged(const std::string &log, const std::string &budget)
{
	const std::size_t lines = count_lines(log, "would pass --max-params-memory (" + budget + " bytes)");
	EXPECT_GE(lines, 1U) << log;
	EXPECT_EQ(count_lines(log, "fcgi-responder["), lines) << log;
}

// Requests that send a 1 MiB QUERY_STRING and never end their PARAMS: the
// worker holds no more than --max-params-memory of them; the others are
// answered 503 once they end, with a log line at most each second.
TEST(responder_memory, holds_stalled_parameters_to_the_budget)
{
	if (!memory_is_measurable) {
		GTEST_SKIP() << "memory is measured without the sanitizer";
	}
	constexpr std::size_t budget = std::size_t{16} << 20;
	measured_responder responder({"--max-params-memory", std::to_string(budget)});
	ASSERT_GT(responder.worker, 0);
	constexpr std::size_t value_size = (std::size_t{1} << 20) - 64;
	fcgi::request stalled;
	stalled.params = {{"SCRIPT_NAME", "/cgi-bin/querycalc"},
	                  {"QUERY_STRING", padded("3+4", value_size, ' ')}};
	const std::string bytes = fcgi::encode(stalled);
	// Everything up to the empty PARAMS record that would end the stream.
	const std::size_t cut = bytes.size() - 2 * fcgi::record(fcgi::type::params, 1, "").size();
	constexpr std::size_t peers = 200;
	const std::vector<int> held = connect_and_send(responder.where, peers, bytes.substr(0, cut));
	ASSERT_EQ(held.size(), peers);
	const bool all_read = std::all_of(held.begin(), held.end(), peer_read_everything);
	EXPECT_TRUE(all_read);
	expect_memory_within(responder, peers * connection_allowance_kib + budget / 1024);

	const auto [served, refused] = finish_stalled(held, bytes.substr(cut));
	close_all(held);
	EXPECT_EQ(served, budget / value_size);
	EXPECT_EQ(refused, peers - budget / value_size);
	expect_still_serving(responder);
	expect_only_refusals_logged(responder.process.problems(), "16777216");
}

// Stalled requests with QUERY_STRING values of 64 to 127 KiB, as many as the
// budget takes, then every other one closed and the budget filled again with
// longer values, several times: whatever order values come and go
// in, the worker's anonymous memory stays within its resting memory, the
// connections' allowance and the budget. (Values that came from the heap
// left holes the next, larger ones did not fit in.)
TEST(responder_memory, holds_values_closed_in_any_order_to_the_budget)
{
	if (!memory_is_measurable) {
		GTEST_SKIP() << "memory is measured without the sanitizer";
	}
	constexpr std::size_t budget = std::size_t{16} << 20;
	measured_responder responder({"--max-params-memory", std::to_string(budget)});
	ASSERT_GT(responder.worker, 0);
	// The same sizes every run.
	std::minstd_rand sizes(27); // NOLINT(cert-msc32-c,cert-msc51-cpp)
	const std::string end_of_params = fcgi::record(fcgi::type::params, 1, "");
	// One stalled request: everything but the records that end its PARAMS
	// and its body.
	const auto stalled_bytes = [&](std::size_t size) {
		fcgi::request stalled;
		stalled.params = {{"SCRIPT_NAME", "/cgi-bin/querycalc"},
		                  {"QUERY_STRING", padded("3+4", size, ' ')}};
		const std::string bytes = fcgi::encode(stalled);
		return bytes.substr(0, bytes.size() - 2 * end_of_params.size());
	};
	std::vector<int> held;
	std::size_t most_open = 0;
	constexpr std::size_t peers_per_round = 200;
	for (std::size_t round = 0; round < 6; ++round) {
		// Each round's values a little longer than the last's: none fits
		// in the room an earlier one left.
		std::uniform_int_distribution<std::size_t> kib(64 + round * 10, 73 + round * 10);
		for (std::size_t i = 0; i < peers_per_round; ++i) {
			const std::vector<int> one =
			        connect_and_send(responder.where, 1, stalled_bytes(kib(sizes) * 1024 - 16));
			held.insert(held.end(), one.begin(), one.end());
		}
		ASSERT_TRUE(std::all_of(held.begin(), held.end(), peer_read_everything));
		most_open = std::max(most_open, held.size());
		SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(held.size()) +
		             " connections");
		expect_memory_within(responder, most_open * connection_allowance_kib + budget / 1024);
		std::vector<int> kept;
		for (std::size_t i = 0; i < held.size(); ++i) {
			if (i % 2 == 0) {
				::close(held[i]);
			} else {
				kept.push_back(held[i]);
			}
		}
		held = kept;
	}
	close_all(held);
	expect_still_serving(responder);
}

// A memory cgroup of the test's own (cgroup v1, under the test's memory
// cgroup), with a limit; removed when the object goes, once empty. Creating
// one needs root and a writable v1 memory hierarchy: path() is empty
// otherwise.
class memory_cgroup {
      public:
	explicit memory_cgroup(std::uint64_t limit)
	{
		std::ifstream list("/proc/self/cgroup");
		std::string own;
		for (std::string line; std::getline(list, line);) {
			const std::size_t second = line.find(':', line.find(':') + 1);
			if (second != std::string::npos &&
			    line.substr(line.find(':') + 1, second - line.find(':') - 1) == "memory") {
				own = line.substr(second + 1);
			}
		}
		const std::string mount = "/sys/fs/cgroup/memory";
		if (::geteuid() != 0 || own.empty() || !fs::exists(mount + "/memory.limit_in_bytes")) {
			return;
		}
		const std::string folder = mount + (own == "/" ? "" : own) + "/fcgi-responder-test-" +
		                           std::to_string(::getpid());
		std::error_code failed;
		if (!fs::create_directory(folder, failed)) {
			return;
		}
		path_ = folder;
		write("memory.limit_in_bytes", std::to_string(limit));
		// No swap to hide a process past the limit in, where there is any.
		if (fs::exists(path_ + "/memory.memsw.limit_in_bytes")) {
			write("memory.memsw.limit_in_bytes", std::to_string(limit));
		}
	}
	memory_cgroup(const memory_cgroup &) = delete;
	memory_cgroup &operator=(const memory_cgroup &) = delete;
	~memory_cgroup()
	{
		for (int tries = 0; !path_.empty() && tries < 100 && ::rmdir(path_.c_str()) != 0; ++tries) {
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	}

	[[nodiscard]] const std::string &path() const
	{
		return path_;
	}
	// A number from one of the group's files, or from a "NAME VALUE" line in it.
	[[nodiscard]] std::uint64_t read(const std::string &file, const std::string &name = {}) const
	{
		std::ifstream in(path_ + "/" + file);
		for (std::string line; std::getline(in, line);) {
			if (name.empty()) {
				return std::stoull(line);
			}
			if (line.rfind(name + " ", 0) == 0) {
				return std::stoull(line.substr(name.size() + 1));
			}
		}
		return UINT64_MAX;
	}
	// A responder started inside the group: a shell joins it, then becomes
	// the responder, so the responder reads the group's limit as it starts.
	[[nodiscard]] responder_process::setup responder(const std::vector<std::string> &flags) const
	{
		// Each word quoted for the shell: the build may lie under a path
		// with a blank in it.
		const auto quoted = [](const std::string &word) {
			std::string text(1, '\'');
			for (const char c : word) {
				if (c == '\'') {
					text.append("'\\''");
				} else {
					text.push_back(c);
				}
			}
			text.push_back('\'');
			return text;
		};
		std::string command = "echo $$ > ";
		command.append(quoted(path_ + "/cgroup.procs"))
		        .append(" && exec ")
		        .append(quoted(responder_process::program()));
		for (const std::string &flag : flags) {
			command.append(" ").append(quoted(flag));
		}
		responder_process::setup how{{"-c", command}, "/bin/sh"};
		how.stderr_is_journal = true;
		return how;
	}

      private:
	void write(const std::string &file, const std::string &value) const
	{
		std::ofstream out(path_ + "/" + file);
		out << value;
	}

	std::string path_;
};

// Clients that ask querycalc on kept connections, one after another, from
// threads of their own until the object goes; an answer missing or wrong is
// a failure, and the client connects again.
class honest_clients {
      public:
	honest_clients(const std::string &where, std::size_t count)
	{
		clients_.reserve(count);
		for (std::size_t i = 0; i < count; ++i) {
			clients_.emplace_back([this, where] { run(where); });
		}
	}
	honest_clients(const honest_clients &) = delete;
	honest_clients &operator=(const honest_clients &) = delete;
	~honest_clients()
	{
		stop();
	}
	void stop()
	{
		done_ = true;
		for (std::thread &client : clients_) {
			if (client.joinable()) {
				client.join();
			}
		}
	}
	[[nodiscard]] std::size_t answers() const
	{
		return answers_;
	}
	[[nodiscard]] std::size_t failures() const
	{
		return failures_;
	}

      private:
	void run(const std::string &where)
	{
		int fd = connect_when_listening(where);
		while (!done_) {
			const fcgi::reply got = fcgi::exchange(fd, fcgi::encode(query_request("3+4", true)),
			                                       1, answer_timeout_ms);
			if (got.ended && got.out == sum_answer) {
				++answers_;
				continue;
			}
			++failures_;
			::close(fd);
			fd = connect_when_listening(where);
		}
		::close(fd);
	}

	std::atomic<bool> done_{false};
	std::atomic<std::size_t> answers_{0};
	std::atomic<std::size_t> failures_{0};
	std::vector<std::thread> clients_;
};

// `count` connections to `where` that each send a querycalc request with a
// QUERY_STRING of `size` bytes and never end its PARAMS.
std::vector<int> stall_parameters(const std::string &where, std::size_t count, std::size_t size)
{
	fcgi::request stalled;
	stalled.params = {{"SCRIPT_NAME", "/cgi-bin/querycalc"}, {"QUERY_STRING", padded("3+4", size, ' ')}};
	const std::string bytes = fcgi::encode(stalled);
	const std::size_t cut = bytes.size() - 2 * fcgi::record(fcgi::type::params, 1, "").size();
	return connect_and_send(where, count, bytes.substr(0, cut));
}

// Two honest clients ask on kept connections while 200 peers stall with a
// QUERY_STRING of about 1 MiB each: every answer right. Returns how many.
std::size_t answer_honest_clients_among_stalled_peers(const std::string &where)
{
	honest_clients honest(where, 2);
	const std::vector<int> held = stall_parameters(where, 200, 1000000);
	EXPECT_EQ(held.size(), 200U);
	EXPECT_TRUE(std::all_of(held.begin(), held.end(), peer_read_everything));
	std::this_thread::sleep_for(std::chrono::seconds(2));
	honest.stop();
	close_all(held);
	EXPECT_GT(honest.answers(), 0U);
	EXPECT_EQ(honest.failures(), 0U);
	return honest.answers();
}

// The group never met its limit: no OOM kill, no charge refused.
void expect_no_oom(const memory_cgroup &group, std::uint64_t limit)
{
	EXPECT_EQ(group.read("memory.oom_control", "oom_kill"), 0U);
	EXPECT_EQ(group.read("memory.failcnt"), 0U);
	EXPECT_LT(group.read("memory.max_usage_in_bytes"), limit);
}

// The deployment's shape: 64 MiB, 2 workers, default flags. The connections
// and the budget follow the limit (the start-up line says so), and 200 peers
// that each send a QUERY_STRING of about 1 MiB and stall cost no worker its
// life, while two honest clients on kept connections get every answer right.
TEST(responder_memory, stays_within_its_cgroups_memory_limit)
{
	if (!memory_is_measurable) {
		GTEST_SKIP() << "memory is measured without the sanitizer";
	}
	constexpr std::uint64_t limit = std::uint64_t{64} << 20;
	const memory_cgroup group(limit);
	if (group.path().empty()) {
		GTEST_SKIP() << "needs root and a cgroup v1 memory hierarchy to make a group in";
	}
	const std::string where = "127.0.0.1:" + std::to_string(free_port());
	responder_process responder(group.responder({"--listen", where, "--workers", "2"}));
	const std::vector<pid_t> workers = wait_for_workers(responder, 2);
	ASSERT_EQ(workers.size(), 2U);
	expect_sum(ask_sum(where));
	EXPECT_EQ(responder.log(), "<6>started 2 workers (as given), --max-connections 197 each (the "
	                           "default 1024 cut to fit), --max-params-memory 1048576 bytes each (the "
	                           "default 67108864 cut to fit); memory bound 50216960 bytes, within 3/4 "
	                           "of the cgroup's memory limit of 67108864 bytes; listening on " +
	                                   where + "\n");

	const std::size_t answered = answer_honest_clients_among_stalled_peers(where);
	expect_no_oom(group, limit);
	EXPECT_EQ(responder.workers(), workers);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	RecordProperty("honest_answers", std::to_string(answered));
	RecordProperty("peak_kib", std::to_string(group.read("memory.max_usage_in_bytes") / 1024));
}

// A limit too small for the workers asked for, even with the fewest
// connections, is an error at the start, not an OOM kill later; given
// figures that fit start.
TEST(responder_memory, refuses_to_start_under_a_limit_too_small)
{
	const memory_cgroup group(std::uint64_t{16} << 20);
	if (group.path().empty()) {
		GTEST_SKIP() << "needs root and a cgroup v1 memory hierarchy to make a group in";
	}
	const std::string where = "127.0.0.1:" + std::to_string(free_port());
	responder_process refused(group.responder({"--listen", where, "--workers", "2"}));
	EXPECT_EQ(refused.wait_for_exit(), 2);
	EXPECT_EQ(refused.log(), "<3>the cgroup's memory limit of 16777216 bytes is too small: 2 workers "
	                         "with 64 connections and 1048576 bytes of parameters each, the least "
	                         "with --workers as given, need 19709952 bytes, more than 3/4 of it; give "
	                         "less, or a larger limit\n");
	responder_process told(group.responder({"--listen", where, "--workers", "1", "--max-connections",
	                                        "64", "--max-params-memory", "1048576"}));
	expect_sum(ask_sum(where));
	EXPECT_EQ(told.stop(SIGTERM), 0);
}

// Asks GET_VALUES for FCGI_MAX_CONNS and returns as many bytes of the
// answer as a record with `expected` as its value takes.
std::string ask_max_connections(const std::string &where, const std::string &expected)
{
	const int fd = connect_when_listening(where);
	if (fd < 0 ||
	    !send_all(fd, fcgi::record(fcgi::type::get_values, 0, fcgi::pair("FCGI_MAX_CONNS", "")))) {
		return "no connection";
	}
	std::string got(
	        fcgi::record(fcgi::type::get_values_result, 0, fcgi::pair("FCGI_MAX_CONNS", expected)).size(),
	        '\0');
	std::size_t have = 0;
	while (have < got.size() && readable_within(fd, answer_timeout_ms)) {
		const ssize_t read = ::read(fd, got.data() + have, got.size() - have);
		if (read <= 0) {
			break;
		}
		have += static_cast<std::size_t>(read);
	}
	::close(fd);
	return got.substr(0, have);
}

// With default flags, a limit too small for a worker per core with 1024
// connections each is no reason to refuse: the connections shrink to fit.
// One core (the responder's affinity, set before it starts) in 32 MiB: 3/4
// is 24 MiB; less the supervisor's 2624 KiB and the worker's 120 KiB and
// 1 MiB of parameters, room for 185 connections of 112 KiB. GET_VALUES
// reports them, so the figure the line names is the one in force.
TEST(responder_memory, fits_the_default_connections_within_a_small_limit)
{
	const memory_cgroup group(std::uint64_t{32} << 20);
	if (group.path().empty()) {
		GTEST_SKIP() << "needs root and a cgroup v1 memory hierarchy to make a group in";
	}
	const std::string where = "127.0.0.1:" + std::to_string(free_port());
	responder_process::setup how = group.responder({"--listen", where});
	how.arguments.back().insert(how.arguments.back().find("&& exec ") + 8, "taskset -c 0 ");
	responder_process responder(how);
	ASSERT_EQ(wait_for_workers(responder, 1).size(), 1U);
	expect_sum(ask_sum(where));
	EXPECT_EQ(responder.log(), "<6>started 1 worker (the default), --max-connections 185 each (the "
	                           "default 1024 cut to fit), --max-params-memory 1048576 bytes each (the "
	                           "default 67108864 cut to fit); memory bound 25075712 bytes, within 3/4 "
	                           "of the cgroup's memory limit of 33554432 bytes; listening on " +
	                                   where + "\n");
	EXPECT_EQ(ask_max_connections(where, "185"),
	          fcgi::record(fcgi::type::get_values_result, 0, fcgi::pair("FCGI_MAX_CONNS", "185")));
	EXPECT_EQ(responder.stop(SIGTERM), 0);
}

// One socket's memory as ss(8) reports it (skmem): what its queues hold
// (r, t, w) and their caps (rb, tb), in bytes.
struct socket_memory {
	bool found = false;
	std::uint64_t received = 0;
	std::uint64_t receive_cap = 0;
	std::uint64_t sending = 0;
	std::uint64_t send_cap = 0;
	std::uint64_t queued = 0;
};

// The first socket `ss -mnH` lists with `filter`, with its memory.
socket_memory ss_memory(const std::vector<std::string> &filter)
{
	std::vector<std::string> arguments{"-mnH"};
	arguments.insert(arguments.end(), filter.begin(), filter.end());
	responder_process ss({arguments, "/usr/bin/ss"});
	socket_memory found;
	if (ss.wait_for_exit() != 0) {
		return found;
	}
	const std::string text = ss.output();
	const std::size_t skmem = text.find("skmem:(");
	if (skmem == std::string::npos) {
		return found;
	}
	found.found = true;
	const auto field = [&](const std::string &name) -> std::uint64_t {
		const std::size_t at = text.find(name, skmem);
		return at == std::string::npos ? UINT64_MAX : std::stoull(text.substr(at + name.size()));
	};
	found.received = field("(r");
	found.receive_cap = field(",rb");
	found.sending = field(",t");
	found.send_cap = field(",tb");
	found.queued = field(",w");
	return found;
}

// Sends `bytes` on `fd` until the kernel takes no more for a while or all
// is sent, then waits until what the peer still holds unsent or unread
// (SIOCOUTQ) stops changing: the responder has stopped reading. Returns what
// the peer holds then.
int send_until_settled(int fd, const std::string &bytes)
{
	const int flags = ::fcntl(fd, F_GETFL);
	EXPECT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
	constexpr int quiet_rounds = 10;
	std::size_t sent = 0;
	int held = -1;
	for (int quiet = 0, rounds = 0; quiet < quiet_rounds && rounds < 500; ++rounds) {
		const ssize_t put = sent < bytes.size() ? ::send(fd, bytes.data() + sent, bytes.size() - sent,
		                                                 MSG_NOSIGNAL)
		                                        : 0;
		sent += put > 0 ? static_cast<std::size_t>(put) : 0;
		int now = -1;
		EXPECT_EQ(::ioctl(fd, SIOCOUTQ, &now), 0);
		quiet = put <= 0 && now == held ? quiet + 1 : 0;
		held = now;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return held;
}

struct buffer_case {
	std::string name;
	bool over_tcp;
	// A TCP socket handed over on standard input with the peer's connection
	// already in its queue, made before the responder set any cap.
	bool connected_before_the_start = false;
};

// The caps, as docs/responder.md states them: the kernel's doubling of the
// 32 KiB and 8 KiB asked, and one write of at most 4 KiB past the send cap.
constexpr std::uint64_t receive_cap = std::uint64_t{64} * 1024;
constexpr std::uint64_t send_cap = std::uint64_t{16} * 1024;
constexpr std::uint64_t one_write = std::uint64_t{4} * 1024;

// The responder's socket for the peer: over TCP the one whose local port is
// the responder's, over a Unix socket the one whose local address is its
// path.
socket_memory responders_socket(const buffer_case &row, int port, const std::string &path)
{
	if (row.over_tcp) {
		return ss_memory({"-t", "state", "established", "( sport = :" + std::to_string(port) + " )"});
	}
	return ss_memory({"-x", "src", path});
}

// Within the caps, with answers waiting. Over a Unix socket, a sender's
// bytes count against its own socket (t), and there is no window.
void expect_capped(const buffer_case &row, const socket_memory &held)
{
	EXPECT_EQ(held.send_cap, send_cap) << row.name;
	const std::uint64_t waiting = row.over_tcp ? held.queued : held.sending;
	EXPECT_GT(waiting, 0U) << row.name << ": no answer waits";
	EXPECT_LE(waiting, send_cap + one_write) << row.name;
}

// Over TCP the input is capped too.
void expect_input_capped(const std::string &name, const socket_memory &held)
{
	EXPECT_EQ(held.receive_cap, receive_cap) << name;
	EXPECT_LE(held.received, receive_cap) << name;
}

// The responder for the row, listening at `where`, and the peer's
// connection to it, made before the start where the row says so.
std::pair<std::unique_ptr<responder_process>, int>
start_for_buffers(const buffer_case &row, int &port, const std::string &path, std::string &where)
{
	if (!row.connected_before_the_start) {
		port = free_port();
		where = row.over_tcp ? "127.0.0.1:" + std::to_string(port) : "unix:" + path;
		auto responder = std::make_unique<responder_process>(
		        responder_process::setup{{"--workers", "1", "--listen", where}});
		return {std::move(responder), connect_when_listening(where)};
	}
	const int listener = listen_on_free_port(port);
	where = "127.0.0.1:" + std::to_string(port);
	const int fd = connect_tcp("127.0.0.1", port);
	responder_process::setup how{{"--workers", "1"}};
	how.standard_input = listener;
	auto responder = std::make_unique<responder_process>(how);
	::close(listener);
	// Once a later connection is answered, the worker has taken this one
	// from the queue, before any of its bytes are sent: what the kernel
	// took before the caps were set is not what they bound.
	expect_sum(ask_sum(where));
	return {std::move(responder), fd};
}

void expect_buffers_capped(const buffer_case &row)
{
	const scratch_folder folder;
	int port = 0;
	const std::string path = folder.path() + "/responder.sock";
	std::string where;
	auto [responder, fd] = start_for_buffers(row, port, path, where);
	ASSERT_GE(fd, 0) << row.name;
	EXPECT_GT(send_until_settled(fd, pipelined_greetings(std::size_t{1} << 20)), 0)
	        << row.name << ": the responder read every request";
	const socket_memory held = responders_socket(row, port, path);
	ASSERT_TRUE(held.found) << row.name << ": ss lists no socket of the responder's";
	expect_capped(row, held);
	if (row.over_tcp) {
		expect_input_capped(row.name, held);
	}
	::close(fd);
	expect_sum(ask_sum(where));
	EXPECT_EQ(responder->stop(SIGTERM), 0) << row.name;
	EXPECT_EQ(responder->problems(), "") << row.name;
}

// A peer that pipelines 1 MiB of kept greeter requests and never reads an
// answer: the responder's socket for it, read with ss(8), is capped at
// 64 KiB of input and 16 KiB of answers, its queues stay within the caps
// but for one write, and the peer is left holding the rest of its requests.
TEST(responder_memory, caps_a_connections_socket_buffers)
{
	const buffer_case cases[] = {
	        {"TCP", true}, {"Unix socket", false}, {"TCP, connected before the start", true, true}};
	for (const buffer_case &row : cases) {
		expect_buffers_capped(row);
	}
}

// The metrics endpoint's socket at `metrics` for a scraper that sent its
// request and has yet to read the answer (the endpoint holds it until the
// scraper closes, or for 5 s), with the answer waiting, read with ss(8).
// Its answer sent, the endpoint has shut its side down: over TCP the socket
// is no longer established, but still connected.
socket_memory metrics_socket_with_answer_waiting(const buffer_case &row, const std::string &metrics, int port,
                                                 const std::string &path)
{
	const int fd = connect_when_listening(metrics);
	const bool asked = fd >= 0 && send_all(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
	                   readable_within(fd, answer_timeout_ms);
	socket_memory held;
	if (asked) {
		held = row.over_tcp ? ss_memory({"-t", "state", "connected",
		                                 "( sport = :" + std::to_string(port) + " )"})
		                    : ss_memory({"-x", "src", path});
	}
	if (fd >= 0) {
		::close(fd);
	}
	return held;
}

void expect_metrics_buffers_capped(const buffer_case &row)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	const int port = free_port();
	const std::string path = folder.path() + "/metrics.sock";
	const std::string metrics = row.over_tcp ? "127.0.0.1:" + std::to_string(port) : "unix:" + path;
	responder_process responder({{"--listen", where, "--metrics-listen", metrics, "--workers", "1"}});
	const socket_memory held = metrics_socket_with_answer_waiting(row, metrics, port, path);
	ASSERT_TRUE(held.found) << row.name << ": no answer, or ss lists no socket of the metrics endpoint's";
	EXPECT_EQ(held.receive_cap, receive_cap) << row.name;
	EXPECT_EQ(held.send_cap, send_cap) << row.name;
	EXPECT_EQ(responder.stop(SIGTERM), 0) << row.name;
	EXPECT_EQ(responder.problems(), "") << row.name;
}

// The metrics endpoint's connections are capped as a worker's are, as the
// memory bound counts them: over TCP through its listener, over a Unix
// socket, whose connections do not inherit the listener's sizes, each one.
TEST(responder_memory, caps_a_metrics_connections_socket_buffers)
{
	const buffer_case cases[] = {{"TCP", true}, {"Unix socket", false}};
	for (const buffer_case &row : cases) {
		expect_metrics_buffers_capped(row);
	}
}

} // namespace
