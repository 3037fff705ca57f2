#ifndef FCGI_RESPONDER_PROTOCOL_PROTOCOL_STATE_H
#define FCGI_RESPONDER_PROTOCOL_PROTOCOL_STATE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "metrics/counters.h"
#include "protocol/held_value.h"
#include "protocol/records.h"
#include "protocol/request_handler.h"
#include "request_body.h"
#include "response.h"

// One FastCGI connection's protocol state: the bytes the peer sends in, the
// records to send back out. It does no I/O of its own; the event loop feeds
// it what it reads and writes what it queues, so tests and the fuzzer drive
// it the same way the loop does.
//
// One request at a time (a second BEGIN_REQUEST meanwhile gets
// CANT_MPX_CONN). The answer, and END_REQUEST right after it, leave once the
// request's STDIN has ended: formcalc keeps the first line of the body and
// the rest is read and dropped as it streams in. A server never meets an
// answer while it is still sending the body (nginx, with kept connections,
// then stops sending and waits for END_REQUEST, while the body's end never
// comes), nor a close with its input unread. A client that stalls its
// upload is the event loop's idle deadline to end.
//
// A peer that breaks the protocol gets nothing more, and fault() says how:
// a version other than 1, a BEGIN_REQUEST body that is not 8 bytes or one
// for the request in flight, a record type a responder is never sent, a
// name-value pair cut short by the end of its stream or record, STDIN
// before the end of PARAMS, a request's record before any BEGIN_REQUEST, or
// a close inside a record. Records for a request that has ended (aborted,
// refused, or answered) are skipped: the server may still be sending them.
//
// Memory is fixed per connection (nothing on the heap, short values
// included) but for the values of QUERY_STRING and CONTENT_LENGTH of
// held_value::inline_capacity bytes or more while a request is in flight,
// each a mapping of its own: at most max_params_size for one request, and
// at most the context's params_budget for every connection of the event
// loop together, each value counted at what it costs, so the budget bounds
// the memory the values really take however requests come and go. A
// request whose values would pass it holds none of them and is answered
// with overloaded_response. The input is taken only as far as the output
// has room to answer it (see feed), so nothing a peer sends waits here:
// what the connection cannot take yet stays with the caller.
class protocol_state {
      public:
	// The most name and value bytes one request's PARAMS may carry in all.
	// Above it the request is answered with params_too_large_response and
	// not served; the rest of its PARAMS is skipped by count.
	static constexpr std::size_t max_params_size = std::size_t{1} << 20;
	// Room for the records waiting to be sent; feed() stops short of filling
	// it (see max_step_output), so a peer that never reads cannot grow it.
	static constexpr std::size_t output_capacity = 2048;
	// The most one step of feed() can queue: a whole answer in STDOUT, the
	// empty STDOUT record and END_REQUEST.
	static constexpr std::size_t max_step_output = fcgi::header_size + response::capacity +
	                                               fcgi::header_size + fcgi::header_size +
	                                               fcgi::end_request_body_size;

	// What a request gets whose QUERY_STRING or CONTENT_LENGTH values would
	// pass the process's budget for parameter values in flight. nginx,
	// Apache's mod_proxy_fcgi and HAProxy pass this 503 and its Retry-After
	// on to the client as they are; the FastCGI OVERLOADED status instead,
	// with no answer, reaches it as 502 Bad Gateway from nginx and HAProxy
	// and as an empty 200 OK from Apache.
	static constexpr const char *overloaded_response =
	        "Status: 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain\r\n\r\n"
	        "too many request parameters in flight; try again\n";
	// What a request whose PARAMS exceed max_params_size gets.
	static constexpr const char *params_too_large_response =
	        "Status: 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n\r\n"
	        "request parameters too large\n";

	// Leaves the buffers uninitialised: an idle connection touches only
	// what its first request uses. The context outlives the connection.
	// cppcheck-suppress uninitMemberVar
	explicit protocol_state(const protocol_context &context) noexcept : context_(&context)
	{}
	protocol_state(const protocol_state &) = delete;
	protocol_state &operator=(const protocol_state &) = delete;
	// Gives back to the budget what a request still in flight holds.
	~protocol_state();

	// Takes bytes the peer sent and returns how many it used. It uses fewer
	// than `size` only when its output is full or it is closing: send the
	// output, then feed the rest.
	std::size_t feed(const std::uint8_t *bytes, std::size_t size);
	// The peer closed its writing side or went away: a request in flight
	// ends with it, and nothing more is queued.
	void end_of_input();
	// The event loop has closed the connection: what its request holds goes
	// back to the budget now, for the requests of the same round of events,
	// not when the connection is freed after it.
	void closed();

	// Records waiting to be sent, in order.
	[[nodiscard]] std::span<const std::uint8_t> output() const;
	// The first `count` bytes of output() have been sent.
	void sent(std::size_t count);

