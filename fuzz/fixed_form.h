#ifndef FUZZ_FIXED_FORM_H
#define FUZZ_FIXED_FORM_H

#include <cstddef>
#include <string_view>

// Whether `body` is one float in "%f" form, whole: an optional '-', then
// inf, nan, or digits, '.' and six digits.
inline bool is_fixed(std::string_view body)
{
	if (body.starts_with('-')) {
		body.remove_prefix(1);
	}
	if (body == "inf" || body == "nan") {
		return true;
	}
	const std::size_t point = body.find('.');
	if (point == 0 || point == std::string_view::npos || body.size() - point - 1 != 6) {
		return false;
	}
	for (std::size_t i = 0; i < body.size(); ++i) {
		if (i != point && (body[i] < '0' || body[i] > '9')) {
			return false;
		}
	}
	return true;
}

#endif
