// In the sanitizer build a program ends through the C library's exit, so
// LeakSanitizer's check at the exit runs on every program the suite starts:
// a twin of querycalc that loses a block before its reply is reported, and
// its run fails, where the programs themselves exit 0 with nothing on
// standard error throughout the suite.
#include <string>

#include "cgi_response.h"
#include "run_program.h"

namespace {

constexpr int leak_check_timeout_ms = 30000;

TEST(leak_check, reports_a_block_lost_before_the_reply)
{
	const program_result result =
	        run_program(CGI_LEAK_PROBE, {"QUERY_STRING=3+4"}, {}, leak_check_timeout_ms);
	EXPECT_FALSE(result.timed_out);
	EXPECT_EQ(result.out, html_header + "7.000000");
	EXPECT_NE(result.exit_status, 0);
	EXPECT_NE(result.err.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos)
	        << result.err;
}

} // namespace
