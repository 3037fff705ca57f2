// Requests whose standard input stays open, as a server that streams the
// body does, or one that hands over the client's own connection: the
// program takes exactly the body the server promises (the CONTENT_LENGTH
// bytes, or a chunked upload to its end), nothing when none is promised,
// and then replies, whole and in one write, and exits; a client that stalls
// mid-body gets its reply at the drain's deadline, never later, and a
// chunked upload whose input falls silent, as under a host that never ends
// it, gets its reply once the silence has lasted a moment.
#include <cerrno>
#include <memory>

#include <sys/syscall.h>

#include "cgi_response.h"
#include "live_program.h"

namespace {

// Well under the drain's own deadline, so a program that waits for input
// that is not coming shows up as a failure, not as a slow pass.
constexpr int prompt_ms = 1000;
// Beyond the drain's deadline, for the case that runs into it.
constexpr int drain_deadline_bound_ms = 9000;
// Half the drain's 5 s deadline: a chunked upload that falls silent ends
// after a quarter of a second of silence, not at the deadline.
constexpr int silence_bound_ms = 2500;

enum class after_reply {
	// Waits for the rest of the body, replying only once the test closes
	// its input.
	waits_for_the_rest,
	// Has taken the whole body, replies and exits at once, leaving what
	// follows it.
	exits_leaving_the_rest,
	// Was promised no body, replies and exits at once, reading none of its
	// input.
	exits_reading_nothing,
	// Gives up on a client that never sends the rest, and replies then.
	exits_at_the_drain_deadline,
	// Takes a chunked upload as ended once its input falls silent, though
	// the input stays open, having read all of it, and replies then.
	exits_once_the_body_falls_silent,
};

struct live_case {
	std::string name;
	std::string program;
	std::vector<std::string> environment;
	std::string body_sent;
	std::string answer;
	after_reply then;
	live_input input = live_input::pipe;
};

void PrintTo(const live_case &request, std::ostream *os)
{
	*os << request.name;
}

// What follows the announced body on standard input; no program may read it.
const std::string beyond_the_body = "EXTRA";

class live_request : public testing::TestWithParam<live_case> {};

// Starts the program with `body_sent` waiting on its input, and what
// follows the body too when the program is to exit without waiting for more.
std::unique_ptr<live_program> start(const std::string &program, const std::vector<std::string> &environment,
                                    const std::string &body_sent, after_reply then, live_input input,
                                    live_output output = live_output::counted_writes)
{
	auto started =
	        std::make_unique<live_program>(program_path(program), environment, input, body_sent, output);
	if (then == after_reply::exits_leaving_the_rest || then == after_reply::exits_reading_nothing) {
		started->send(beyond_the_body);
	}
	return started;
}

// A program waiting for the rest of its body has replied nothing yet, seen
// once it waits in the drain's poll; the test then ends the body.
void end_the_body_it_waits_for(live_program &program, after_reply then)
{
	if (then != after_reply::waits_for_the_rest) {
		return;
	}
	EXPECT_TRUE(program.wait_until_blocked_in(poll_call, 5 * prompt_ms));
	EXPECT_EQ(program.read_reply(0).bytes, "");
	EXPECT_TRUE(program.running());
	program.close_input();
}

// How long the reply may take: at once, or at the drain's deadline.
int reply_bound_ms(after_reply then)
{
	switch (then) {
	case after_reply::exits_at_the_drain_deadline:
		return drain_deadline_bound_ms;
	case after_reply::exits_once_the_body_falls_silent:
		return silence_bound_ms;
	default:
		return prompt_ms;
	}
}

// Checks what the program left of its input once it has replied, and waits
// for its exit.
live_exit finish(live_program &program, after_reply then, const std::string &body_sent)
{
	switch (then) {
	case after_reply::waits_for_the_rest:
	case after_reply::exits_at_the_drain_deadline:
		break;
	case after_reply::exits_leaving_the_rest: {
		live_exit exit = program.wait(prompt_ms);
		EXPECT_EQ(program.unread_input(), beyond_the_body);
		return exit;
	}
	case after_reply::exits_reading_nothing: {
		live_exit exit = program.wait(prompt_ms);
		EXPECT_EQ(program.unread_input(), body_sent + beyond_the_body);
		return exit;
	}
	case after_reply::exits_once_the_body_falls_silent: {
		live_exit exit = program.wait(prompt_ms);
		EXPECT_EQ(program.unread_input(), "");
		return exit;
	}
	}
	return program.wait(prompt_ms);
}

TEST_P(live_request, takes_only_the_body_then_replies)
{
	const live_case &request = GetParam();
	const auto program =
	        start(request.program, request.environment, request.body_sent, request.then, request.input);

	end_the_body_it_waits_for(*program, request.then);
	const live_reply reply = program->read_reply(reply_bound_ms(request.then));
	EXPECT_TRUE(reply.ended);
	EXPECT_EQ(reply.bytes, html_header + request.answer);
	EXPECT_EQ(reply.writes, 1);

	const live_exit exit = finish(*program, request.then, request.body_sent);
	EXPECT_TRUE(exit.exited);
	EXPECT_EQ(exit.exit_status, 0);
	EXPECT_EQ(exit.err, "");
}

// A first line of exactly 99 bytes whose 99th byte changes the answer, then
// a byte that would change it again if a 100th byte were read.
const std::string line_of_99_bytes = "1+" + std::string(96, '0') + "1";

// clang-format off
const live_case live_cases[] = {
	{"formcalc_stalled_after_its_line", "formcalc", {"CONTENT_LENGTH=10"}, "3+4\n", "7.000000",
	 after_reply::waits_for_the_rest},
	{"formcalc_line_cut_by_eagain", "formcalc", {"CONTENT_LENGTH=10"}, "3+4", "7.000000",
	 after_reply::waits_for_the_rest, live_input::nonblocking_pipe},
	{"formcalc_largest_length_stalled", "formcalc", {"CONTENT_LENGTH=2147483647"}, "3+4\n", "7.000000",
	 after_reply::waits_for_the_rest},
	{"formcalc_chunked_upload_drains_to_end", "formcalc", {"HTTP_TRANSFER_ENCODING=chunked"}, "3+4\n",
	 "error1", after_reply::waits_for_the_rest},
	{"querycalc_stalled_body", "querycalc", {"QUERY_STRING=3+4", "CONTENT_LENGTH=100"}, "xx", "7.000000",
	 after_reply::waits_for_the_rest},
	{"querycalc_chunked_upload_drains_to_end", "querycalc",
	 {"QUERY_STRING=3+4", "HTTP_TRANSFER_ENCODING=chunked"}, "xx", "7.000000", after_reply::waits_for_the_rest},
	{"greeter_chunked_upload_drains_to_end", "greeter", {"HTTP_TRANSFER_ENCODING=chunked"}, "xx",
	 greeting_page, after_reply::waits_for_the_rest},
	{"greeter_stalled_body", "greeter", {"CONTENT_LENGTH=100"}, "", greeting_page, after_reply::waits_for_the_rest},
	{"formcalc_exact_body", "formcalc", {"CONTENT_LENGTH=4"}, "3+4\n", "7.000000",
	 after_reply::exits_leaving_the_rest},
	{"formcalc_two_lines", "formcalc", {"CONTENT_LENGTH=8"}, "3+4\n5-1\n", "7.000000",
	 after_reply::exits_leaving_the_rest},
	{"formcalc_line_then_more_body", "formcalc", {"CONTENT_LENGTH=150"}, padded("3+4\n", 150, 'x'), "7.000000",
	 after_reply::exits_leaving_the_rest},
	{"formcalc_line_cut_at_99_bytes", "formcalc", {"CONTENT_LENGTH=120"}, padded(line_of_99_bytes + "5", 120, '\n'),
	 "2.000000", after_reply::exits_leaving_the_rest},
	{"formcalc_line_cut_by_length", "formcalc", {"CONTENT_LENGTH=2"}, "3+", "3.000000",
	 after_reply::exits_leaving_the_rest},
	{"querycalc_exact_body", "querycalc", {"QUERY_STRING=3+4", "CONTENT_LENGTH=6"}, "abcdef", "7.000000",
	 after_reply::exits_leaving_the_rest},
	{"greeter_exact_body", "greeter", {"CONTENT_LENGTH=6"}, "abcdef", greeting_page,
	 after_reply::exits_leaving_the_rest},
	{"formcalc_no_body_promised", "formcalc", {"REQUEST_METHOD=POST"}, "3+4\n", "error1",
	 after_reply::exits_reading_nothing},
	{"querycalc_no_body_promised", "querycalc", {"QUERY_STRING=3+4", "REQUEST_METHOD=POST"}, "xx",
	 "7.000000", after_reply::exits_reading_nothing},
	{"greeter_no_body_promised", "greeter", {"REQUEST_METHOD=POST"}, "xx", greeting_page,
	 after_reply::exits_reading_nothing},
	{"formcalc_client_never_finishes", "formcalc", {"CONTENT_LENGTH=1000"}, "3+4\n", "7.000000",
	 after_reply::exits_at_the_drain_deadline},
	{"formcalc_chunked_upload_never_ended", "formcalc", {"HTTP_TRANSFER_ENCODING=chunked"}, "3+4\n",
	 "error1", after_reply::exits_once_the_body_falls_silent},
	{"querycalc_chunked_upload_never_ended", "querycalc",
	 {"QUERY_STRING=3+4", "HTTP_TRANSFER_ENCODING=chunked"}, padded("1-1\n", 1000, 'x'), "7.000000",
	 after_reply::exits_once_the_body_falls_silent},
	{"greeter_chunked_upload_never_ended", "greeter", {"HTTP_TRANSFER_ENCODING=chunked"}, "", greeting_page,
	 after_reply::exits_once_the_body_falls_silent},
	{"formcalc_chunked_upload_never_ended_on_a_socket", "formcalc", {"HTTP_TRANSFER_ENCODING=chunked"},
	 padded("3+4\n", 100000, 'x'), "error1", after_reply::exits_once_the_body_falls_silent,
	 live_input::unix_socket},
};
// clang-format on

std::string live_case_name(const testing::TestParamInfo<live_case> &info)
{
	return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(every_program, live_request, testing::ValuesIn(live_cases), live_case_name);

// Some servers hand a request without a body the client's own connection as
// standard input, which stays open while the client waits for the reply,
// and read standard output and standard error through one pipe, sending the
// reply only once that pipe ends: it must end as soon as the answer is out,
// whatever the program then does with its input.
class client_connection_as_input : public testing::TestWithParam<live_case> {};

TEST_P(client_connection_as_input, output_ends_with_the_answer)
{
	const live_case &request = GetParam();
	const auto program = start(request.program, request.environment, request.body_sent, request.then,
	                           live_input::tcp, live_output::one_pipe_with_error);

	end_the_body_it_waits_for(*program, request.then);
	const live_reply reply = program->read_reply(reply_bound_ms(request.then));
	EXPECT_TRUE(reply.ended);
	EXPECT_EQ(reply.bytes, html_header + request.answer);

	const live_exit exit = finish(*program, request.then, request.body_sent);
	EXPECT_TRUE(exit.exited);
	EXPECT_EQ(exit.exit_status, 0);
}

// clang-format off
const live_case client_connection_cases[] = {
	{"greeter_get", "greeter", {"REQUEST_METHOD=GET"}, "", greeting_page, after_reply::exits_reading_nothing},
	{"querycalc_get", "querycalc", {"REQUEST_METHOD=GET", "QUERY_STRING=3+4"}, "", "7.000000",
	 after_reply::exits_reading_nothing},
	{"querycalc_get_empty_query", "querycalc", {"REQUEST_METHOD=GET", "QUERY_STRING="}, "", "error",
	 after_reply::exits_reading_nothing},
	{"querycalc_get_no_query", "querycalc", {"REQUEST_METHOD=GET"}, "", "error",
	 after_reply::exits_reading_nothing},
	{"formcalc_get", "formcalc", {"REQUEST_METHOD=GET"}, "", "error1", after_reply::exits_reading_nothing},
	{"formcalc_post_whole_body", "formcalc", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=4"}, "3+4\n", "7.000000",
	 after_reply::exits_leaving_the_rest},
	{"formcalc_post_stalled_body", "formcalc", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=10"}, "3+4\n",
	 "7.000000", after_reply::waits_for_the_rest},
	{"querycalc_chunked_upload_stalled", "querycalc",
	 {"REQUEST_METHOD=POST", "QUERY_STRING=3+4", "HTTP_TRANSFER_ENCODING=chunked"}, "xx", "7.000000",
	 after_reply::waits_for_the_rest},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(every_program, client_connection_as_input,
                         testing::ValuesIn(client_connection_cases), live_case_name);

// A read that fails after part of the line has arrived makes the line
// unreadable, as it makes fgets return null; only EAGAIN is forgiven.
TEST(live_request_failure, read_error_after_part_of_the_line_answers_error2)
{
	live_program program(program_path("formcalc"), {"CONTENT_LENGTH=10"}, live_input::tcp);
	program.send("3+4");
	program.reset_input();
	const live_reply reply = program.read_reply(prompt_ms);
	EXPECT_EQ(reply.bytes, html_header + "error2");
	const live_exit exit = program.wait(prompt_ms);
	EXPECT_TRUE(exit.exited);
	EXPECT_EQ(exit.exit_status, 0);
	EXPECT_EQ(exit.err, "");
}

// When the drain gives up before the end of a socket's input (the body fell
// silent, or its deadline passed), whatever the server sends afterwards must
// fail to send rather than wait unread: a Unix socket closed with bytes
// unread is reset, and Apache's mod_cgid, which hands the program one and
// writes the whole body before it reads the reply, then loses the reply.
// The program's reply waits on a full pipe, so the server's next write comes
// after the drain has ended and before the exit; the socket stays open (the
// test holds a second reference), so only the program's shutdown of its
// reading can refuse that write.
class drain_given_up_on_a_socket : public testing::TestWithParam<live_case> {};

TEST_P(drain_given_up_on_a_socket, refuses_the_servers_later_writes)
{
	const live_case &request = GetParam();
	live_program program(program_path(request.program), request.environment, live_input::unix_socket,
	                     request.body_sent, live_output::full_pipe);
	EXPECT_TRUE(program.wait_until_blocked_in(SYS_write, reply_bound_ms(request.then)));
	EXPECT_EQ(program.try_send("more of the body"), EPIPE);
	EXPECT_EQ(program.unread_input(), "");
	EXPECT_EQ(program.read_reply(prompt_ms).bytes, html_header + request.answer);
	const live_exit exit = program.wait(prompt_ms);
	EXPECT_TRUE(exit.exited);
	EXPECT_EQ(exit.exit_status, 0);
	EXPECT_EQ(exit.err, "");
}

// clang-format off
const live_case given_up_cases[] = {
	{"chunked_upload_fell_silent", "formcalc", {"HTTP_TRANSFER_ENCODING=chunked"}, padded("3+4\n", 50000, 'x'),
	 "error1", after_reply::exits_once_the_body_falls_silent},
	{"stalled_body_at_the_deadline", "querycalc", {"QUERY_STRING=3+4", "CONTENT_LENGTH=100000"},
	 padded("3+4\n", 50000, 'x'), "7.000000", after_reply::exits_at_the_drain_deadline},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(every_way, drain_given_up_on_a_socket, testing::ValuesIn(given_up_cases),
                         live_case_name);

// A client that keeps the upload trickling in cannot hold the reply back for
// good either: the drain's deadline counts from its start, not from the
// last byte.
TEST(live_request_failure, trickling_body_is_dropped_at_the_drain_deadline)
{
	constexpr int trickle_interval_ms = 250;
	live_program program(program_path("querycalc"), {"QUERY_STRING=3+4", "CONTENT_LENGTH=1000"},
	                     live_input::pipe);
	live_exit exit;
	for (int waited = 0; !exit.exited && waited < drain_deadline_bound_ms;
	     waited += trickle_interval_ms) {
		program.send("x");
		exit = program.wait(trickle_interval_ms);
	}
	EXPECT_EQ(program.read_reply(prompt_ms).bytes, html_header + "7.000000");
	EXPECT_TRUE(exit.exited);
	EXPECT_EQ(exit.exit_status, 0);
	EXPECT_EQ(exit.err, "");
}

// A server that has closed its end before the reply is written costs the
// reply, not the exit status: the program is not killed by SIGPIPE.
TEST(live_request_failure, server_gone_before_the_reply_still_exits_0)
{
	live_program program(program_path("formcalc"), {"CONTENT_LENGTH=4"}, live_input::pipe);
	program.close_output();
	program.send("3+4\n");
	const live_exit exit = program.wait(prompt_ms);
	EXPECT_TRUE(exit.exited);
	EXPECT_EQ(exit.exit_status, 0);
	EXPECT_EQ(exit.err, "");
}

} // namespace
