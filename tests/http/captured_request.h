#ifndef TESTS_HTTP_CAPTURED_REQUEST_H
#define TESTS_HTTP_CAPTURED_REQUEST_H

// What a real server gives a CGI program for a request, captured by the
// test-only recorder (environment_recorder.cpp) installed in its cgi-bin
// under a program's name, and kept as data: one file per server and
// request, CAPTURES/REQUEST.capture. The file holds the environment exactly
// as the program got it, each "NAME=value" entry followed by a NUL byte,
// then one more NUL; then "ended" or "open" and a NUL: whether standard
// input had ended or was still open and quiet half a second after its last
// byte, once whatever body the server promised had come (mini_httpd and
// merecat hand a request without a body the client's own connection); then
// the bytes standard input held, as they came.

#include <optional>
#include <string>
#include <vector>

#include "http_client.h"

struct captured_request {
	std::vector<std::string> environment;
	bool input_ended = false;
	std::string input;
};

// The capture in the file at `path`; std::runtime_error when there is
// none or it is not whole.
captured_request read_capture(const std::string &path);

// The value of `name` in a captured environment, or nothing when unset.
std::optional<std::string> environment_value(const captured_request &capture, const std::string &name);

// A request every server is asked, to the recorder under a program's name.
// Each carries the query "3+4", so that querycalc has something to add
// whatever the method; a body is "3+4" too.
struct server_request {
	// Its capture file is NAME.capture.
	const char *name;
	const char *path;
	std::optional<std::string> body;
	body_framing framing = body_framing::content_length;
};

inline constexpr const char *sent_query = "3+4";

// A GET with a query, a POST with a body (announced by its length, then
// chunked) and a POST with an empty body.
inline const server_request server_requests[] = {
        {"get_with_query", "/cgi-bin/querycalc?3+4", std::nullopt},
        {"post_with_body", "/cgi-bin/formcalc?3+4", "3+4"},
        {"chunked_post", "/cgi-bin/formcalc?3+4", "3+4", body_framing::chunked},
        {"empty_post", "/cgi-bin/formcalc?3+4", ""},
};

// What `program` must answer after its header for the captured request:
// the greeting for greeter; for querycalc the sum of the query, or "error"
// when there is none; for formcalc what the README's table says for the
// CONTENT_LENGTH the server set and the body it passed. Nothing when the
// capture is one these rules do not cover (the test then fails naming it).
std::optional<std::string> expected_answer_to(const std::string &program, const captured_request &capture);

#endif
