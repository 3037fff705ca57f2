// The metrics as their real consumer reads them: a Prometheus server of the
// test's own, on loopback, scrapes a responder behind nginx every second
// while known traffic goes through, and its HTTP API must count exactly that
// traffic, a killed worker's restart, and no counter going backwards.
// `promtool check metrics` must accept the raw text.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "http_client.h"
#include "responder_process.h"
#include "web_server.h"

namespace fs = std::filesystem;

namespace {

// Upper bound for each wait below: the server getting ready, a fresh scrape, a killed worker's
// replacement.
constexpr auto scrape_wait = std::chrono::seconds(20);

// Keeps ASCII letters, digits and - _ . ~ and turns other bytes into a percent sign and two hex
// digits, so "a b" becomes "a%20b". The queries hold braces, quotes and plus signs, and a bare
// plus in a query string would be read as a blank.
std::string url_encoded(const std::string &text)
{
	std::string encoded;
	for (const char c : text) {
		// Without the cast, a byte above 127 could reach isalnum as a negative number, which is
		// undefined.
		const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' ||
		                   c == '.' || c == '~';
		if (plain) {
			encoded += c;
		} else {
			// Room for the percent sign, two hex digits and the closing null.
			char escaped[4];
			(void)std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
			encoded += escaped;
		}
	}
	return encoded;
}

// Wall-clock time, since it is compared with the timestamps Prometheus stores; the deadlines use
// the steady clock, which no clock adjustment can move.
double unix_now()
{
	return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A Prometheus server of the test's own, scraping `target` every second,
// with its storage in `folder`.
class prometheus_server {
      public:
	// Removes the folder first, so samples stored by an earlier run cannot enter the counts. It
	// returns once the server answers that it is ready, or when the wait runs out; in the second
	// case nothing is thrown, and the tests notice through scraped_after().
	prometheus_server(const fs::path &folder, const std::string &target) : port_(free_port())
	{
		fs::remove_all(folder);
		fs::create_directories(folder);
		const fs::path config = folder / "prometheus.yml";
		// The stream is a temporary, so the file is flushed and closed before the server starts.
		// The default interval of one minute would outlast scrape_wait.
		std::ofstream(config) << "global:\n"
		                         "  scrape_interval: 1s\n"
		                         "  scrape_timeout: 1s\n"
		                         "scrape_configs:\n"
		                         "  - job_name: fcgi-responder\n"
		                         "    static_configs:\n"
		                         "      - targets: [\""
		                      << target << "\"]\n";
		responder_process::setup how{{"--config.file=" + config.string(),
		                              "--storage.tsdb.path=" + (folder / "data").string(),
		                              "--web.listen-address=127.0.0.1:" + std::to_string(port_)}};
		how.program = "/usr/bin/prometheus";
		process_ = std::make_unique<responder_process>(how);
		const auto deadline = std::chrono::steady_clock::now() + scrape_wait;
		while (http_request(url("/-/ready")).status != 200 &&
		       std::chrono::steady_clock::now() < deadline) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
	}

	[[nodiscard]] std::string url(const std::string &path) const
	{
		return "http://127.0.0.1:" + std::to_string(port_) + path;
	}

	// The value of an instant query that yields one sample, as Prometheus
	// writes it; nothing when it yields none.
	[[nodiscard]] std::optional<std::string> value(const std::string &query) const
	{
		const std::string answer =
		        http_request(url("/api/v1/query?query=" + url_encoded(query))).body;
		// For "value":[1700000000.1,"7"] the number is the evaluation time and the quoted text is
		// the sample: start lands on the comma, and the text between the next two quotes, 7, is
		// returned. An answer without a sample has no such key, and a search from npos finds
		// nothing either.
		const std::size_t sample = answer.find("\"value\":[");
		const std::size_t start = answer.find(",\"", sample);
		if (sample == std::string::npos || start == std::string::npos) {
			return std::nullopt;
		}
		return answer.substr(start + 2, answer.find('"', start + 2) - start - 2);
	}

	// Waits until Prometheus holds a scrape that started after `after`
	// (seconds since the epoch).
	[[nodiscard]] bool scraped_after(double after) const
	{
		const auto deadline = std::chrono::steady_clock::now() + scrape_wait;
		while (std::chrono::steady_clock::now() < deadline) {
			// timestamp() gives the time of the stored sample, not of the query, so it moves on
			// only when a new scrape has landed.
			const std::optional<std::string> stamp =
			        value("timestamp(fcgi_responder_build_info)");
			if (stamp && std::stod(*stamp) > after) {
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		}
		return false;
	}

	[[nodiscard]] std::string log() const
	{
		return process_->log();
	}

      private:
	int port_;
	std::unique_ptr<responder_process> process_;
};

// One kind of request, sent `times` times in a row, with the status each answer must have.
struct traffic_case {
	std::string path;
	std::optional<std::string> post_body;
	long status;
	int times;
};

// A wrong status is recorded as a failure and the remaining requests still go out, so later counts
// keep their meaning.
void send_traffic(const web_server &server, const std::vector<traffic_case> &traffic)
{
	for (const traffic_case &row : traffic) {
		for (int i = 0; i < row.times; ++i) {
			EXPECT_EQ(http_request(server.url(row.path), row.post_body).status, row.status)
			        << row.path;
		}
	}
}

// The list all_resets() works through; a counter missing here is not watched for resets.
constexpr const char *counters[] = {
        "fcgi_responder_requests_total",
        "fcgi_responder_connections_accepted_total",
        "fcgi_responder_connection_limit_reached_total",
        "fcgi_responder_peers_refused_total",
        "fcgi_responder_protocol_faults_total",
        "fcgi_responder_worker_restarts_total",
};

// Both labels are fixed to pick out one series, because value() reads only the first sample of an
// answer.
std::string answered(const std::string &program)
{
	return R"(fcgi_responder_requests_total{program=")" + program + R"(",outcome="answered"})";
}

struct expected_value {
	std::string query;
	std::string value;
};

// Values are compared as text, so a count of five must read "5", and a query without a sample is a
// mismatch, not a zero.
void expect_values(const prometheus_server &prometheus, const std::vector<expected_value> &rows)
{
	for (const expected_value &row : rows) {
		EXPECT_EQ(prometheus.value(row.query), row.value) << row.query;
	}
}

// The sum of resets() over the window of every counter the responder serves.
std::string all_resets()
{
	// Each sum() folds a counter's label sets into one sample without labels, so that the terms
	// can be added to each other. A counter with no series at all makes the whole result empty
	// instead of 0, which also fails the comparison.
	std::string query = "0";
	for (const char *counter : counters) {
		query += " + sum(resets(" + std::string(counter) + "[1h]))";
	}
	return query;
}

// Kills one of the responder's workers and waits until another replaces it.
bool kill_a_worker(const responder_process &responder)
{
	const std::vector<pid_t> workers = responder.workers();
	// The test relies on exactly two workers, so any other number is a failure before anything is
	// killed.
	if (workers.size() != 2 || ::kill(workers[0], SIGKILL) != 0) {
		return false;
	}
	const auto deadline = std::chrono::steady_clock::now() + scrape_wait;
	while (std::chrono::steady_clock::now() < deadline) {
		const std::vector<pid_t> now = responder.workers();
		// The count alone is not enough: just after the kill the list may still hold the old pid,
		// and two entries would then look like a finished restart.
		if (now.size() == 2 && std::find(now.begin(), now.end(), workers[0]) == now.end()) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

TEST(prometheus_scrapes, exact_counts_and_a_restart_without_a_reset)
{
	const std::string metrics = "127.0.0.1:" + std::to_string(free_port());
	web_server server("nginx-unix-kept", {.responder_arguments = {"--metrics-listen", metrics}});
	const prometheus_server prometheus(PROMETHEUS_RUN_DIR, metrics);

	// The numbers of requests differ, so a count filed under the wrong program shows up; together
	// they make 5 + 7 + 3 + 4 = 19.
	send_traffic(server, {{"/cgi-bin/greeter", std::nullopt, 200, 5},
	                      {"/cgi-bin/querycalc?3+4", std::nullopt, 200, 7},
	                      {"/cgi-bin/formcalc", "3+4", 200, 3},
	                      {"/cgi-bin/nothing", std::nullopt, 404, 4}});
	// The time is taken after the last answer, so a scrape that began in the middle of the traffic
	// does not end the wait.
	ASSERT_TRUE(prometheus.scraped_after(unix_now())) << prometheus.log();
	expect_values(prometheus,
	              {{"up", "1"},
	               {answered("greeter"), "5"},
	               {answered("querycalc"), "7"},
	               {answered("formcalc"), "3"},
	               {R"(fcgi_responder_requests_total{program="unknown",outcome="not_found"})", "4"},
	               {"sum(fcgi_responder_requests_total)", "19"},
	               {"sum(fcgi_responder_worker_restarts_total)", "0"}});

	ASSERT_TRUE(kill_a_worker(server.responder()));
	// Greeter now stands at 5 + 2 = 7, which holds only if the requests counted before the kill
	// outlive the worker.
	send_traffic(server, {{"/cgi-bin/greeter", std::nullopt, 200, 2}});
	ASSERT_TRUE(prometheus.scraped_after(unix_now())) << prometheus.log();
	expect_values(prometheus, {{R"(fcgi_responder_worker_restarts_total{cause="signal"})", "1"},
	                           {R"(fcgi_responder_worker_restarts_total{cause="exit"})", "0"},
	                           {answered("greeter"), "7"},
	                           {"fcgi_responder_workers", "2"},
	                           {all_resets(), "0"}});
}

// promtool, Prometheus's own checker, finds nothing to say about the text.
TEST(prometheus_scrapes, promtool_accepts_the_text)
{
	const std::string metrics = "127.0.0.1:" + std::to_string(free_port());
	web_server server("nginx-unix-kept", {.responder_arguments = {"--metrics-listen", metrics}});
	EXPECT_EQ(http_request(server.url("/cgi-bin/greeter")).status, 200);
	const http_response scraped = http_request("http://" + metrics + "/metrics");
	ASSERT_EQ(scraped.status, 200);
	EXPECT_EQ(scraped.content_type, "text/plain; version=0.0.4");
	const scratch_folder folder;
	const std::string text_file = folder.path() + "/metrics.txt";
	std::ofstream(text_file) << scraped.body;
	// The temporary stream above is closed at the end of its statement, so the whole text is in
	// the file before promtool gets it as standard input.
	const int text = ::open(text_file.c_str(), O_RDONLY | O_CLOEXEC);
	responder_process::setup how{{"check", "metrics"}};
	how.program = "/usr/bin/promtool";
	how.standard_input = text;
	responder_process promtool(how);
	::close(text);
	EXPECT_EQ(promtool.wait_for_exit(), 0);
	EXPECT_EQ(promtool.output() + promtool.log(), "");
}

} // namespace
