#include "form_answer.h"

#include <cstddef>

#include "expression.h"
#include "html_header.h"
#include "request_body.h"

namespace {

constexpr const char *length_unset_error = "error1";
constexpr const char *body_unreadable_error = "error2";
constexpr const char *expression_error = "error3";

// Holds the first line of the body, at most body_buffer_size - 1 bytes of
// it, and the terminating NUL.
constexpr std::size_t body_buffer_size = 100;

} // namespace

long answer_form(const char *content_length, std::FILE *in, std::FILE *out)
{
	write_html_header(out);
	if (content_length == nullptr) {
		std::fputs(length_unset_error, out);
		return 0;
	}
	const int length = parse_content_length(content_length);
	if (length <= 0) {
		return 0;
	}
	// At most `length` bytes of the first line, and never past the buffer:
	// a longer line is cut to its first body_buffer_size - 1 bytes.
	const std::size_t read_size = static_cast<std::size_t>(length) < body_buffer_size
	                                      ? static_cast<std::size_t>(length) + 1
	                                      : body_buffer_size;
	char body[body_buffer_size] = {};
	const long taken = read_body_line(body, read_size, in);
	if (taken < 0) {
		std::fputs(body_unreadable_error, out);
		return 0;
	}
	evaluate_expression(body, expression_error, out);
	return taken;
}
