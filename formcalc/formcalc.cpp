// formcalc: evaluates the sum or difference on the first line of a POST body.
#include <cstdlib>

#include <unistd.h>

#include "confinement.h"
#include "form_answer.h"
#include "standard_streams.h"

int main()
{
	const char *content_length = std::getenv("CONTENT_LENGTH");
	body_line line(form_line_limit(content_length));
	const std::size_t taken = read_body_line(STDIN_FILENO, line);
	drain_promised_body(taken);
	confine_to_reply();
	response reply;
	answer_form(content_length, line, reply);
	write_response(reply);
	end_process();
}
