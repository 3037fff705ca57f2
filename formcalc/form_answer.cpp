#include "form_answer.h"

#include "expression.h"
#include "html_header.h"

namespace {

constexpr const char *length_unset_error = "error1";
constexpr const char *body_unreadable_error = "error2";
constexpr const char *expression_error = "error3";

} // namespace

std::size_t form_line_limit(const char *content_length)
{
	if (content_length == nullptr) {
		return 0;
	}
	const int length = parse_content_length(content_length);
	// A longer first line is cut to what the line holds.
	return length > 0 ? static_cast<std::size_t>(length) : 0;
}

void answer_form(const char *content_length, const body_line &line, response &out)
{
	write_html_header(out);
	if (content_length == nullptr) {
		append_text(out, length_unset_error);
		return;
	}
	// A length of 0, a negative one or one that is not a number: the
	// header alone.
	if (form_line_limit(content_length) == 0) {
		return;
	}
	if (!line.readable()) {
		append_text(out, body_unreadable_error);
		return;
	}
	evaluate_expression(line.text(), expression_error, out);
}
