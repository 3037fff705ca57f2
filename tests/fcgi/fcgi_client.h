#ifndef TESTS_FCGI_FCGI_CLIENT_H
#define TESTS_FCGI_FCGI_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small FastCGI client for the tests: it writes records byte for byte as a
// web server would (or as a hostile peer might), and reads the records a
// responder sends back, from memory or from a connected socket.
namespace fcgi_client {

namespace type {
constexpr std::uint8_t begin_request = 1;
constexpr std::uint8_t abort_request = 2;
constexpr std::uint8_t end_request = 3;
constexpr std::uint8_t params = 4;
constexpr std::uint8_t stdin_stream = 5;
constexpr std::uint8_t stdout_stream = 6;
constexpr std::uint8_t stderr_stream = 7;
constexpr std::uint8_t data = 8;
constexpr std::uint8_t get_values = 9;
constexpr std::uint8_t get_values_result = 10;
constexpr std::uint8_t unknown_type = 11;
} // namespace type

namespace role {
constexpr std::uint16_t responder = 1;
constexpr std::uint16_t authorizer = 2;
constexpr std::uint16_t filter = 3;
} // namespace role

namespace status {
constexpr std::uint8_t request_complete = 0;
constexpr std::uint8_t cant_mpx_conn = 1;
constexpr std::uint8_t overloaded = 2;
constexpr std::uint8_t unknown_role = 3;
} // namespace status

// --- Writing records -------------------------------------------------------

// One record: header, content (at most 65535 bytes), `padding` zero bytes.
std::string record(std::uint8_t record_type, std::uint16_t id, std::string_view content,
                   std::uint8_t padding = 0, std::uint8_t version = 1);
std::string begin_request(std::uint16_t id, std::uint16_t record_role = role::responder,
                          bool keep_conn = false);
std::string abort_request(std::uint16_t id);
// A stream's content cut into records of at most `record_size` bytes, then
// the empty record that ends it.
std::string stream(std::uint8_t record_type, std::uint16_t id, std::string_view content,
                   std::size_t record_size = 65535);

// A name-value pair length: one byte when it fits and `long_form` is off,
// otherwise four with the high bit set.
std::string pair_length(std::size_t length, bool long_form = false);
std::string pair(std::string_view name, std::string_view value);
// Both lengths in the four-byte form, whatever their size.
std::string long_pair(std::string_view name, std::string_view value);

// What a responder sends.
std::string end_request(std::uint16_t id, std::uint8_t protocol_status, std::uint32_t app_status = 0);
// A whole answer: the response in one STDOUT record, the empty STDOUT
// record, END_REQUEST with REQUEST_COMPLETE.
std::string answer(std::uint16_t id, std::string_view response);

using params_list = std::vector<std::pair<std::string, std::string>>;

// "NAME=value" entries (a CGI environment) as PARAMS pairs.
params_list params_from_environment(const std::vector<std::string> &environment);

struct request {
	std::uint16_t id = 1;
	bool keep_conn = false;
	params_list params;
	std::string body;
	// PARAMS and STDIN content is cut into records of at most this size.
	std::size_t record_size = 65535;
};

// BEGIN_REQUEST, the PARAMS stream, the STDIN stream, as a server sends them.
std::string encode(const request &to_send);

// --- Reading records -------------------------------------------------------

struct record_read {
	std::uint8_t version = 0;
	std::uint8_t type = 0;
	std::uint16_t id = 0;
	std::string content;
	std::uint8_t padding = 0;
};

// The whole records at the start of `bytes`; `used` (when given) is set to
// the bytes they take, so a caller can keep the rest for later.
std::vector<record_read> decode(std::string_view bytes, std::size_t *used = nullptr);

// One request's answer, gathered from the records that carry it.
struct reply {
	std::string out;
	std::string err;
	bool ended = false;
	std::uint32_t app_status = 0;
	std::uint8_t protocol_status = 0xFF;
	// STDOUT ended with an empty record before END_REQUEST.
	bool out_closed = false;
	// Records for other ids, or of a type a request does not get.
	std::size_t stray_records = 0;
	// Set by exchange(): the peer closed before END_REQUEST, or the time ran out.
	bool closed_early = false;
	bool timed_out = false;
};

reply gather(const std::vector<record_read> &records, std::uint16_t id);

// Sends `bytes` over the connected socket `fd` while reading what comes
// back, until END_REQUEST for `id`, the peer's close, or `timeout_ms`. The
// descriptor stays open and blocking as it was.
reply exchange(int fd, std::string_view bytes, std::uint16_t id, int timeout_ms = 10000);

} // namespace fcgi_client

#endif
