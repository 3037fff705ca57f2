#ifndef TESTS_HTTP_HTTP_CLIENT_H
#define TESTS_HTTP_HTTP_CLIENT_H

#include <optional>
#include <string>
#include <vector>

struct http_response {
	long status = 0;
	std::string content_type;
	std::string body;
	// libcurl's complaint when no HTTP response arrived at all.
	std::string transport_error;
	// From the start of the request to the end of the whole response.
	double seconds = 0;
};

// How a POST body travels.
enum class body_framing {
	content_length,
	// Transfer-Encoding: chunked, with no length announced up front.
	chunked,
};

// A POST body sent in `pieces`, with a pause of `pause_ms` before each piece
// but the first, as a slow client sends it: `seconds_after_last_piece` is
// how long the whole response took once the last piece had gone.
struct slow_upload {
	http_response response;
	double seconds_after_last_piece = 0;
};
slow_upload http_post_in_pieces(const std::string &url, const std::vector<std::string> &pieces, int pause_ms,
                                body_framing framing);

// GET `url`, or POST `post_body` to it as the raw request body.
http_response http_request(const std::string &url, const std::optional<std::string> &post_body = std::nullopt,
                           body_framing framing = body_framing::content_length);

#endif
