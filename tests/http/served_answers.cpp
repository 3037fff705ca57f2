/*
 * Runs one web server for the whole test program and judges its answers. main turns the arguments
 * into a test environment, and RUN_ALL_TESTS has that start the server and publish the pointer
 * server_under_test returns. Tests then pass a response to expect_answer, or let
 * expect_answered_every_time send the requests itself.
 */
#include "served_answers.h"

#include <cstdio>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace {

web_server *running_server = nullptr;

class server_environment : public testing::Environment {
      public:
	server_environment(std::string kind, web_server_options options)
	    : kind_(std::move(kind)), options_(std::move(options))
	{}
	void SetUp() override
	{
		// If the constructor throws, running_server stays null.
		server_ = std::make_unique<web_server>(kind_, options_);
		running_server = server_.get();
	}
	void TearDown() override
	{
		// Cleared before the server is destroyed, so the shared pointer never dangles.
		running_server = nullptr;
		server_.reset();
	}

      private:
	std::string kind_;
	web_server_options options_;
	std::unique_ptr<web_server> server_;
};

} // namespace

web_server *server_under_test()
{
	return running_server;
}

void expect_answer(const http_response &response, const expected_answer &expected)
{
	EXPECT_EQ(response.transport_error, "");
	EXPECT_EQ(response.status, expected.status);
	if (expected.content_type) {
		EXPECT_EQ(response.content_type, *expected.content_type);
	}
	EXPECT_EQ(response.body, expected.body);
	EXPECT_LT(response.seconds, whole_response_bound_seconds);
}

void expect_answered_every_time(const web_server &server, const expected_answer &request, int times,
                                body_framing framing)
{
	// Counting instead of asserting per attempt gives one failure with a rate, such as 3 of 20,
	// and only the last wrong answer. The content type is not compared here.
	int wrong = 0;
	std::string last_wrong;
	for (int attempt = 0; attempt < times; ++attempt) {
		const http_response response =
		        http_request(server.url(request.path), request.post_body, framing);
		if (response.status != request.status || response.body != request.body ||
		    response.seconds >= whole_response_bound_seconds) {
			++wrong;
			last_wrong = "status " + std::to_string(response.status) + ", " +
			             std::to_string(response.body.size()) + " body bytes \"" +
			             response.body.substr(0, 40) + "\" in " +
			             std::to_string(response.seconds) + " s " + response.transport_error;
		}
	}
	EXPECT_EQ(wrong, 0) << request.name << ": " << wrong << " of " << times
	                    << " answers wrong, the last: " << last_wrong;
}

// --server=KIND picks the server (server_kinds.h); --cgi-dir=DIR serves
// programs from somewhere other than the build tree (an installed copy, say).
int main(int argc, char **argv)
{
	// Googletest takes its own flags out of argv first, so the loop can reject what it does not
	// know.
	testing::InitGoogleTest(&argc, argv);
	std::string kind;
	web_server_options options;
	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		if (arg.rfind("--server=", 0) == 0) {
			// The prefix is 9 characters, so --server=nginx-tcp leaves nginx-tcp.
			kind = arg.substr(9);
		} else if (arg.rfind("--cgi-dir=", 0) == 0) {
			options.cgi_dir = arg.substr(10);
		} else {
			std::fprintf(stderr, "usage: %s --server=KIND [--cgi-dir=DIR]\n", argv[0]);
			return 2;
		}
	}
	// Googletest takes ownership of the environment and deletes it.
	testing::AddGlobalTestEnvironment(new server_environment(kind, options));
	return RUN_ALL_TESTS();
}
