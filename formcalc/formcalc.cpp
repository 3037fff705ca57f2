// formcalc: evaluates the sum or difference on the first line of a POST body.
#include <cstdlib>

#include <unistd.h>

#include "confinement.h"
#include "form_answer.h"
#include "standard_streams.h"

int main()
{
	const char *content_length = std::getenv("CONTENT_LENGTH");
	const char *transfer_encoding = std::getenv("HTTP_TRANSFER_ENCODING");
	const bool body = body_promised(content_length, transfer_encoding);
	// Only the presence of the variables is looked at before this.
	confine_to_request(body ? request_calls::standard_streams : request_calls::reply_only);
	body_line line(form_line_limit(content_length));
	const std::size_t taken = read_body_line(STDIN_FILENO, line);
	response reply;
	answer_form(content_length, line, reply);
	send_response(reply, body);
	drain_request_body(STDIN_FILENO, content_length, transfer_encoding, taken);
	end_request();
}
