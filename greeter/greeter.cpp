// greeter: answers every request with the same greeting page.
#include <cstdlib>

#include <unistd.h>

#include "confinement.h"
#include "greeting_page.h"
#include "standard_streams.h"

int main()
{
	drain_request_body(STDIN_FILENO, std::getenv("CONTENT_LENGTH"), std::getenv("HTTP_TRANSFER_ENCODING"), 0);
	confine_to_reply();
	response reply;
	answer_greeting(reply);
	write_response(reply);
	end_process();
}
