#ifndef FCGI_RESPONDER_METRICS_HTTP_REQUEST_H
#define FCGI_RESPONDER_METRICS_HTTP_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// What the metrics endpoint makes of the bytes an HTTP client has sent so
// far, with no I/O, so the fuzzer and the tests can ask it directly.
enum class http_verdict : std::uint8_t {
	// The request line and headers have not ended yet, and there is room for more.
	incomplete,
	// "GET /metrics HTTP/1.x", a query after the path allowed.
	metrics,
	// Any other method or target, well formed.
	not_found,
	// A request line that is not METHOD SP TARGET SP HTTP/1.0 or HTTP/1.1,
	// or a head that does not end within `capacity` bytes.
	bad_request,
};

// Judges `received`, the first bytes of an exchange, at most `capacity` of them.
http_verdict judge_http_request(std::string_view received, std::size_t capacity);

#endif
