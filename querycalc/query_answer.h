#ifndef QUERYCALC_QUERY_ANSWER_H
#define QUERYCALC_QUERY_ANSWER_H

#include "response.h"

// The whole response to a query, header first. `query` is QUERY_STRING as
// the server set it, or null when it is unset.
void answer_query(const char *query, response &out);

// Reserves, before the program confines itself, the memory answer_query
// may need for a long number in `query` (null when unset); nothing for a
// short one.
void reserve_query_memory(const char *query);

#endif
