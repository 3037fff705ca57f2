#ifndef FUZZ_FCGI_MODEL_H
#define FUZZ_FCGI_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a FastCGI connection must send back for a byte stream it was fed,
// worked out from the whole stream at once, the way a reader of the
// protocol and of connection.h would: nothing here follows how the
// connection reads its input piece by piece.
namespace fcgi_model {

// How the process is set up for the run.
struct setting {
	// FCGI_MAX_CONNS and FCGI_MAX_REQS as GET_VALUES_RESULT reports them.
	std::size_t advertised_connections = 1024;
	// The budget for parameter values in flight, all connections together.
	std::size_t params_budget = SIZE_MAX;
	// Whether the budget is so large that no request of this run can pass
	// it (each holds at most a megabyte, and there are few connections).
	bool budget_ample = true;
};

// One stretch of the output: exactly `bytes`, or, for an answer the budget
// may refuse, `refused` instead.
struct piece {
	std::string bytes;
	std::string refused;
	bool may_be_refused = false;
};

struct expectation {
	std::vector<piece> output;
	// The connection is closing: it ended a request without keep-conn, or
	// the peer broke the protocol, or (with `ended`) the input ended.
	bool closed = false;
	// Closed because a request ended with its STDIN, without keep-conn:
	// the one close that owes the peer no lingering.
	bool clean = false;
	// How many bytes of the stream the connection takes before it closes
	// (all of them when it does not).
	std::size_t taken = 0;
};

// The expectation for `stream`; `ended`: the peer closed its side after it.
expectation expect(const std::string &stream, bool ended, const setting &how);

// Whether `output` is what `wanted` allows, piece after piece.
bool matches(const std::string &output, const expectation &wanted);

// A record as a responder writes it: header, content, no padding.
std::string record(std::uint8_t type, std::uint16_t request_id, const std::string &content);

} // namespace fcgi_model

#endif
