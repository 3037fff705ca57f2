#ifndef TESTS_FCGI_DIFFERENTIAL_TABLE_H
#define TESTS_FCGI_DIFFERENTIAL_TABLE_H

#include <ostream>
#include <string>
#include <vector>

#include "fcgi_client.h"

// One request sent both ways: as a CGI environment and body to the program
// itself, and as PARAMS and STDIN to the FastCGI responder. The responder's
// STDOUT must be the program's standard output byte for byte.
struct differential_case {
	std::string name;
	// The CGI program to compare with; empty for requests only the
	// responder answers, which must then give `expected`.
	std::string program;
	// "NAME=value" entries: the program's whole environment, and the
	// responder's PARAMS in the same order.
	std::vector<std::string> environment;
	std::string body;
	std::string expected = {};
	// How big the server cuts its PARAMS and STDIN records.
	std::size_t record_size = 65535;
	// Adds the row's megabyte values when a test runs it, not in every
	// process that lists the table.
	void (*grow)(differential_case &row) = nullptr;
};

const std::vector<differential_case> &differential_cases();

// Names the row in test output instead of dumping its bytes.
inline void PrintTo(const differential_case &row, std::ostream *os)
{
	*os << row.name;
}

// How one request reaches a responder and its answer comes back: through
// an in-process connection (through_connection), or over a socket to a
// running responder process.
using responder_transport = fcgi_client::reply (*)(const fcgi_client::request &);

// Sends the row through `transport` and, unless the row is for the
// responder alone, through its CGI program, and compares the two.
void expect_same_as_cgi(const differential_case &row, responder_transport transport);

#endif
