#include "query_answer.h"

#include "expression.h"
#include "html_header.h"

namespace {

// An unset query and an unreadable one get the same answer.
constexpr const char *query_error = "error";

} // namespace

void answer_query(const char *query, response &out)
{
	write_html_header(out);
	if (query == nullptr) {
		append_text(out, query_error);
		return;
	}
	// Used exactly as it arrives: no percent-decoding, so "3%2B4" reads '%'
	// as the operator.
	evaluate_expression(query, query_error, out);
}

void reserve_query_memory(const char *query)
{
	if (query != nullptr) {
		reserve_parse_memory(query);
	}
}