	// Close the connection once output() is empty: the request ended and
	// the peer did not ask to keep the connection, or the peer broke the
	// protocol.
	[[nodiscard]] bool closing() const;
	// Closing because a request ended the way the protocol ends one: its
	// STDIN read to the end, without KEEP_CONN, no fault. The peer is owed
	// nothing more and sends nothing more for it, so the connection may be
	// closed as soon as the answer has left (when no input is left unread).
	[[nodiscard]] bool ended_cleanly() const;
	// A request has begun and has not ended yet; a stopping worker waits
	// for it.
	[[nodiscard]] bool busy() const;
	// Why the connection is closing through the peer's fault, one line for
	// the log; null otherwise.
	[[nodiscard]] const char *fault() const;
	// How many requests have ended (answered, aborted or refused) so far; the
	// event loop renews a kept connection's deadline whenever it grows.
	[[nodiscard]] std::size_t requests_ended() const;
	// The program the request in flight named, once its PARAMS have ended.
	[[nodiscard]] metrics::program current_program() const;

      private:
	// Longer than any program's name.
	static constexpr std::size_t segment_capacity = 16;

	enum class input_stage : std::uint8_t { header, content, padding };
	// What the content of the record being read is for.
	enum class content_use : std::uint8_t {
		skip,
		begin_body,
		params,
		body,
		get_values,
		unknown_management,
		abort
	};
	// Which request value a PARAMS value is read into.
	enum class value_target : std::uint8_t { none, script_name, path_info, query_string, content_length };

	// The last '/'-separated segment of a path read piece by piece, kept only
	// as far as a program's name can reach: a path costs no memory for its
	// length.
	struct last_segment {
		std::uint8_t size = 0;
		bool too_long = false;
		char bytes[segment_capacity];

		void reset();
		void take(const char *text, std::size_t count);
		// Empty when the segment is longer than any program's name.
		[[nodiscard]] std::string_view name() const;
	};

	friend struct params_sink;
	friend struct get_values_sink;

	std::size_t feed_step(const std::uint8_t *bytes, std::size_t size);
	void start_record();
	void read_content(const std::uint8_t *bytes, std::size_t size);
	void end_record();
	void begin_request();
	void end_params();
	void read_body(const std::uint8_t *bytes, std::size_t size);
	void end_body();
	void answer();
	void queue_answer(const response &reply);
	void end_request(std::uint8_t protocol_status, std::uint16_t request_id);
	void answer_get_values();
	void fail(metrics::fault kind);
	bool hold(held_value &value, std::size_t &held, std::size_t length);
	void give_back(held_value &value, std::size_t &held);
	void release_values();

	void queue_record(std::uint8_t type, std::uint16_t request_id, const std::uint8_t *content,
	                  std::size_t size);
	[[nodiscard]] std::size_t output_room() const;

	const protocol_context *context_;

	// The records being read.
	input_stage stage_ = input_stage::header;
	content_use use_ = content_use::skip;
	std::uint8_t header_fill_ = 0;
	std::uint8_t padding_left_ = 0;
	fcgi::record_header record_{};
	std::size_t content_left_ = 0;
	std::uint8_t header_[fcgi::header_size] = {};
	std::uint8_t begin_body_[fcgi::begin_request_body_size] = {};

	// The connection.
	bool closing_ = false;
	bool ended_cleanly_ = false;
	bool ever_begun_ = false;
	const char *fault_ = nullptr;
	std::size_t requests_ended_ = 0;

	// The request in flight.
	bool active_ = false;
	bool keep_conn_ = false;
	bool params_ended_ = false;
	bool params_too_large_ = false;
	// Refused for the budget: nothing of it is held.
	bool overloaded_ = false;
	std::uint16_t request_id_ = 0;
	std::size_t params_size_ = 0;
	fcgi::pair_reader params_;
	value_target target_ = value_target::none;
	// The program is named by SCRIPT_NAME's last segment, or failing that
	// by PATH_INFO's.
	last_segment script_segment_;
	last_segment path_info_segment_;
	bool has_query_ = false;
	bool has_content_length_ = false;
	held_value query_;
	held_value content_length_;
	// What each of the two counts against the budget (held_value::cost).
	std::size_t query_held_ = 0;
	std::size_t content_length_held_ = 0;
	metrics::program program_ = metrics::program::unknown;
	body_line line_{0};

	// A GET_VALUES record being read: which known names it asks for.
	fcgi::pair_reader management_;
	std::uint8_t asked_ = 0;

	// Records queued, from out_begin_ to out_end_.
	std::size_t out_begin_ = 0;
	std::size_t out_end_ = 0;
	std::uint8_t out_[output_capacity];
};

#endif
