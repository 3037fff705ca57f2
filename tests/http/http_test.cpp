// Drives the programs through a real web server over loopback HTTP. The
// server kind comes from --server=KIND; --cgi-dir=DIR serves programs from
// somewhere other than the build tree (an installed copy, say).
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cgi_response.h"
#include "http_client.h"
#include "web_server.h"

namespace {

web_server *server = nullptr;
std::string server_kind;

class server_environment : public testing::Environment {
      public:
	server_environment(std::string kind, server_sources sources)
	    : kind_(std::move(kind)), sources_(std::move(sources))
	{}
	void SetUp() override
	{
		server_ = std::make_unique<web_server>(kind_, sources_);
		server = server_.get();
	}
	void TearDown() override
	{
		server = nullptr;
		server_.reset();
	}

      private:
	std::string kind_;
	server_sources sources_;
	std::unique_ptr<web_server> server_;
};

struct http_case {
	std::string name;
	std::string path;
	std::optional<std::string> post_body;
	std::string body;
	// The servers name the greeting page's character set for it; the
	// calculators' answers are ASCII and go out as the programs label them.
	std::string content_type = "text/html";
};

constexpr const char *greeting_content_type = "text/html; charset=gb2312";

void expect_answer(const http_response &response, const http_case &request)
{
	EXPECT_EQ(response.transport_error, "");
	EXPECT_EQ(response.status, 200);
	EXPECT_EQ(response.content_type, request.content_type);
	EXPECT_EQ(response.body, request.body);
}

TEST(served_programs, answer_each_request_exactly)
{
	ASSERT_NE(server, nullptr);
	const http_case cases[] = {
	        {"query sum", "/cgi-bin/querycalc?3+4", std::nullopt, "7.000000"},
	        {"query difference", "/cgi-bin/querycalc?10-2.5", std::nullopt, "7.500000"},
	        {"percent-encoded plus", "/cgi-bin/querycalc?3%2B4", std::nullopt, "error"},
	        {"no query", "/cgi-bin/querycalc", std::nullopt, "error"},
	        {"form sum", "/cgi-bin/formcalc", "3+4", "7.000000"},
	        {"form with no operator", "/cgi-bin/formcalc", "3*4", "error3"},
	        {"form with empty body", "/cgi-bin/formcalc", "", ""},
	        {"greeter", "/cgi-bin/greeter", std::nullopt, greeting_page, greeting_content_type},
	        {"greeter with a query", "/cgi-bin/greeter?x=1", std::nullopt, greeting_page,
	         greeting_content_type},
	};
	for (const http_case &request : cases) {
		SCOPED_TRACE(request.name);
		expect_answer(http_request(server->url(request.path), request.post_body), request);
	}
}

// A program that exits with part of the body unread loses its reply under
// servers that write the whole body first; that is a race, so each case is
// sent many times.
TEST(served_programs, answer_posts_whatever_their_body)
{
	ASSERT_NE(server, nullptr);
	constexpr int repeats = 20;
	constexpr std::size_t mebibyte = 1 << 20;
	const http_case cases[] = {
	        {"1 MiB body to formcalc", "/cgi-bin/formcalc", padded("3+4\n", mebibyte, 'x'), "7.000000"},
	        {"200-byte body to querycalc", "/cgi-bin/querycalc?3+4", padded("1-1\n", 200, 'x'),
	         "7.000000"},
	        {"1 MiB body to querycalc", "/cgi-bin/querycalc?3+4", padded("1-1\n", mebibyte, 'x'),
	         "7.000000"},
	        {"200-byte body to greeter", "/cgi-bin/greeter", padded("", 200, 'x'), greeting_page},
	        {"1 MiB body to greeter", "/cgi-bin/greeter", padded("", mebibyte, 'x'), greeting_page},
	};
	for (const http_case &request : cases) {
		int wrong = 0;
		std::string last_wrong;
		for (int attempt = 0; attempt < repeats; ++attempt) {
			const http_response response =
			        http_request(server->url(request.path), request.post_body);
			if (response.status != 200 || response.body != request.body) {
				++wrong;
				last_wrong = "status " + std::to_string(response.status) + ", " +
				             std::to_string(response.body.size()) + " body bytes " +
				             response.transport_error;
			}
		}
		EXPECT_EQ(wrong, 0) << request.name << ": " << wrong << " of " << repeats
		                    << " answers wrong, the last: " << last_wrong;
	}
	if (HasFailure()) {
		ADD_FAILURE() << "server log:\n" << server->error_log();
	}
}

// A chunked upload announces no length. Apache hands it to the program with
// no CONTENT_LENGTH, and the program must read it to its end before it exits
// or mod_cgid loses the reply; lighttpd, nginx and h2o read the whole body
// first and pass its length on. HAProxy must name CONTENT_LENGTH to a FastCGI
// server, so it takes a chunked body only whole in its buffer (16 KiB) and
// refuses a longer one with 400 before any program sees it. Caddy streams
// it with CONTENT_LENGTH=-1, which formcalc answers with an empty body.
TEST(served_programs, answer_chunked_uploads)
{
	ASSERT_NE(server, nullptr);
	constexpr int repeats = 20;
	const std::size_t size = server_kind == "haproxy-fcgi" ? 8 << 10 : 1 << 20;
	std::string form_answer = "7.000000";
	if (server_kind.rfind("apache2", 0) == 0) {
		form_answer = "error1";
	} else if (server_kind == "caddy-fcgi") {
		form_answer = "";
	}
	const http_case cases[] = {
	        {"formcalc", "/cgi-bin/formcalc", padded("3+4\n", size, 'x'), form_answer},
	        {"querycalc", "/cgi-bin/querycalc?3+4", padded("1-1\n", size, 'x'), "7.000000"},
	        {"greeter", "/cgi-bin/greeter", padded("", size, 'x'), greeting_page},
	};
	for (const http_case &request : cases) {
		int wrong = 0;
		std::string last_wrong;
		for (int attempt = 0; attempt < repeats; ++attempt) {
			const http_response response = http_request(server->url(request.path),
			                                            request.post_body, body_framing::chunked);
			if (response.status != 200 || response.body != request.body) {
				++wrong;
				last_wrong = "status " + std::to_string(response.status) + ", body \"" +
				             response.body.substr(0, 40) + "\" " + response.transport_error;
			}
		}
		EXPECT_EQ(wrong, 0) << request.name << ": " << wrong << " of " << repeats
		                    << " answers wrong, the last: " << last_wrong;
	}
	if (HasFailure()) {
		ADD_FAILURE() << "server log:\n" << server->error_log();
	}
}

// A name that is no program is refused, whether the server or the
// responder finds that out: 404, except from fcgiwrap, which answers 403 for
// a program it cannot find.
TEST(served_programs, refuse_other_names)
{
	ASSERT_NE(server, nullptr);
	const long refusal = server_kind == "nginx-fcgiwrap" ? 403 : 404;
	for (const char *path : {"/cgi-bin/nosuch", "/cgi-bin/querycalc2", "/cgi-bin/greete"}) {
		const http_response response = http_request(server->url(path));
		EXPECT_EQ(response.transport_error, "") << path;
		EXPECT_EQ(response.status, refusal) << path;
	}
}

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	std::string kind;
	server_sources sources{CGI_PROGRAM_DIR, DOCUMENT_ROOT, DEPLOY_DIR, TEMPLATE_DIR, RESPONDER_PROGRAM};
	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		if (arg.rfind("--server=", 0) == 0) {
			kind = arg.substr(9);
			server_kind = kind;
		} else if (arg.rfind("--cgi-dir=", 0) == 0) {
			sources.cgi_dir = arg.substr(10);
		} else {
			std::fprintf(stderr, "usage: %s --server=KIND [--cgi-dir=DIR]\n", argv[0]);
			return 2;
		}
	}
	testing::AddGlobalTestEnvironment(new server_environment(kind, sources));
	return RUN_ALL_TESTS();
}
