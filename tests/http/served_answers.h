#ifndef TESTS_HTTP_SERVED_ANSWERS_H
#define TESTS_HTTP_SERVED_ANSWERS_H

// What the http test program's tests share: the one server they run
// against, started by main (served_answers.cpp) from --server=KIND before
// the first test and stopped after the last, and the checks of what it
// answers.

#include <optional>
#include <string>

#include "http_client.h"
#include "web_server.h"

// The server under test; nullptr when it failed to start (the environment's
// failure says why).
web_server *server_under_test();

// A request and the answer it must get.
struct expected_answer {
	std::string name;
	std::string path;
	std::optional<std::string> post_body;
	long status = 0;
	std::string body;
	// Checked only when given.
	std::optional<std::string> content_type = std::nullopt;
};

// How long any whole response may take: far more than loopback needs, and
// far less than the 5 s a program would take that waits for the end of an
// input the server never ends, or keeps its output open while it drains.
constexpr double whole_response_bound_seconds = 2.0;

// An answer arrived, whole within the bound, and is exactly `expected`.
void expect_answer(const http_response &response, const expected_answer &expected);

// Sends `request` `times` times and expects the right status and body, whole
// within the bound, every time: a race between a program's exit and the server's writing of the
// body shows only now and then.
void expect_answered_every_time(const web_server &server, const expected_answer &request, int times,
                                body_framing framing = body_framing::content_length);

#endif
