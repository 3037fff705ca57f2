// querycalc: evaluates the sum or difference in the query string.
#include <cstdio>
#include <cstdlib>

#include "query_answer.h"
#include "request_body.h"
#include "standard_streams.h"

int main()
{
	buffer_standard_streams();
	answer_query(std::getenv("QUERY_STRING"), stdout);
	discard_request_body(std::getenv("CONTENT_LENGTH"), 0, stdin);
	return 0;
}
