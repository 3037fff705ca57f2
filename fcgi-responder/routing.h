#ifndef FCGI_RESPONDER_ROUTING_H
#define FCGI_RESPONDER_ROUTING_H

#include "protocol/request_handler.h"

// The routes to the three programs: a request names one by the last
// segment of SCRIPT_NAME, as CGI-style servers pass it whatever PATH_INFO
// follows, or failing that of PATH_INFO, where Caddy and h2o pass the whole
// path with SCRIPT_NAME empty. Each answers with the same request handling
// as its CGI program.
class program_routes final : public request_handler {
      public:
	// What a request that names no program gets.
	static constexpr const char *not_found_response =
	        "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno such program\n";

	[[nodiscard]] metrics::program route(std::string_view script_name,
	                                     std::string_view path_info) const override;
	[[nodiscard]] std::size_t body_line_limit(metrics::program named,
	                                          const char *content_length) const override;
	void answer(metrics::program named, const request_values &values, response &reply) const override;
};

#endif
