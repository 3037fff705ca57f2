// The responder behind real web servers, over loopback HTTP with libcurl:
// each server kind from --server=KIND (see front_server.h) answers the three
// programs with the CGI programs' bytes, takes 1 MiB bodies, and never makes
// the responder log a fault.
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cgi_response.h"
#include "front_server.h"
#include "http_client.h"

namespace {

front_server *server = nullptr;

class front_environment : public testing::Environment {
      public:
	explicit front_environment(std::string kind) : kind_(std::move(kind))
	{}
	void SetUp() override
	{
		server_ = std::make_unique<front_server>(kind_);
		server = server_.get();
	}
	void TearDown() override
	{
		server = nullptr;
		server_.reset();
	}

      private:
	std::string kind_;
	std::unique_ptr<front_server> server_;
};

struct served_case {
	std::string name;
	std::string path;
	std::optional<std::string> post_body;
	long status;
	std::string body;
};

constexpr std::size_t mebibyte = std::size_t{1} << 20;
// Kept connections are reused across the repeats.
constexpr int repeats = 5;

void expect_served(const served_case &request)
{
	for (int attempt = 0; attempt < repeats; ++attempt) {
		const http_response response = http_request(server->url(request.path), request.post_body);
		EXPECT_EQ(response.transport_error, "");
		EXPECT_EQ(response.status, request.status);
		EXPECT_EQ(response.body, request.body);
	}
}

TEST(served_by_the_responder, answers_each_program_exactly)
{
	ASSERT_NE(server, nullptr);
	const served_case cases[] = {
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
	for (const served_case &request : cases) {
		SCOPED_TRACE(request.name);
		expect_served(request);
	}
	if (server->passes_any_name()) {
		expect_served(
		        {"no such program", "/cgi-bin/nothing", std::nullopt, 404, "no such program\n"});
	}
	if (HasFailure()) {
		ADD_FAILURE() << "server log:\n" << server->server_log();
	}
}

// Whatever a real server sends is good FastCGI: the responder logs nothing,
// and stops with exit status 0 when told to.
TEST(served_by_the_responder, sees_no_fault_and_stops_cleanly)
{
	ASSERT_NE(server, nullptr);
	EXPECT_EQ(http_request(server->url("/cgi-bin/querycalc?1+1")).body, "2.000000");
	EXPECT_EQ(server->responder().log(), "");
	EXPECT_EQ(server->responder().stop(SIGTERM), 0);
	EXPECT_EQ(server->responder().log(), "");
}

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	std::string kind;
	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		if (arg.rfind("--server=", 0) == 0) {
			kind = arg.substr(9);
		} else {
			std::fprintf(stderr, "usage: %s --server=KIND\n", argv[0]);
			return 2;
		}
	}
	testing::AddGlobalTestEnvironment(new front_environment(kind));
	return RUN_ALL_TESTS();
}
