// FastCGI connections fed whatever peers might send, cut anywhere, with
// their output read whole or in bits, as the event loop drives them. Checks
// each connection's output against what the protocol says it must send for
// what it was fed (fcgi_model.h): for each request that completes exactly
// one answer, the one the request handling gives for the same values (the
// bytes the CGI programs write), then END_REQUEST with the right status;
// GET_VALUES_RESULT with the numbers set; UNKNOWN_TYPE naming the type;
// closing exactly when keep-conn was off or the peer broke the protocol,
// and cleanly (see ended_cleanly) exactly when a request's STDIN ended it.
// Also that output never passes its buffer, that records are well formed,
// that what the connections hold together never passes the budget for
// parameter values, and that it is back to 0 once the connections are gone.
//
// An input that starts with 0x01, the version byte of every record, is one
// connection's stream as a server sends it, fed in one piece: a stream
// captured from a server is a seed as it is (fuzz/corpus/protocol_state/
// NAME), and the responder's tests replay the same files over a socket.
// Otherwise the rest of the input is read with FuzzedDataProvider: numbers
// from its end (how many connections, the budget, what GET_VALUES reports,
// now and then a run of 65,535-byte PARAMS records to put in the first
// stream, and up to 64 steps: which connection, then feed it, read its
// output, stop or start reading, end its input or destroy it, each with a
// size), and the streams from its front. Once the steps run out, every connection still there is
// fed the rest of its stream, read and ended.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fcgi_model.h"
#include "protocol/protocol_state.h"
#include "routing.h"

namespace {

// The budget the connections of the run in progress share.
const params_budget *run_budget = nullptr;

void require(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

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
				        text == protocol_state::overloaded_response);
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
			break;
		case fcgi::record_type::unknown_type:
			require(header.request_id == 0 && text.size() == fcgi::unknown_type_body_size);
			break;
		default:
			require(false);
		}
	}

	std::uint8_t record_[fcgi::header_size + protocol_state::output_capacity] = {};
	std::size_t fill_ = 0;
	bool stdout_open_ = false;
	bool stdout_closed_ = false;
	std::uint16_t stdout_id_ = 0;
};

// One connection and its peer.
struct peer {
	// Made once the run's context is set; null once destroyed.
	std::unique_ptr<protocol_state> connection;
	// Everything the peer sends, and how much of it the connection took.
	std::string stream;
	std::size_t taken = 0;
	// What the peer has read.
	std::string output;
	output_check check;
	bool stalled = false;
	// The input ended (end_of_input) after `taken` bytes.
	bool input_ended = false;
};

void read_output(peer &one, std::size_t most)
{
	const std::span<const std::uint8_t> queued = one.connection->output();
	require(queued.size() <= protocol_state::output_capacity);
	const std::size_t count = most < queued.size() ? most : queued.size();
	one.check.take(queued.first(count));
	one.output.append(reinterpret_cast<const char *>(queued.data()), count);
	one.connection->sent(count);
}

// Offers the connection up to `piece` bytes of what its peer has still to send.
void feed(peer &one, std::size_t piece, const fcgi_model::setting &how)
{
	protocol_state &connection = *one.connection;
	const std::size_t left = one.stream.size() - one.taken;
	piece = piece < left ? piece : left;
	const bool had_output = !connection.output().empty();
	const std::size_t used =
	        connection.feed(reinterpret_cast<const std::uint8_t *>(one.stream.data()) + one.taken, piece);
	require(used <= piece);
	// Input is left over only when the output is nearly full.
	require(used == piece || connection.closing() ||
	        connection.output().size() > protocol_state::output_capacity - protocol_state::max_step_output);
	require(used > 0 || piece == 0 || had_output || !connection.output().empty() || connection.closing());
	if (connection.closing()) {
		require(connection.feed(reinterpret_cast<const std::uint8_t *>(one.stream.data()), one.stream.size()) ==
		        0);
	}
	one.taken += used;
	// The budget holds for all the connections together: a value that fits
	// it alone is refused while the others hold too much of it.
	require(run_budget->held() <= how.params_budget);
}

// What the connection has done so far is what the model says for what it took.
void check_so_far(const peer &one, const fcgi_model::setting &how)
{
	const fcgi_model::expectation wanted = fcgi_model::expect(one.stream.substr(0, one.taken), false, how);
	require(one.connection->closing() == wanted.closed);
	require(one.connection->ended_cleanly() == wanted.clean);
	require(!wanted.closed || one.taken == wanted.taken);
	require(one.connection->fault() == nullptr || one.connection->closing());
	const std::span<const std::uint8_t> queued = one.connection->output();
	require(fcgi_model::matches(one.output + std::string(reinterpret_cast<const char *>(queued.data()), queued.size()),
	                            wanted));
}

void end_input(peer &one, const fcgi_model::setting &how)
{
	check_so_far(one, how);
	one.connection->end_of_input();
	one.input_ended = true;
	require(one.connection->closing() && !one.connection->busy());
}

// Takes everything still queued and checks the whole output.
void finish(peer &one, const fcgi_model::setting &how)
{
	while (!one.connection->output().empty()) {
		read_output(one, SIZE_MAX);
	}
	one.check.finish();
	const fcgi_model::expectation wanted =
	        fcgi_model::expect(one.stream.substr(0, one.taken), one.input_ended, how);
	require(fcgi_model::matches(one.output, wanted));
}

