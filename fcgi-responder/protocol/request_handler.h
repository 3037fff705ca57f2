#ifndef FCGI_RESPONDER_PROTOCOL_REQUEST_HANDLER_H
#define FCGI_RESPONDER_PROTOCOL_REQUEST_HANDLER_H

#include <cstddef>
#include <string_view>

#include "metrics/counters.h"
#include "protocol/params_budget.h"
#include "request_body.h"
#include "response.h"

// What a request hands the program it names, once its body has ended.
struct request_values {
	// Null when the parameter was not sent.
	const char *query_string;
	const char *content_length;
	// The body's first line, as far as body_line_limit asked for.
	const body_line &line;
};

// Who answers the requests the protocol state reads: the routes to the
// programs. The protocol layer knows records, not programs, so it asks.
class request_handler {
      public:
	// The program a request names by the last segments of SCRIPT_NAME and
	// PATH_INFO (each empty when longer than any program's name), or
	// metrics::program::unknown.
	[[nodiscard]] virtual metrics::program route(std::string_view script_name,
	                                             std::string_view path_info) const = 0;
	// How many bytes of the body's first line the program reads (0: none),
	// decided before the body arrives.
	[[nodiscard]] virtual std::size_t body_line_limit(metrics::program named,
	                                                  const char *content_length) const = 0;
	// The answer of the program named (of none: unknown) to the request.
	virtual void answer(metrics::program named, const request_values &values, response &reply) const = 0;

      protected:
	request_handler() = default;
	~request_handler() = default;
	request_handler(const request_handler &) = default;
	request_handler &operator=(const request_handler &) = default;
};

// What every connection of one event loop shares: who answers, the budget
// for their parameter values, and the connection count GET_VALUES reports
// as FCGI_MAX_CONNS and FCGI_MAX_REQS (one request per connection).
struct protocol_context {
	const request_handler &handler;
	params_budget &budget;
	std::size_t max_connections;
};

#endif
