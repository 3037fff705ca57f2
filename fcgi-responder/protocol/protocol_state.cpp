/*
 * Turns the bytes of one FastCGI connection into queued reply records. feed() runs feed_step(),
 * which gathers a header, hands content on in pieces to the use start_record() chose, and lets
 * end_record() act once the content is complete. PARAMS bytes pass through a pair reader into a
 * sink that writes to the connection's own state; end_params() then picks the program, and the end
 * of STDIN queues the answer and END_REQUEST. Held values count against a budget shared between
 * connections, so ending or failing a request releases them. Once closing_ is set no more input is
 * read, but queued output can still be sent.
 */
#include "protocol/protocol_state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr std::string_view max_conns_name = "FCGI_MAX_CONNS";
constexpr std::string_view max_reqs_name = "FCGI_MAX_REQS";
constexpr std::string_view mpxs_conns_name = "FCGI_MPXS_CONNS";
// One bit for each name: a name asked for twice sets the same bit, so the answer carries it once
// and its size stays bounded.
constexpr std::uint8_t asks_max_conns = 1;
constexpr std::uint8_t asks_max_reqs = 2;
constexpr std::uint8_t asks_mpxs_conns = 4;

// Appends one name-value pair with one-byte lengths; every name and value
// a responder reports is shorter than 128 bytes.
std::uint8_t *put_pair(std::uint8_t *out, std::string_view name, std::string_view value)
{
	*out++ = static_cast<std::uint8_t>(name.size());
	*out++ = static_cast<std::uint8_t>(value.size());
	out = std::copy(name.begin(), name.end(), out);
	return std::copy(value.begin(), value.end(), out);
}

// What the log says for each kind of protocol fault, in metrics::fault's order.
constexpr std::array fault_messages{
        "record with a FastCGI version other than 1",
        "BEGIN_REQUEST whose body is not 8 bytes",
        "BEGIN_REQUEST for the request already in flight",
        "record for a request never begun",
        "record of a type a responder is never sent",
        "PARAMS after the end of PARAMS",
        "STDIN before the end of PARAMS",
        "PARAMS ended inside a name-value pair",
        "GET_VALUES name-value pair runs past its record",
        "connection ended inside a record",
        "output full",
};
// Only the count is checked here. fail() indexes the array by the enum's value, so a reordered
// fault needs its message moved with it.
static_assert(fault_messages.size() == metrics::fault_count, "one message per fault");

} // namespace

// Reads a request's PARAMS: the three values the programs need, nothing else.
struct params_sink {
	// The sink lives for one read() call, while a pair may span several records; whatever must
	// last between pieces is therefore kept in the connection.
	protocol_state &connection;

	// Charges a pair by its declared lengths before any of its value arrives. With QUERY_STRING
	// (12 bytes) first, a declared value of 1048565 bytes makes 1048577, one over the limit, and
	// is refused without being stored.
	[[nodiscard]] bool name(std::string_view name, std::size_t name_length,
	                        std::size_t value_length) const
	{
		protocol_state &c = connection;
		// Both lengths are below 2^31, so the sum cannot wrap.
		c.params_size_ += name_length + value_length;
		if (c.params_size_ > protocol_state::max_params_size && !c.params_too_large_) {
			c.params_too_large_ = true;
			c.release_values();
		}
		// Cleared first, so that a name nobody needs, or a refused value, cannot inherit the
		// target of an earlier pair.
		c.target_ = protocol_state::value_target::none;
		if (c.params_too_large_ || c.overloaded_) {
			return false;
		}
		if (name == "SCRIPT_NAME") {
			c.target_ = protocol_state::value_target::script_name;
			// A repeated name starts over, so the last SCRIPT_NAME counts rather than a mix of
			// both.
			c.script_segment_.reset();
			return true;
		}
		if (name == "PATH_INFO") {
			c.target_ = protocol_state::value_target::path_info;
			c.path_info_segment_.reset();
			return true;
		}
		if (name == "QUERY_STRING") {
			// Set even when hold() refuses: the flag records that the name was sent, and
			// overloaded_ keeps the missing value from being used.
			c.has_query_ = true;
			if (c.hold(c.query_, c.query_held_, value_length)) {
				c.target_ = protocol_state::value_target::query_string;
			}
		} else if (name == "CONTENT_LENGTH") {
			c.has_content_length_ = true;
			if (c.hold(c.content_length_, c.content_length_held_, value_length)) {
				c.target_ = protocol_state::value_target::content_length;
			}
		}
		return c.target_ != protocol_state::value_target::none;
	}