void destroy(peer &one, const fcgi_model::setting &how)
{
	if (one.connection == nullptr) {
		return;
	}
	if (!one.input_ended) {
		check_so_far(one, how);
	}
	finish(one, how);
	const std::size_t held = run_budget->held();
	one.connection.reset();
	require(run_budget->held() <= held);
}

// Feeds the rest of the stream, reading as a prompt peer, then ends the input.
void run_to_end(peer &one, const fcgi_model::setting &how)
{
	if (one.connection == nullptr || one.input_ended) {
		return;
	}
	while (!one.connection->closing() && one.taken < one.stream.size()) {
		const std::size_t before = one.taken;
		feed(one, one.stream.size() - one.taken, how);
		const bool had_output = !one.connection->output().empty();
		read_output(one, SIZE_MAX);
		require(one.taken > before || had_output || one.connection->closing());
	}
	end_input(one, how);
}

// PARAMS records for `id` of 65,535 bytes each: the bulk of a value whose
// length the stream declares before them.
std::string filler(std::uint16_t id, std::size_t count)
{
	std::string bytes;
	const std::string one = fcgi_model::record(fcgi::record_type::params, id,
	                                           std::string(fcgi::max_content_length, 'x'));
	for (std::size_t i = 0; i < count; ++i) {
		bytes += one;
	}
	return bytes;
}

void run(std::vector<peer> &peers, const std::vector<std::uint32_t> &steps, const fcgi_model::setting &how)
{
	for (const std::uint32_t step : steps) {
		peer &one = peers[(step & 3U) % peers.size()];
		const std::size_t size = 1 + ((step >> 9U) % (std::uint32_t{1} << ((step >> 5U) & 15U)));
		if (one.connection == nullptr) {
			continue;
		}
		switch ((step >> 2U) & 7U) {
		case 0:
		case 1:
		case 2:
		case 3:
			if (!one.input_ended) {
				feed(one, size, how);
			}
			if (!one.stalled) {
				read_output(one, (step >> 31U) == 0 ? SIZE_MAX : 1 + ((step >> 20U) & 63U));
			}
			break;
		case 4:
			read_output(one, size);
			break;
		case 5:
			one.stalled = !one.stalled;
			break;
		case 6:
			if (!one.input_ended) {
				end_input(one, how);
			}
			break;
		default:
			destroy(one, how);
			// With no connection left, nothing may be held.
			require(std::any_of(peers.begin(), peers.end(),
			                    [](const peer &other) { return other.connection != nullptr; }) ||
			        run_budget->held() == 0);
			break;
		}
	}
	for (peer &one : peers) {
		run_to_end(one, how);
	}
	for (peer &one : peers) {
		destroy(one, how);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0) {
		return 0;
	}
	fcgi_model::setting how;
	std::vector<std::uint32_t> steps;
	std::vector<peer> peers;
	if (data[0] == fcgi::version_1) {
		how.params_budget = std::size_t{64} << 20;
		peers.resize(1);
		peers[0].stream.assign(reinterpret_cast<const char *>(data), size);
	} else {
		FuzzedDataProvider input(data + 1, size - 1);
		peers.resize(input.ConsumeIntegralInRange<std::size_t>(1, 3));
		switch (input.ConsumeIntegralInRange(0, 2)) {
		case 0:
			how.params_budget = SIZE_MAX;
			break;
		case 1:
			how.params_budget = std::size_t{64} << 20;
			break;
		default:
			how.params_budget = input.ConsumeIntegralInRange<std::size_t>(0, 4096);
			how.budget_ample = false;
			break;
		}
		how.advertised_connections = input.ConsumeIntegralInRange<std::size_t>(1, std::size_t{1} << 20);
		// Rarely (one input in 256): a run of them costs up to a megabyte
		// and more to read.
		const bool filled = input.ConsumeIntegral<std::uint8_t>() == 0xFF;
		const std::size_t filler_records = filled ? input.ConsumeIntegralInRange<std::size_t>(1, 20) : 0;
		const auto filler_id = input.ConsumeIntegral<std::uint16_t>();
		const auto filler_at = input.ConsumeIntegral<std::uint16_t>();
		for (auto count = input.ConsumeIntegralInRange<std::size_t>(0, 64); count > 0; --count) {
			steps.push_back(input.ConsumeIntegral<std::uint32_t>());
		}
		std::vector<std::size_t> lengths;
		for (std::size_t i = 1; i < peers.size(); ++i) {
			lengths.push_back(input.ConsumeIntegralInRange<std::size_t>(0, input.remaining_bytes()));
		}
		for (std::size_t i = 1; i < peers.size(); ++i) {
			peers[i].stream = input.ConsumeBytesAsString(lengths[i - 1]);
		}
		peers[0].stream = input.ConsumeRemainingBytesAsString();
		if (filler_records > 0) {
			const std::size_t at = filler_at < peers[0].stream.size() ? filler_at : peers[0].stream.size();
			peers[0].stream.insert(at, filler(filler_id, filler_records));
		}
	}
	// Shared by every connection of the run, as a worker's are.
	// cppcheck-suppress unassignedVariable
	const program_routes routes;
	params_budget budget(how.params_budget);
	const protocol_context context{routes, budget, how.advertised_connections};
	run_budget = &budget;
	for (peer &one : peers) {
		one.connection = std::make_unique<protocol_state>(context);
	}
	run(peers, steps, how);
	require(run_budget->held() == 0);
	run_budget = nullptr;
	return 0;
}
