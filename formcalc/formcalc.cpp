// formcalc: evaluates the sum or difference on the first line of a POST body.
#include <cstdlib>

#include <unistd.h>

#include "form_answer.h"
#include "confinement.h"
#include "standard_streams.h"

int main()
{
	confine_to_request(request_calls::standard_streams);
	const char *content_length = std::getenv("CONTENT_LENGTH");
	body_line line(form_line_limit(content_length));
	const std::size_t taken = read_body_line(STDIN_FILENO, line);
	response reply;
	answer_form(content_length, line, reply);
	send_response(reply);
	drain_request_body(STDIN_FILENO, content_length, std::getenv("HTTP_TRANSFER_ENCODING"), taken);
	return 0;
}
