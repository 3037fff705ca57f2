// greeter: answers every request with the same greeting page.
#include <cstdlib>

#include <unistd.h>

#include "greeting_page.h"
#include "confinement.h"
#include "standard_streams.h"

int main()
{
	confine_to_request(request_calls::standard_streams);
	response reply;
	answer_greeting(reply);
	send_response(reply);
	drain_request_body(STDIN_FILENO, std::getenv("CONTENT_LENGTH"), std::getenv("HTTP_TRANSFER_ENCODING"),
	                   0);
	return 0;
}
