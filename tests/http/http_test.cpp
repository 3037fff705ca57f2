// The CGI programs (and the responder, from each deployment snippet that
// serves it) through a real web server over loopback HTTP: suite
// served_programs, run against --server=KIND (served_answers.h).
#include <string>

#include <gtest/gtest.h>

#include "cgi_response.h"
#include "served_answers.h"

namespace {

// The servers' deployment configs name the greeting page's character set
// for it; mini_httpd and merecat, which have none, pass on the programs'
// own label. The calculators' answers are ASCII and go out as the programs
// label them.
constexpr const char *calculator_content_type = "text/html";

bool has_deployment_config(const std::string &kind)
{
	return kind != "mini_httpd" && kind != "merecat";
}

// mini_httpd (1.30) loses the reply to a POST with a body, whatever program
// answers it (a shell script too), unless the reply happens to be out first:
// the process that passes the body on to the program shuts down the sending
// side of the client's connection once it has. Only its GETs and bodiless
// POSTs can be checked.
bool answers_posts_with_a_body(const std::string &kind)
{
	return kind != "mini_httpd";
}

TEST(served_programs, answer_each_request_exactly)
{
	const web_server *server = server_under_test();
	ASSERT_NE(server, nullptr);
	const std::string kind = server->kind();
	const char *greeting_content_type =
	        has_deployment_config(kind) ? "text/html; charset=gb2312" : calculator_content_type;
	// merecat sets no CONTENT_LENGTH for an empty body; the others set 0.
	const std::string empty_form_answer = kind == "merecat" ? "error1" : "";
	const expected_answer cases[] = {
	        {"query sum", "/cgi-bin/querycalc?3+4", std::nullopt, 200, "7.000000",
	         calculator_content_type},
	        {"query difference", "/cgi-bin/querycalc?10-2.5", std::nullopt, 200, "7.500000",
	         calculator_content_type},
	        {"percent-encoded plus", "/cgi-bin/querycalc?3%2B4", std::nullopt, 200, "error",
	         calculator_content_type},
	        {"empty query", "/cgi-bin/querycalc?", std::nullopt, 200, "error", calculator_content_type},
	        {"no query", "/cgi-bin/querycalc", std::nullopt, 200, "error", calculator_content_type},
	        {"form sum", "/cgi-bin/formcalc", "3+4", 200, "7.000000", calculator_content_type},
	        {"form with no operator", "/cgi-bin/formcalc", "3*4", 200, "error3", calculator_content_type},
	        {"form with empty body", "/cgi-bin/formcalc", "", 200, empty_form_answer,
	         calculator_content_type},
	        {"greeter", "/cgi-bin/greeter", std::nullopt, 200, greeting_page, greeting_content_type},
	        {"greeter with a query", "/cgi-bin/greeter?x=1", std::nullopt, 200, greeting_page,
	         greeting_content_type},
	};
	for (const expected_answer &request : cases) {
		if (request.post_body && !request.post_body->empty() && !answers_posts_with_a_body(kind)) {
			continue;
		}
		SCOPED_TRACE(request.name);
		expect_answer(http_request(server->url(request.path), request.post_body), request);
	}
}

// A program that exits with part of the body unread loses its reply under
// servers that write the whole body first; that is a race, so each case is
// sent many times.
TEST(served_programs, answer_posts_whatever_their_body)
{
	const web_server *server = server_under_test();
	ASSERT_NE(server, nullptr);
	if (!answers_posts_with_a_body(server->kind())) {
		GTEST_SKIP() << server->kind()
		             << " loses the reply to a POST with a body, whatever answers it";
	}
	constexpr int repeats = 20;
	constexpr std::size_t mebibyte = 1 << 20;
	const expected_answer cases[] = {
	        {"1 MiB body to formcalc", "/cgi-bin/formcalc", padded("3+4\n", mebibyte, 'x'), 200,
	         "7.000000"},
	        {"200-byte body to querycalc", "/cgi-bin/querycalc?3+4", padded("1-1\n", 200, 'x'), 200,
	         "7.000000"},
	        {"1 MiB body to querycalc", "/cgi-bin/querycalc?3+4", padded("1-1\n", mebibyte, 'x'), 200,
	         "7.000000"},
	        {"200-byte body to greeter", "/cgi-bin/greeter", padded("", 200, 'x'), 200, greeting_page},
	        {"1 MiB body to greeter", "/cgi-bin/greeter", padded("", mebibyte, 'x'), 200, greeting_page},
	};
	for (const expected_answer &request : cases) {
		expect_answered_every_time(*server, request, repeats);
	}
	if (HasFailure()) {
		ADD_FAILURE() << "server log:\n" << server->server_log();
	}
}

// A chunked upload announces no length. Apache hands it to the program with
// no CONTENT_LENGTH, and the program must read it to its end before it exits
// or mod_cgid loses the reply; lighttpd, nginx and h2o read the whole body
// first and pass its length on. HAProxy must name CONTENT_LENGTH to a FastCGI
// server, so it takes a chunked body only whole in its buffer (16 KiB) and
// refuses a longer one with 400 before any program sees it. Caddy streams
// it with CONTENT_LENGTH=-1, which formcalc answers with an empty body.
// mini_httpd and merecat set no CONTENT_LENGTH and no HTTP_TRANSFER_ENCODING:
// to the programs it is a request without a body.
TEST(served_programs, answer_chunked_uploads)
{
	const web_server *server = server_under_test();
	ASSERT_NE(server, nullptr);
	constexpr int repeats = 20;
	const std::string kind = server->kind();
	const std::size_t size = kind == "haproxy-fcgi" ? 8 << 10 : 1 << 20;
	std::string form_answer = "7.000000";
	if (kind.rfind("apache2", 0) == 0 || kind == "mini_httpd" || kind == "merecat") {
		form_answer = "error1";
	} else if (kind == "caddy-fcgi") {
		form_answer = "";
	}
	const expected_answer cases[] = {
	        {"formcalc", "/cgi-bin/formcalc", padded("3+4\n", size, 'x'), 200, form_answer},
	        {"querycalc", "/cgi-bin/querycalc?3+4", padded("1-1\n", size, 'x'), 200, "7.000000"},
	        {"greeter", "/cgi-bin/greeter", padded("", size, 'x'), 200, greeting_page},
	};
	for (const expected_answer &request : cases) {
		expect_answered_every_time(*server, request, repeats, body_framing::chunked);
	}
	if (HasFailure()) {
		ADD_FAILURE() << "server log:\n" << server->server_log();
	}
}

// A slow upload and the answer it must get.
struct slow_case {
	const char *name;
	const char *path;
	body_framing framing;
	std::string answer;
};

// Sends `request`'s body in `pieces`, `pause_ms` apart, and expects its
// answer, whole within the bound after the last piece; records that time.
void expect_slow_upload_answered(const web_server &server, const slow_case &request,
                                 const std::vector<std::string> &pieces, int pause_ms)
{
	SCOPED_TRACE(request.name);
	const slow_upload upload = http_post_in_pieces(server.url(request.path), pieces, pause_ms, request.framing);
	EXPECT_EQ(upload.response.transport_error, "");
	EXPECT_EQ(upload.response.status, 200);
	EXPECT_EQ(upload.response.body, request.answer);
	EXPECT_LT(upload.seconds_after_last_piece, whole_response_bound_seconds);
	testing::Test::RecordProperty(std::string(request.name) + "_seconds_after_last_piece",
	                              std::to_string(upload.seconds_after_last_piece));
}

// A slow client: the body in four pieces 0.4 s apart, longer than the
// quarter second of silence after which a program takes a chunked upload as
// ended. Servers that pass the body on as it comes and write all of it
// before they read the reply (Apache's mod_cgi and mod_cgid) must still
// pass the reply on, whether the program waited for the end of the body
// (it has a length) or stopped at a pause (a chunked one), and promptly
// after the last piece, not at the drain's 5 s deadline; the others (nginx
// before fcgiwrap, lighttpd) read the whole body before they start the
// program. Each answer's time after the last piece is recorded.
TEST(served_programs, answer_slow_uploads)
{
	const web_server *server = server_under_test();
	ASSERT_NE(server, nullptr);
	const std::string kind = server->kind();
	if (!answers_posts_with_a_body(kind)) {
		GTEST_SKIP() << kind << " loses the reply to a POST with a body, whatever answers it";
	}
	constexpr int pause_ms = 400;
	const std::vector<std::string> pieces = {"3+4\n", std::string(1000, 'x'), std::string(1000, 'y'),
	                                         std::string(1000, 'z')};
	std::string chunked_form_answer = "7.000000";
	if (kind.rfind("apache2", 0) == 0 || kind == "merecat") {
		chunked_form_answer = "error1";
	} else if (kind == "caddy-fcgi") {
		chunked_form_answer = "";
	}
	const slow_case cases[] = {
	        {"formcalc_length", "/cgi-bin/formcalc", body_framing::content_length, "7.000000"},
	        {"formcalc_chunked", "/cgi-bin/formcalc", body_framing::chunked, chunked_form_answer},
	        {"querycalc_length", "/cgi-bin/querycalc?3+4", body_framing::content_length, "7.000000"},
	        {"querycalc_chunked", "/cgi-bin/querycalc?3+4", body_framing::chunked, "7.000000"},
	};
	for (const slow_case &request : cases) {
		expect_slow_upload_answered(*server, request, pieces, pause_ms);
	}
	if (HasFailure()) {
		ADD_FAILURE() << "server log:\n" << server->server_log();
	}
}

// A name that is no program is refused, whether the server or the
// responder finds that out: 404, except from fcgiwrap, which answers 403 for
// a program it cannot find.
TEST(served_programs, refuse_other_names)
{
	const web_server *server = server_under_test();
	ASSERT_NE(server, nullptr);
	const long refusal = server->kind() == "nginx-fcgiwrap" ? 403 : 404;
	for (const char *path : {"/cgi-bin/nosuch", "/cgi-bin/querycalc2", "/cgi-bin/greete"}) {
		const http_response response = http_request(server->url(path));
		EXPECT_EQ(response.transport_error, "") << path;
		EXPECT_EQ(response.status, refusal) << path;
	}
}

} // namespace
