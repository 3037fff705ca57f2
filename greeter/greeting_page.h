#ifndef GREETER_GREETING_PAGE_H
#define GREETER_GREETING_PAGE_H

#include "response.h"

// The whole response of the greeter, header first: the same page for every
// request, whatever it asks.
void answer_greeting(response &out);

#endif
