#ifndef QUERYCALC_QUERY_ANSWER_H
#define QUERYCALC_QUERY_ANSWER_H

#include <cstdio>

// The whole response to a query, header first. `query` is QUERY_STRING as
// the server set it, or null when it is unset.
void answer_query(const char *query, std::FILE *out);

#endif