	// May run several times for one value. The reader passes on no more than the declared length
	// in all, so the appends stay within what hold() reserved.
	void value(const std::uint8_t *bytes, std::size_t size) const
	{
		protocol_state &c = connection;
		const char *text = reinterpret_cast<const char *>(bytes);
		switch (c.target_) {
		case protocol_state::value_target::script_name:
			c.script_segment_.take(text, size);
			break;
		case protocol_state::value_target::path_info:
			c.path_info_segment_.take(text, size);
			break;
		case protocol_state::value_target::query_string:
			c.query_.append(text, size);
			break;
		case protocol_state::value_target::content_length:
			c.content_length_.append(text, size);
			break;
		case protocol_state::value_target::none:
			break;
		}
	}

	void value_end() const
	{
		connection.target_ = protocol_state::value_target::none;
	}
};

// Reads a GET_VALUES record: which of the names a responder knows it asks for.
struct get_values_sink {
	protocol_state &connection;

	[[nodiscard]] bool name(std::string_view name, std::size_t /*name_length*/,
	                        std::size_t /*value_length*/) const
	{
		if (name == max_conns_name) {
			connection.asked_ |= asks_max_conns;
		} else if (name == max_reqs_name) {
			connection.asked_ |= asks_max_reqs;
		} else if (name == mpxs_conns_name) {
			connection.asked_ |= asks_mpxs_conns;
		}
		// The names alone matter in a query, so the reader skips any value bytes by count.
		return false;
	}
	void value(const std::uint8_t * /*bytes*/, std::size_t /*size*/) const
	{}
	void value_end() const
	{}
};

void protocol_state::last_segment::reset()
{
	size = 0;
	too_long = false;
}

// Each slash drops what was gathered, so only the text after the last one survives, wherever the
// pieces are cut: "/app/form" then "calc" leaves "formcalc". A path ending in a slash leaves an
// empty name. Sixteen bytes fit; a seventeenth sets too_long until the next slash clears it.
void protocol_state::last_segment::take(const char *text, std::size_t count)
{
	for (std::size_t i = 0; i < count; ++i) {
		if (text[i] == '/') {
			reset();
		} else if (size < segment_capacity) {
			bytes[size++] = text[i];
		} else {
			too_long = true;
		}
	}
}

std::string_view protocol_state::last_segment::name() const
{
	return too_long ? std::string_view() : std::string_view(bytes, size);
}

protocol_state::~protocol_state()
{
	release_values();
}

// Gives `value` room for `length` bytes, in place of what it held, if the
// budget allows what that costs; otherwise the request is refused and holds
// nothing.
bool protocol_state::hold(held_value &value, std::size_t &held, std::size_t length)
{
	// The old value goes first, so a repeated name replaces its charge instead of adding to it,
	// and the new cost is compared with a budget that no longer includes the old one.
	give_back(value, held);
	const std::size_t cost = held_value::cost(length);
	// A mapping the system cannot give, or will not take back, is refused
	// like one past the budget.
	params_budget &budget = context_->budget;
	// A charge still standing after give_back() means the old mapping remains, and overwriting
	// `held` would lose count of it. The budget is asked before reserve(), so a value that is too
	// costly never gets memory.
	if (held != 0 || !budget.fits(cost) || !value.reserve(length)) {
		overloaded_ = true;
		budget.count_refusal();
		release_values();
		return false;
	}
	held = cost;
	budget.take(cost);
	return true;
}

// What a value held goes back to the budget only with its mapping: one
// that could not be unmapped still takes its memory, so it stays counted,
// for good if the connection ends with it.
void protocol_state::give_back(held_value &value, std::size_t &held)
{
	// The exchange zeroes the charge, so releasing again, as the destructor does after closed(),
	// cannot give the same bytes back twice.
	if (value.release()) {
		context_->budget.give_back(std::exchange(held, 0));
	}
}

void protocol_state::release_values()
{
	give_back(query_, query_held_);
	give_back(content_length_, content_length_held_);
}

void protocol_state::closed()
{
	release_values();
}

std::size_t protocol_state::feed(const std::uint8_t *bytes, std::size_t size)
{
	std::size_t used = 0;
	// Each pass is one step: it queues at most max_step_output bytes, and
	// finishes a record as soon as its content is read, so nothing is left
	// waiting for input that may never come.
	while (!closing_ && output_room() >= max_step_output) {
		const std::size_t step = feed_step(bytes + used, size - used);
		// Zero means the input has run out; without this test the loop would spin.
		if (step == 0) {
			break;
		}
		used += step;
	}
	return used;
}

