/*
 * Parses a recorded CGI request and works out the reply a program owes it. `read_capture` splits
 * the file's bytes into environment entries, an input state and the raw input, and throws if a
 * part is missing. `expected_answer_to` then picks the rules by program name, and these look
 * variables up through `environment_value`. An empty string is a real answer with no text, while
 * `std::nullopt` means that no rule covers the case.
 */
#include "captured_request.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "cgi_response.h"

namespace {

// How far formcalc's line reaches: its buffer holds 99 bytes.
constexpr std::size_t form_line_capacity = 99;

// Whether a CONTENT_LENGTH promises at least one byte, read the way the
// README says formcalc reads it (like atoi, saturated): leading blanks, a
// sign, then digits; anything else ends the number.
bool positive_length(const std::string &text, std::size_t &length)
{
	std::size_t at = 0;
	while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) {
		++at;
	}
	if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
		if (text[at] == '-') {
			// `length` is left untouched here, so callers may use it only after a true result.
			return false;
		}
		++at;
	}
	length = 0;
	// Clamping at each digit keeps the product within 99 * 10 + 9, so no digit string can
	// overflow: "250" goes 2, 25, 99.
	for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at) {
		// Only whether it reaches the line's capacity matters.
		length = std::min(length * 10 + static_cast<std::size_t>(text[at] - '0'), form_line_capacity);
	}
	return length > 0;
}

std::optional<std::string> form_answer(const captured_request &capture)
{
	const std::optional<std::string> content_length = environment_value(capture, "CONTENT_LENGTH");
	if (!content_length) {
		return "error1";
	}
	std::size_t length = 0;
	if (!positive_length(*content_length, length)) {
		return "";
	}
	// `substr` stops at the end of a shorter input; with a length of 2, "3+4" becomes "3+", which
	// no rule below covers.
	std::string line = capture.input.substr(0, length);
	if (const std::size_t end = line.find('\n'); end != std::string::npos) {
		line.resize(end);
	}
	if (line.empty()) {
		return "error2";
	}
	if (line == sent_query) {
		return "7.000000";
	}
	return std::nullopt;
}

std::optional<std::string> query_answer(const captured_request &capture)
{
	const std::optional<std::string> query = environment_value(capture, "QUERY_STRING");
	if (!query || query->empty()) {
		return "error";
	}
	if (*query == sent_query) {
		return "7.000000";
	}
	return std::nullopt;
}

} // namespace

captured_request read_capture(const std::string &path)
{
	std::ifstream file(path, std::ios::binary);
	if (!file) {
		throw std::runtime_error("no capture " + path);
	}
	const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
	captured_request capture;
	std::size_t at = 0;
	const auto next_entry = [&]() {
		const std::size_t end = content.find('\0', at);
		if (end == std::string::npos) {
			throw std::runtime_error("capture " + path + " is not whole");
		}
		std::string entry = content.substr(at, end - at);
		at = end + 1;
		return entry;
	};
	// The empty entry that ends the loop is consumed too, leaving `at` on the input state.
	for (std::string entry = next_entry(); !entry.empty(); entry = next_entry()) {
		capture.environment.push_back(entry);
	}
	const std::string input_state = next_entry();
	if (input_state != "ended" && input_state != "open") {
		throw std::runtime_error("capture " + path + " says nothing of its input");
	}
	capture.input_ended = input_state == "ended";
	// Taken by position, not through `next_entry`, so the input may be empty or hold NUL bytes.
	capture.input = content.substr(at);
	return capture;
}

std::optional<std::string> environment_value(const captured_request &capture, const std::string &name)
{
	// With the "=", a name can't match a longer one that it begins. The first match wins, and
	// "NAME=" yields an empty string, not `std::nullopt`.
	const std::string prefix = name + "=";
	const auto found = std::find_if(capture.environment.begin(), capture.environment.end(),
	                                [&](const std::string &entry) { return entry.starts_with(prefix); });
	if (found == capture.environment.end()) {
		return std::nullopt;
	}
	return found->substr(prefix.size());
}

std::optional<std::string> expected_answer_to(const std::string &program, const captured_request &capture)
{
	if (program == "greeter") {
		return greeting_page;
	}
	if (program == "querycalc") {
		return query_answer(capture);
	}
	if (program == "formcalc") {
		return form_answer(capture);
	}
	return std::nullopt;
}
