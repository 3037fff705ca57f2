// querycalc: evaluates the sum or difference in the query string.
#include <cstdlib>

#include "confinement.h"
#include "query_answer.h"
#include "standard_streams.h"

int main()
{
	const char *query = std::getenv("QUERY_STRING");
	drain_promised_body(0);
	reserve_query_memory(query);
	confine_to_reply();
	response reply;
	answer_query(query, reply);
	write_response(reply);
	end_process();
}