std::size_t protocol_state::feed_step(const std::uint8_t *bytes, std::size_t size)
{
	if (size == 0) {
		return 0;
	}
	std::size_t count = 0;
	switch (stage_) {
	case input_stage::header:
		// A header may arrive in pieces: with 3 bytes already gathered, at most 5 more are taken,
		// and the rest waits for the next step.
		count = std::min<std::size_t>(size, fcgi::header_size - header_fill_);
		std::memcpy(header_ + header_fill_, bytes, count);
		header_fill_ = static_cast<std::uint8_t>(header_fill_ + count);
		if (header_fill_ == fcgi::header_size) {
			header_fill_ = 0;
			start_record();
		}
		break;
	case input_stage::content:
		count = std::min(size, content_left_);
		read_content(bytes, count);
		content_left_ -= count;
		break;
	case input_stage::padding:
		count = std::min<std::size_t>(size, padding_left_);
		padding_left_ = static_cast<std::uint8_t>(padding_left_ - count);
		if (padding_left_ == 0) {
			stage_ = input_stage::header;
		}
		// Returns before the end-of-content test below, because the record was already acted on
		// before its padding.
		return count;
	}
	// Reached in the header's own step when the content length is 0, so the empty record that ends
	// PARAMS or STDIN takes effect without another byte arriving. After a fault the record must
	// not be acted on, hence the test of closing_.
	if (stage_ == input_stage::content && content_left_ == 0 && !closing_) {
		end_record();
		stage_ = padding_left_ > 0 ? input_stage::padding : input_stage::header;
	}
	return count;
}

void protocol_state::start_record()
{
	record_ = fcgi::decode_header(header_);
	if (record_.version != fcgi::version_1) {
		fail(metrics::fault::bad_version);
		return;
	}
	stage_ = input_stage::content;
	content_left_ = record_.content_length;
	padding_left_ = record_.padding_length;
	// Skipping is the default, so the early returns below leave the record's content to be read
	// and dropped.
	use_ = content_use::skip;
	if (record_.request_id == 0) {
		if (record_.type == fcgi::record_type::get_values) {
			use_ = content_use::get_values;
			// A query must be complete within its own record, so the reader starts afresh here.
			// The PARAMS reader is reset only in begin_request(), since its pairs may cross
			// records.
			management_.reset();
			asked_ = 0;
		} else {
			use_ = content_use::unknown_management;
		}
		return;
	}
	if (record_.type == fcgi::record_type::begin_request) {
		if (record_.content_length != fcgi::begin_request_body_size) {
			fail(metrics::fault::bad_begin_request);
		} else if (active_ && record_.request_id == request_id_) {
			// Only a reused id is a fault. A different id while a request is active passes
			// through, to be answered in begin_request().
			fail(metrics::fault::begin_request_in_flight);
		} else {
			use_ = content_use::begin_body;
		}
		return;
	}
	if (!active_ || record_.request_id != request_id_) {
		// A record for a request that has ended (aborted, refused, or sent
		// after its STDIN) is the peer catching up, and is skipped; before
		// any request it can only be garbage.
		if (!ever_begun_) {
			fail(metrics::fault::record_before_begin);
		}
		return;
	}
	switch (record_.type) {
	case fcgi::record_type::abort_request:
		use_ = content_use::abort;
		break;
	case fcgi::record_type::params:
		if (params_ended_) {
			fail(metrics::fault::params_after_end);
		}
		use_ = content_use::params;
		break;
	case fcgi::record_type::stdin_stream:
		if (!params_ended_) {
			fail(metrics::fault::stdin_before_params_end);
		}
		use_ = content_use::body;
		break;
	case fcgi::record_type::data:
		// A filter's second stream: a responder has no use for it.
		break;
	default:
		fail(metrics::fault::unexpected_record_type);
		break;
	}
}

void protocol_state::read_content(const std::uint8_t *bytes, std::size_t size)
{
	// Where this piece starts in the content; content_left_ is lowered only after the call. If 3
	// of the 8 body bytes came earlier, 5 are left and the offset is 3.
	const std::size_t offset = record_.content_length - content_left_;
	switch (use_) {
	case content_use::begin_body:
		std::memcpy(begin_body_ + offset, bytes, size);
		break;
	case content_use::params: {
		params_sink sink{*this};
		params_.read(bytes, size, sink);
		break;
	}
	case content_use::body:
		read_body(bytes, size);
		break;
	case content_use::get_values: {
		get_values_sink sink{*this};
		management_.read(bytes, size, sink);
		break;
	}
	case content_use::skip:
	case content_use::unknown_management:
	case content_use::abort:
		break;
	}
}

