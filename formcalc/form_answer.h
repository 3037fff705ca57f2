#ifndef FORMCALC_FORM_ANSWER_H
#define FORMCALC_FORM_ANSWER_H

#include <cstddef>

#include "request_body.h"
#include "response.h"

// How many bytes of the body's first line the answer reads: at most
// CONTENT_LENGTH of them, 0 when the length is unset or not positive and
// nothing is read at all. `content_length` is null when unset.
std::size_t form_line_limit(const char *content_length);

// The whole response to a posted body, header first, from CONTENT_LENGTH
// and the body's first line, read up to form_line_limit bytes.
void answer_form(const char *content_length, const body_line &line, response &out);

#endif
