// formcalc: evaluates the sum or difference on the first line of a POST body.
#include <cstdio>
#include <cstdlib>

#include "form_answer.h"
#include "request_body.h"
#include "standard_streams.h"

int main()
{
	buffer_standard_streams();
	const char *content_length = std::getenv("CONTENT_LENGTH");
	const long taken = answer_form(content_length, stdin, stdout);
	discard_request_body(content_length, taken, stdin);
	return 0;
}