void protocol_state::end_record()
{
	switch (use_) {
	case content_use::begin_body:
		begin_request();
		break;
	case content_use::params:
		// Only an empty record ends the stream; one with content has already been handed to the
		// reader.
		if (record_.content_length == 0) {
			end_params();
		}
		break;
	case content_use::body:
		if (record_.content_length == 0) {
			end_body();
		}
		break;
	case content_use::get_values:
		if (!management_.between_pairs()) {
			fail(metrics::fault::get_values_pair_cut);
			return;
		}
		answer_get_values();
		break;
	case content_use::unknown_management: {
		std::uint8_t body[fcgi::unknown_type_body_size] = {record_.type};
		queue_record(fcgi::record_type::unknown_type, 0, body, sizeof body);
		break;
	}
	case content_use::abort:
		// The answer waits for the end of STDIN, so an aborted request gets none.
		metrics::count(program_, metrics::outcome::aborted);
		end_request(fcgi::protocol_status::request_complete, request_id_);
		break;
	case content_use::skip:
		break;
	}
}

void protocol_state::begin_request()
{
	ever_begun_ = true;
	// Big-endian: bytes 0 and 1 give role 1, the responder.
	const auto role = static_cast<std::uint16_t>((begin_body_[0] << 8U) | begin_body_[1]);
	const bool keep_conn = (begin_body_[2] & fcgi::flag_keep_conn) != 0;
	// Refuses the newcomer by its own id and leaves the running request's state, keep_conn_
	// included, untouched.
	if (active_) {
		std::uint8_t body[fcgi::end_request_body_size] = {0, 0, 0, 0,
		                                                  fcgi::protocol_status::cant_mpx_conn};
		queue_record(fcgi::record_type::end_request, record_.request_id, body, sizeof body);
		return;
	}
	if (role != fcgi::role_responder) {
		// Must be stored before end_request(), which reads it to decide whether the connection
		// closes.
		keep_conn_ = keep_conn;
		end_request(fcgi::protocol_status::unknown_role, record_.request_id);
		return;
	}
	active_ = true;
	keep_conn_ = keep_conn;
	request_id_ = record_.request_id;
	params_ended_ = false;
	params_too_large_ = false;
	overloaded_ = false;
	params_size_ = 0;
	params_.reset();
	target_ = value_target::none;
	script_segment_.reset();
	path_info_segment_.reset();
	has_query_ = false;
	has_content_length_ = false;
	program_ = metrics::program::unknown;
}

void protocol_state::end_params()
{
	if (!params_.between_pairs()) {
		fail(metrics::fault::params_pair_cut);
		return;
	}
	params_ended_ = true;
	const request_handler &handler = context_->handler;
	// An oversized request is never routed, so its program stays unknown, which the outcome chosen
	// in answer() relies on.
	if (!params_too_large_) {
		program_ = handler.route(script_segment_.name(), path_info_segment_.name());
	}
	// A line of no bytes is complete, and empty, at once.
	line_ = body_line(overloaded_ ? 0
	                              : handler.body_line_limit(program_, has_content_length_
	                                                                          ? content_length_.c_str()
	                                                                          : nullptr));
}

void protocol_state::read_body(const std::uint8_t *bytes, std::size_t size)
{
	if (!line_.complete()) {
		(void)line_.take(reinterpret_cast<const char *>(bytes), size);
	}
}

void protocol_state::end_body()
{
	ended_cleanly_ = !keep_conn_;
	answer();
	end_request(fcgi::protocol_status::request_complete, request_id_);
}

void protocol_state::answer()
{
	response reply;
	// When both limits were hit the size limit wins, so such a request gets the 431 and not an
	// invitation to retry.
	if (overloaded_ && !params_too_large_) {
		append_text(reply, overloaded_response);
		metrics::count(program_, metrics::outcome::overloaded);
		queue_answer(reply);
		return;
	}
	if (params_too_large_) {
		append_text(reply, params_too_large_response);
	} else {
		const request_values values{has_query_ ? query_.c_str() : nullptr,
		                            has_content_length_ ? content_length_.c_str() : nullptr, line_};
		context_->handler.answer(program_, values, reply);
	}
	metrics::count(program_, program_ != metrics::program::unknown ? metrics::outcome::answered
	                         : params_too_large_                   ? metrics::outcome::params_too_large
	                                                               : metrics::outcome::not_found);
	queue_answer(reply);
}

