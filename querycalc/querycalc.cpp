// querycalc: evaluates the sum or difference in the query string.
#include <cstdlib>

#include <unistd.h>

#include "confinement.h"
#include "query_answer.h"
#include "standard_streams.h"

int main()
{
	confine_to_request(request_calls::standard_streams_and_heap);
	response reply;
	answer_query(std::getenv("QUERY_STRING"), reply);
	send_response(reply);
	drain_request_body(STDIN_FILENO, std::getenv("CONTENT_LENGTH"), std::getenv("HTTP_TRANSFER_ENCODING"),
	                   0);
	return 0;
}
