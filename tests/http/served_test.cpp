// The responder behind real web servers, over loopback HTTP with libcurl:
// suite served_by_the_responder, run against --server=KIND (served_answers.h)
// for the kinds in front of a running responder. Each answers the three
// programs with the CGI programs' bytes, takes 1 MiB bodies, and never makes
// the responder log a fault.
#include <csignal>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cgi_response.h"
#include "served_answers.h"

namespace {

constexpr std::size_t mebibyte = std::size_t{1} << 20;
// Kept connections are reused across the repeats.
constexpr int repeats = 5;

void expect_served(const web_server &server, const expected_answer &request)
{
	for (int attempt = 0; attempt < repeats; ++attempt) {
		expect_answer(http_request(server.url(request.path), request.post_body), request);
	}
}

TEST(served_by_the_responder, answers_each_program_exactly)
{
	web_server *server = server_under_test();
	ASSERT_NE(server, nullptr);
	const expected_answer cases[] = {
	        {"greeter", "/cgi-bin/greeter", std::nullopt, 200, greeting_page},
	        {"query sum", "/cgi-bin/querycalc?3+4", std::nullopt, 200, "7.000000"},
	        {"query difference", "/cgi-bin/querycalc?10-2.5", std::nullopt, 200, "7.500000"},
	        {"no query", "/cgi-bin/querycalc", std::nullopt, 200, "error"},
	        {"form sum", "/cgi-bin/formcalc", "3+4", 200, "7.000000"},
	        {"form with no operator", "/cgi-bin/formcalc", "3*4", 200, "error3"},
	        {"1 MiB body to formcalc", "/cgi-bin/formcalc", padded("3+4\n", mebibyte, 'x'), 200,
	         "7.000000"},
	        {"1 MiB body to querycalc", "/cgi-bin/querycalc?3+4", padded("1-1\n", mebibyte, 'x'), 200,
	         "7.000000"},
	        {"1 MiB body to greeter", "/cgi-bin/greeter", padded("", mebibyte, 'x'), 200, greeting_page},
	};
	for (const expected_answer &request : cases) {
		SCOPED_TRACE(request.name);
		expect_served(*server, request);
	}
	if (server->passes_any_name()) {
		expect_served(*server, {"no such program", "/cgi-bin/nothing", std::nullopt, 404,
		                        "no such program\n"});
	}
	if (HasFailure()) {
		ADD_FAILURE() << "server log:\n" << server->server_log();
	}
}

// Whatever a real server sends is good FastCGI: the responder logs no
// problem, and stops with exit status 0 when told to.
TEST(served_by_the_responder, sees_no_fault_and_stops_cleanly)
{
	web_server *server = server_under_test();
	ASSERT_NE(server, nullptr);
	EXPECT_EQ(http_request(server->url("/cgi-bin/querycalc?1+1")).body, "2.000000");
	EXPECT_EQ(server->responder().problems(), "");
	EXPECT_EQ(server->responder().stop(SIGTERM), 0);
	EXPECT_EQ(server->responder().problems(), "");
}

} // namespace