void protocol_state::queue_answer(const response &reply)
{
	queue_record(fcgi::record_type::stdout_stream, request_id_,
	             reinterpret_cast<const std::uint8_t *>(reply.bytes), reply.size);
	// An empty record ends the STDOUT stream, and has to come before END_REQUEST.
	queue_record(fcgi::record_type::stdout_stream, request_id_, nullptr, 0);
}

// The id is a parameter because a request refused for its role never became request_id_.
void protocol_state::end_request(std::uint8_t protocol_status, std::uint16_t request_id)
{
	std::uint8_t body[fcgi::end_request_body_size] = {0, 0, 0, 0, protocol_status};
	queue_record(fcgi::record_type::end_request, request_id, body, sizeof body);
	active_ = false;
	++requests_ended_;
	release_values();
	if (!keep_conn_) {
		closing_ = true;
	}
}

void protocol_state::answer_get_values()
{
	char number[24];
	const std::to_chars_result converted =
	        std::to_chars(number, number + sizeof number, context_->max_connections);
	const std::string_view count(number, static_cast<std::size_t>(converted.ptr - number));
	// Three short pairs: well inside max_step_output.
	std::uint8_t body[96];
	std::uint8_t *end = body;
	if ((asked_ & asks_max_conns) != 0) {
		end = put_pair(end, max_conns_name, count);
	}
	if ((asked_ & asks_max_reqs) != 0) {
		end = put_pair(end, max_reqs_name, count);
	}
	if ((asked_ & asks_mpxs_conns) != 0) {
		end = put_pair(end, mpxs_conns_name, "0");
	}
	queue_record(fcgi::record_type::get_values_result, 0, body, static_cast<std::size_t>(end - body));
}

void protocol_state::fail(metrics::fault kind)
{
	// The first fault is the one kept and counted; a later one does not replace it.
	if (fault_ == nullptr) {
		fault_ = fault_messages[static_cast<std::size_t>(kind)];
		metrics::count(kind);
	}
	if (active_) {
		metrics::count(program_, metrics::outcome::aborted);
	}
	closing_ = true;
	active_ = false;
	release_values();
}

void protocol_state::queue_record(std::uint8_t type, std::uint16_t request_id, const std::uint8_t *content,
                                  std::size_t size)
{
	const std::size_t total = fcgi::header_size + size;
	if (total > output_room()) {
		// feed() keeps a whole step's room free, so this cannot happen.
		fail(metrics::fault::output_full);
		return;
	}
	// Free room may lie in front of the waiting bytes. With 1500 to 2040 in use, 1508 bytes are
	// free but only 8 at the end, so the 540 waiting move to the front; memmove allows the ranges
	// to overlap.
	if (output_capacity - out_end_ < total) {
		std::memmove(out_, out_ + out_begin_, out_end_ - out_begin_);
		out_end_ -= out_begin_;
		out_begin_ = 0;
	}
	fcgi::encode_header(out_ + out_end_, type, request_id, static_cast<std::uint16_t>(size));
	if (size > 0) {
		std::memcpy(out_ + out_end_ + fcgi::header_size, content, size);
	}
	out_end_ += total;
}

std::size_t protocol_state::output_room() const
{
	return output_capacity - (out_end_ - out_begin_);
}

void protocol_state::end_of_input()
{
	if (closing_) {
		return;
	}
	// Padding counts as part of the record, so a close before its last byte is a fault too.
	if (header_fill_ > 0 || stage_ != input_stage::header) {
		fail(metrics::fault::closed_inside_record);
		return;
	}
	if (active_) {
		metrics::count(program_, metrics::outcome::aborted);
	}
	active_ = false;
	closing_ = true;
	release_values();
}

std::span<const std::uint8_t> protocol_state::output() const
{
	return {out_ + out_begin_, out_end_ - out_begin_};
}

void protocol_state::sent(std::size_t count)
{
	// The count is capped at what is waiting, so out_begin_ cannot pass out_end_.
	out_begin_ += std::min(count, out_end_ - out_begin_);
	if (out_begin_ == out_end_) {
		out_begin_ = 0;
		out_end_ = 0;
	}
}

bool protocol_state::closing() const
{
	return closing_;
}

bool protocol_state::ended_cleanly() const
{
	return closing_ && ended_cleanly_ && fault_ == nullptr;
}

bool protocol_state::busy() const
{
	return active_;
}

const char *protocol_state::fault() const
{
	return fault_;
}

std::size_t protocol_state::requests_ended() const
{
	// Grows only in end_request(); requests cut off by fail() or end_of_input() do not add to it.
	return requests_ended_;
}

metrics::program protocol_state::current_program() const
{
	return program_;
}
