// The metrics endpoint's reading of what an HTTP client sends, over any
// bytes and over requests built from the input. Checks:
// - it waits exactly while no blank line has come and there is room;
// - once the head is complete, more bytes behind it change nothing;
// - a head cut anywhere before its blank line is only ever incomplete;
// - a request built as METHOD SP TARGET SP VERSION, with headers, is a bad
//   request exactly when its version is not HTTP/1.0 or 1.1, and is the
//   metrics exactly for GET of /metrics or /metrics?QUERY.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "metrics/http_request.h"

namespace {

constexpr std::size_t capacity = 4096;

void require(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

// Whether the head has ended: a blank line after the request line (empty
// lines before it do not count).
bool has_blank_line(std::string_view bytes)
{
	while (!bytes.empty() && (bytes.front() == '\r' || bytes.front() == '\n')) {
		bytes.remove_prefix(1);
	}
	return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

// A token with no space, CR or LF in it.
std::string token(FuzzedDataProvider &input, std::size_t most)
{
	std::string text = input.ConsumeRandomLengthString(most);
	std::replace_if(
	        text.begin(), text.end(), [](char c) { return c == ' ' || c == '\r' || c == '\n'; }, '_');
	return text;
}

void check_raw(std::string_view bytes)
{
	if (bytes.size() > capacity) {
		bytes = bytes.substr(0, capacity);
	}
	const http_verdict said = judge_http_request(bytes, capacity);
	require((said == http_verdict::incomplete) == (!has_blank_line(bytes) && bytes.size() < capacity));
	if (said == http_verdict::incomplete || !has_blank_line(bytes)) {
		return;
	}
	// The shortest prefix that is complete decides, whatever follows it.
	std::size_t end = 1;
	while (!has_blank_line(bytes.substr(0, end))) {
		++end;
	}
	require(judge_http_request(bytes.substr(0, end), capacity) == said);
	require(judge_http_request(bytes.substr(0, end - 1), capacity) == http_verdict::incomplete);
}

void check_built(FuzzedDataProvider &input)
{
	static constexpr const char *versions[] = {"HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/1.10", "http/1.1", ""};
	static constexpr const char *targets[] = {"/metrics", "/metrics?", "/metrics?x=1", "/metricsx",
	                                          "/metrics/", "/", "*"};
	const bool crlf = input.ConsumeBool();
	const std::string line_end = crlf ? "\r\n" : "\n";
	std::string request;
	for (auto blank = input.ConsumeIntegralInRange<std::size_t>(0, 2); blank > 0; --blank) {
		request += line_end;
	}
	const std::string method = input.ConsumeBool() ? "GET" : token(input, 8);
	const std::string target =
	        input.ConsumeBool() ? targets[input.ConsumeIntegralInRange<std::size_t>(0, 6)] : token(input, 64);
	const std::string version = input.ConsumeBool() ? versions[input.ConsumeIntegralInRange<std::size_t>(0, 5)]
	                                                : token(input, 10);
	request += method + " " + target + " " + version + line_end;
	for (auto headers = input.ConsumeIntegralInRange<std::size_t>(0, 4); headers > 0; --headers) {
		const std::string header = token(input, 40);
		if (!header.empty()) {
			request += header + line_end;
		}
	}
	request += line_end;
	if (request.size() > capacity) {
		return;
	}
	const bool well_formed = !method.empty() && !target.empty() && (version == "HTTP/1.0" || version == "HTTP/1.1");
	const bool metrics = method == "GET" && (target == "/metrics" || target.starts_with("/metrics?"));
	const http_verdict expected = !well_formed ? http_verdict::bad_request
	                              : metrics    ? http_verdict::metrics
	                                           : http_verdict::not_found;
	require(judge_http_request(request, capacity) == expected);
	// Sent in any two pieces, it is incomplete until the last byte.
	const auto cut = input.ConsumeIntegralInRange<std::size_t>(0, request.size() - 1);
	require(judge_http_request(std::string_view(request).substr(0, cut), capacity) == http_verdict::incomplete);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	check_raw({reinterpret_cast<const char *>(data), size});
	FuzzedDataProvider input(data, size);
	check_built(input);
	return 0;
}
