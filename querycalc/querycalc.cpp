// querycalc: evaluates the sum or difference in the query string.
#include <cstdio>
#include <cstdlib>

#include "query_answer.h"
#include "request_body.h"

int main()
{
	answer_query(std::getenv("QUERY_STRING"), stdout);
	discard_request_body(std::getenv("CONTENT_LENGTH"), 0, stdin);
	return 0;
}
