// greeter: answers every request with the same greeting page.
#include "confinement.h"
#include "greeting_page.h"
#include "standard_streams.h"

int main()
{
	drain_promised_body(0);
	confine_to_reply();
	response reply;
	answer_greeting(reply);
	write_response(reply);
	end_process();
}
