/*
 * Each parameter is one request, run and checked against its body.
 */
#include "cgi_response.h"

namespace {

TEST_P(program_request, answers_with_exact_bytes)
{
	expect_cgi_response(run_request(GetParam()), GetParam().body);
}

} // namespace
