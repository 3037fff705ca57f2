// A FastCGI connection fed whatever a peer might send, cut anywhere, with
// its output taken whole or in bits as a slow peer would read it. Checks
// that it never stalls, never queues more than its output buffer, and only
// ever sends well-formed records in an order a server can follow.
//
// An input that starts with 0x01, the version byte of every record, is a
// stream as a server sends it, fed in one piece: a stream captured from a
// server is a seed as it is (fuzz/corpus/fcgi_connection/NAME), and the
// responder's tests replay the same files over a socket. Any other first
// byte is a plan for cutting the rest:
//   low 4 bits k    0: the stream in one piece; otherwise pieces of 1 to
//                   2^(k-1) bytes
//   bit 4           take the output in pieces too
//   high 3 bits     seed for the piece sizes
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "connection.h"

namespace {

constexpr std::size_t params_budget = 300;

void require(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

// Piece sizes: a small xorshift generator seeded from the plan.
class pieces {
      public:
	explicit pieces(std::uint8_t plan)
	    : state_(0x9E3779B9U ^ (static_cast<std::uint32_t>(plan >> 5U) * 0x85EBCA6BU)),
	      max_((plan & 0x0FU) == 0 ? 0 : std::size_t{1} << ((plan & 0x0FU) - 1U))
	{}
	// The next piece of the input, out of `left` bytes.
	std::size_t next(std::size_t left)
	{
		if (max_ == 0) {
			return left;
		}
		const std::size_t piece = 1 + step() % max_;
		return piece < left ? piece : left;
	}
	// Any piece of the `left` bytes of output, at least one.
	std::size_t any(std::size_t left)
	{
		return left == 0 ? 0 : 1 + step() % left;
	}

      private:
	std::uint32_t step()
	{
		state_ ^= state_ << 13U;
		state_ ^= state_ >> 17U;
		state_ ^= state_ << 5U;
		return state_;
	}

	std::uint32_t state_;
	std::size_t max_;
};

// Reads the records a connection sends and checks each as it completes.
class output_check {
      public:
	void take(std::span<const std::uint8_t> bytes)
	{
		for (const std::uint8_t byte : bytes) {
			require(fill_ < sizeof record_);
			record_[fill_++] = byte;
			if (fill_ >= fcgi::header_size) {
				const fcgi::record_header header = fcgi::decode_header(record_);
				require(header.padding_length == 0 && record_[7] == 0);
				require(header.content_length <= sizeof record_ - fcgi::header_size);
				if (fill_ == fcgi::header_size + header.content_length) {
					check(header, record_ + fcgi::header_size);
					fill_ = 0;
				}
			}
		}
	}

	void finish() const
	{
		require(fill_ == 0);
	}

      private:
	void check(const fcgi::record_header &header, const std::uint8_t *content)
	{
		require(header.version == fcgi::version_1);
		const std::string_view text(reinterpret_cast<const char *>(content), header.content_length);
		switch (header.type) {
		case fcgi::record_type::stdout_stream:
			require(header.request_id != 0);
			if (!stdout_open_) {
				// One answer at a time, and each only once.
				require(!stdout_closed_);
				// Every answer starts with a header block the server reads.
				require(text.starts_with("content-type:text/html\n\n") ||
				        text.starts_with("Status: 4") ||
				        text == fcgi_connection::overloaded_response);
				require(text.size() <= response::capacity);
				stdout_open_ = true;
				stdout_id_ = header.request_id;
			} else {
				require(header.request_id == stdout_id_ && text.empty());
				stdout_open_ = false;
				stdout_closed_ = true;
			}
			break;
		case fcgi::record_type::end_request:
			require(header.request_id != 0 && text.size() == fcgi::end_request_body_size);
			require(content[0] == 0 && content[1] == 0 && content[2] == 0 && content[3] == 0);
			require(content[4] == fcgi::protocol_status::request_complete ||
			        content[4] == fcgi::protocol_status::cant_mpx_conn ||
			        content[4] == fcgi::protocol_status::unknown_role);
			// An answer begun is whole before its request ends.
			require(!stdout_open_ || header.request_id != stdout_id_);
			if (stdout_closed_ && header.request_id == stdout_id_ &&
			    content[4] == fcgi::protocol_status::request_complete) {
				stdout_closed_ = false;
				stdout_id_ = 0;
			}
			break;
		case fcgi::record_type::get_values_result:
			require(header.request_id == 0);
			check_get_values_result(content, header.content_length);
			break;
		case fcgi::record_type::unknown_type:
			require(header.request_id == 0 && text.size() == fcgi::unknown_type_body_size);
			break;
		default:
			require(false);
		}
	}

	static void check_get_values_result(const std::uint8_t *content, std::size_t size)
	{
		unsigned seen = 0;
		std::size_t at = 0;
		while (at < size) {
			require(size - at >= 2);
			const std::size_t name_length = content[at];
			const std::size_t value_length = content[at + 1];
			require(name_length < 128 && value_length < 128 &&
			        size - at - 2 >= name_length + value_length);
			const std::string_view name(reinterpret_cast<const char *>(content + at + 2),
			                            name_length);
			unsigned bit = 0;
			if (name == "FCGI_MAX_CONNS") {
				bit = 1;
			} else if (name == "FCGI_MAX_REQS") {
				bit = 2;
			} else if (name == "FCGI_MPXS_CONNS") {
				bit = 4;
				require(value_length == 1 && content[at + 2 + name_length] == '0');
			}
			require(bit != 0 && (seen & bit) == 0);
			seen |= bit;
			at += 2 + name_length + value_length;
		}
	}

	std::uint8_t record_[fcgi::header_size + fcgi_connection::output_capacity] = {};
	std::size_t fill_ = 0;
	bool stdout_open_ = false;
	bool stdout_closed_ = false;
	std::uint16_t stdout_id_ = 0;
};

void take_output(fcgi_connection &connection, output_check &check, pieces &cut, bool in_pieces)
{
	const std::span<const std::uint8_t> queued = connection.output();
	require(queued.size() <= fcgi_connection::output_capacity);
	const std::size_t count = in_pieces ? cut.any(queued.size()) : queued.size();
	check.take(queued.first(count));
	connection.sent(count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0) {
		return 0;
	}
	const std::uint8_t plan = data[0] == fcgi::version_1 ? 0 : data[0];
	const bool output_in_pieces = (plan & 0x10U) != 0;
	pieces cut(plan);
	if (data[0] != fcgi::version_1) {
		++data;
		--size;
	}

	// Small enough that a value of a few hundred bytes is refused, so the
	// refusal is fuzzed too; every value held is given back by the end.
	fcgi_connection::set_params_memory_budget(params_budget);
	fcgi_connection connection;
	output_check check;
	std::size_t at = 0;
	while (at < size && !connection.closing()) {
		const std::size_t piece = cut.next(size - at);
		const bool had_output = !connection.output().empty();
		const std::size_t used = connection.feed(data + at, piece);
		require(used <= piece);
		// Input is left over only when the output is nearly full.
		require(used == piece || connection.closing() ||
		        connection.output().size() >
		                fcgi_connection::output_capacity - fcgi_connection::max_step_output);
		require(used > 0 || had_output || !connection.output().empty() || connection.closing());
		at += used;
		take_output(connection, check, cut, output_in_pieces);
	}
	require(connection.fault() == nullptr || connection.closing());
	if (connection.closing()) {
		require(connection.feed(data, size) == 0);
	}
	connection.end_of_input();
	require(connection.closing() && !connection.busy());
	require(fcgi_connection::params_memory_held() == 0);
	while (!connection.output().empty()) {
		take_output(connection, check, cut, output_in_pieces);
	}
	check.finish();
	return 0;
}
