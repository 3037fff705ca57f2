// greeter: answers every request with the same greeting page.
#include <cstdlib>

#include <unistd.h>

#include "confinement.h"
#include "greeting_page.h"
#include "standard_streams.h"

// Confines the process first, then builds and sends the page, drains the request body and ends the
// request.
int main()
{
	const char *content_length = std::getenv("CONTENT_LENGTH");
	const char *transfer_encoding = std::getenv("HTTP_TRANSFER_ENCODING");
	const bool body = body_promised(content_length, transfer_encoding);
	// The body decides which calls stay allowed, so both variables are read beforehand.
	confine_to_request(body ? request_calls::standard_streams : request_calls::reply_only);
	response reply;
	answer_greeting(reply);
	send_response(reply, body);
	drain_request_body(STDIN_FILENO, content_length, transfer_encoding, 0);
	end_request();
}
