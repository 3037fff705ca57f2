#ifndef FORMCALC_FORM_ANSWER_H
#define FORMCALC_FORM_ANSWER_H

#include <cstdio>

// The whole response to a posted body, header first. `content_length` is
// CONTENT_LENGTH as the server set it, or null when it is unset; the body
// is read from `in`. Returns how many body bytes it took from `in`.
long answer_form(const char *content_length, std::FILE *in, std::FILE *out);

#endif
