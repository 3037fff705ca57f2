#include "metrics/http_request.h"

namespace {

constexpr std::string_view metrics_path = "/metrics";

// The request line decides: "GET /metrics HTTP/1.x" (a query after the path
// is allowed, for scrapers configured with parameters) is the metrics; any
// other method or target is not found; a line that is not METHOD SP TARGET
// SP HTTP/1.0 or HTTP/1.1 is a bad request.
http_verdict judge(std::string_view head)
{
	std::string_view line = head.substr(0, head.find('\n'));
	if (!line.empty() && line.back() == '\r') {
		line.remove_suffix(1);
	}
	const std::size_t first_space = line.find(' ');
	const std::size_t last_space = line.rfind(' ');
	if (first_space == 0 || first_space == std::string_view::npos || last_space == first_space) {
		return http_verdict::bad_request;
	}
	const std::string_view method = line.substr(0, first_space);
	const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
	const std::string_view version = line.substr(last_space + 1);
	if ((version != "HTTP/1.0" && version != "HTTP/1.1") || target.empty() ||
	    target.find(' ') != std::string_view::npos) {
		return http_verdict::bad_request;
	}
	const bool metrics_target =
	        target.starts_with(metrics_path) &&
	        (target.size() == metrics_path.size() || target[metrics_path.size()] == '?');
	return method == "GET" && metrics_target ? http_verdict::metrics : http_verdict::not_found;
}

// Where the request line and headers end, if they have.
bool head_complete(std::string_view received)
{
	return received.find("\r\n\r\n") != std::string_view::npos ||
	       received.find("\n\n") != std::string_view::npos;
}

} // namespace

http_verdict judge_http_request(std::string_view received, std::size_t capacity)
{
	// Empty lines before the request line are not the end of its head,
	// however the bytes arrive.
	std::string_view head = received;
	while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) {
		head.remove_prefix(1);
	}
	if (head_complete(head)) {
		return judge(head);
	}
	return received.size() >= capacity ? http_verdict::bad_request : http_verdict::incomplete;
}
