// The same requests through the CGI programs and through an in-process
// FastCGI connection: the same bytes out.
#include <gtest/gtest.h>

#include "connection_driver.h"
#include "differential_table.h"

namespace {

class same_as_cgi : public testing::TestWithParam<differential_case> {};

std::string row_name(const testing::TestParamInfo<differential_case> &info)
{
	return info.param.name;
}

TEST_P(same_as_cgi, through_a_connection)
{
	expect_same_as_cgi(GetParam(), through_connection);
}

INSTANTIATE_TEST_SUITE_P(fcgi, same_as_cgi, testing::ValuesIn(differential_cases()), row_name);

} // namespace
