/*
 * Maps a request to one of three programs by its exact name and has that program's answer function
 * fill the reply. The enumerator that route returns is what the other two methods decide on, so
 * neither looks at a path. Nothing here holds state.
 */
#include "routing.h"

#include <algorithm>
#include <iterator>

#include "form_answer.h"
#include "greeting_page.h"
#include "query_answer.h"

namespace {

metrics::program program_named(std::string_view name)
{
	constexpr metrics::program programs[] = {metrics::program::greeter, metrics::program::querycalc,
	                                         metrics::program::formcalc};
	// program_names is indexed by the enumerator's value, so its order must follow that of
	// metrics::program.
	const auto *named = std::ranges::find_if(programs, [name](metrics::program known) {
		return name == metrics::program_names[static_cast<std::size_t>(known)];
	});
	return named != std::end(programs) ? *named : metrics::program::unknown;
}

} // namespace

metrics::program program_routes::route(std::string_view script_name, std::string_view path_info) const
{
	// SCRIPT_NAME wins: with "greeter" there and "formcalc" in PATH_INFO, the answer is greeter's.
	const metrics::program named = program_named(script_name);
	return named != metrics::program::unknown ? named : program_named(path_info);
}

std::size_t program_routes::body_line_limit(metrics::program named, const char *content_length) const
{
	// formcalc alone reads a body; with no positive CONTENT_LENGTH, nothing.
	return named == metrics::program::formcalc ? form_line_limit(content_length) : 0;
}

void program_routes::answer(metrics::program named, const request_values &values, response &reply) const
{
	switch (named) {
	case metrics::program::greeter:
		answer_greeting(reply);
		break;
	case metrics::program::querycalc:
		answer_query(values.query_string, reply);
		break;
	case metrics::program::formcalc:
		answer_form(values.content_length, values.line, reply);
		break;
	case metrics::program::unknown:
		append_text(reply, not_found_response);
		break;
	}
}
