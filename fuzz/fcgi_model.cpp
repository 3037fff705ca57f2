/*
 * Works out from a whole input stream what a FastCGI responder has to send back, whether it closes
 * the connection and how many bytes it takes, and compares real output with that. expect runs a
 * reader over the stream: run cuts it into records, starts_fine judges each header, and on_record
 * acts on the content. Parameters and body are gathered whole in strings and used only when an
 * empty record ends their stream. The reply text comes from the same answer functions the
 * responder's routes call, so the model checks the protocol around them.
 */
#include "fcgi_model.h"

#include <algorithm>
#include <string_view>

#include "form_answer.h"
#include "greeting_page.h"
#include "protocol/held_value.h"
#include "protocol/protocol_state.h"
#include "query_answer.h"
#include "routing.h"

namespace fcgi_model {

namespace {

// The bound on one request's PARAMS, name and value bytes together.
constexpr std::size_t params_bound = std::size_t{1} << 20;

struct pair {
	std::string name;
	std::string value;
};

// Reads a stream of name-value pairs whole; false when it ends inside one.
bool read_pairs(std::string_view bytes, std::vector<pair> &pairs)
{
	std::size_t at = 0;
	const auto length = [&bytes, &at](std::size_t &value) {
		if (at >= bytes.size()) {
			return false;
		}
		// With the high bit clear, the byte itself is the length, 0 to 127. With it set, four
		// bytes hold the length, highest first and without that bit: 80 00 01 00 in hex gives 256.
		const auto first = static_cast<std::uint8_t>(bytes[at]);
		if ((first & 0x80U) == 0) {
			value = first;
			at += 1;
			return true;
		}
		if (bytes.size() - at < 4) {
			return false;
		}
		value = (std::size_t{first & 0x7FU} << 24U) | (std::size_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16U) |
		        (std::size_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8U) |
		        std::size_t{static_cast<std::uint8_t>(bytes[at + 3])};
		at += 4;
		return true;
	};
	while (at < bytes.size()) {
		std::size_t name_length = 0;
		std::size_t value_length = 0;
		// Lengths are compared with what is left, not added to the position, so a huge one cannot
		// overflow. The second subtraction is reached only when the name fits, so it cannot wrap.
		if (!length(name_length) || !length(value_length) || bytes.size() - at < name_length ||
		    bytes.size() - at - name_length < value_length) {
			return false;
		}
		pairs.push_back({std::string(bytes.substr(at, name_length)),
		                 std::string(bytes.substr(at + name_length, value_length))});
		at += name_length + value_length;
	}
	return true;
}

std::string end_request_body(std::uint8_t protocol_status)
{
	// Built from a list of characters, since a C string would end at the first zero byte.
	return std::string{0, 0, 0, 0, static_cast<char>(protocol_status), 0, 0, 0};
}

std::string text_of(const response &reply)
{
	return {reply.bytes, reply.size};
}

// The program a path's last segment names, or empty.
std::string_view program_of(const std::string &path)
{
	// "/app/greeter" and "greeter" both give greeter; "/greeter/" ends in an empty segment and
	// names nothing.
	const std::size_t slash = path.rfind('/');
	const std::string_view segment =
	        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
	if (segment == "greeter" || segment == "querycalc" || segment == "formcalc") {
		return segment;
	}
	return {};
}

// The request in flight.
struct request {
	std::uint16_t id = 0;
	bool keep = false;
	bool params_ended = false;
	std::string params;
	std::string body;
	// Filled only when the empty PARAMS record arrives, so a pair split across records needs no
	// handling of its own.
	std::vector<pair> pairs;
};

// Walks the stream once, with at_ at the start of the current record. It holds references to the
// stream and the setting, so both must outlive it.
class reader {
      public:
	reader(const std::string &stream, const setting &how) : stream_(stream), how_(how)
	{}

	expectation run(bool ended)
	{
		while (!wanted_.closed) {
			if (stream_.size() - at_ < fcgi::header_size) {
				break;
			}
			const auto *header = reinterpret_cast<const std::uint8_t *>(stream_.data() + at_);
			const std::uint8_t version = header[0];
			const std::uint8_t type = header[1];
			const auto id = static_cast<std::uint16_t>((header[2] << 8U) | header[3]);
			const auto content_length = static_cast<std::size_t>((header[4] << 8U) | header[5]);
			const std::size_t padding = header[6];
			if (version != fcgi::version_1) {
				close(fcgi::header_size);
				break;
			}
			// Judged before the content is known to be there: a refused header closes the
			// connection even when its content never arrives, and nothing past the header counts
			// as taken.
			if (!starts_fine(type, id, content_length)) {
				close(fcgi::header_size);
				break;
			}
			if (stream_.size() - at_ - fcgi::header_size < content_length) {
				break;
			}
			const std::string_view content(stream_.data() + at_ + fcgi::header_size, content_length);
			on_record(type, id, content);
			if (wanted_.closed) {
				// The closing record's padding is not counted, because the content is acted on
				// before the padding is looked for. Where close() has already set the count, this
				// gives the same number.
				wanted_.taken = at_ + fcgi::header_size + content_length;
				break;
			}
			if (stream_.size() - at_ - fcgi::header_size - content_length < padding) {
				break;
			}
			at_ += fcgi::header_size + content_length + padding;
		}
		if (!wanted_.closed) {
			// Nothing closed the connection, so every byte counts as taken, those of an unfinished
			// last record included.
			wanted_.taken = stream_.size();
			// The end of input inside a record, or anywhere: closing either way.
			wanted_.closed = ended;
		}
		return wanted_;
	}

      private:
	// Ends the connection for input that breaks the protocol. No END_REQUEST is added, but output
	// queued before stays expected.
	void close(std::size_t consumed)
	{
		wanted_.closed = true;
		wanted_.clean = false;
		wanted_.taken = at_ + consumed;
		active_ = false;
	}

	void send(std::uint8_t type, std::uint16_t id, const std::string &content)
	{
		wanted_.output.push_back({record(type, id, content), {}, false});
	}

	// What a record's header alone decides: false for one the peer may not send.
	[[nodiscard]] bool starts_fine(std::uint8_t type, std::uint16_t id, std::size_t content_length) const
	{
		if (id == 0) {
			return true;
		}
		if (type == fcgi::record_type::begin_request) {
			// A second request under another id passes here and is turned down by begin(); only a
			// repeat of the active id is refused outright.
			return content_length == fcgi::begin_request_body_size && !(active_ && id == current_.id);
		}
		if (!active_ || id != current_.id) {
			// Skipped once any request has begun; garbage before.
			return ever_begun_;
		}
		switch (type) {
		case fcgi::record_type::abort_request:
		case fcgi::record_type::data:
			return true;
		case fcgi::record_type::params:
			// The empty PARAMS record divides the two streams: PARAMS may come only before it,
			// STDIN only after it.
			return !current_.params_ended;
		case fcgi::record_type::stdin_stream:
			return current_.params_ended;
		default:
			return false;
		}
	}

	void on_record(std::uint8_t type, std::uint16_t id, std::string_view content)
	{
		if (id == 0) {
			if (type == fcgi::record_type::get_values) {
				get_values(content);
			} else {
				std::string body(fcgi::unknown_type_body_size, '\0');
				body[0] = static_cast<char>(type);
				send(fcgi::record_type::unknown_type, 0, body);
			}
			return;
		}
		if (type == fcgi::record_type::begin_request) {
			begin(id, content);
			return;
		}
		if (!active_ || id != current_.id) {
			return;
		}
		switch (type) {
		case fcgi::record_type::abort_request:
			// An abort gets END_REQUEST alone, with no STDOUT before it, whatever had arrived by
			// then.
			end(fcgi::protocol_status::request_complete);
			break;
		case fcgi::record_type::params:
			if (!content.empty()) {
				current_.params.append(content);
			} else if (!read_pairs(current_.params, current_.pairs)) {
				close(fcgi::header_size);
			} else {
				current_.params_ended = true;
			}
			break;
		case fcgi::record_type::stdin_stream:
			if (!content.empty()) {
				current_.body.append(content);
			} else {
				answer();
				end(fcgi::protocol_status::request_complete);
				// The one place that can make the end clean: closed is true here only if the
				// request just answered did not ask to keep the connection.
				wanted_.clean = wanted_.closed;
			}
			break;
		default:
			break;
		}
	}

	void get_values(std::string_view content)
	{
		std::vector<pair> asked;
		if (!read_pairs(content, asked)) {
			close(fcgi::header_size + content.size());
			return;
		}
		// The reply follows the fixed order below, not that of the question. A name asked for
		// twice is answered once, and an unknown one is left out.
		const auto asks = [&asked](std::string_view name) {
			return std::ranges::any_of(asked, [name](const pair &each) { return each.name == name; });
		};
		const std::string count = std::to_string(how_.advertised_connections);
		std::string body;
		const auto put = [&body](std::string_view name, const std::string &value) {
			// One-byte lengths are enough, as these names and values stay below 128 bytes.
			body += static_cast<char>(name.size());
			body += static_cast<char>(value.size());
			body.append(name);
			body += value;
		};
		if (asks("FCGI_MAX_CONNS")) {
			put("FCGI_MAX_CONNS", count);
		}
		if (asks("FCGI_MAX_REQS")) {
			put("FCGI_MAX_REQS", count);
		}
		if (asks("FCGI_MPXS_CONNS")) {
			put("FCGI_MPXS_CONNS", "0");
		}
		send(fcgi::record_type::get_values_result, 0, body);
	}

	void begin(std::uint16_t id, std::string_view content)
	{
		// Set before the request is accepted, so even one that is turned down makes later records
		// of unknown ids skipped instead of closing the connection.
		ever_begun_ = true;
		// Indexing is in range because starts_fine has already required the full body size.
		const auto role = static_cast<std::uint16_t>((static_cast<std::uint8_t>(content[0]) << 8U) |
		                                             static_cast<std::uint8_t>(content[1]));
		const bool keep = (static_cast<std::uint8_t>(content[2]) & fcgi::flag_keep_conn) != 0;
		// The refusal carries the new id and leaves current_ alone, so the active request goes on
		// with its own id and keep flag.
		if (active_) {
			send(fcgi::record_type::end_request, id, end_request_body(fcgi::protocol_status::cant_mpx_conn));
			return;
		}
		current_ = request{};
		current_.id = id;
		current_.keep = keep;
		if (role != fcgi::role_responder) {
			// current_ is filled by now because end() takes the id and the keep flag from it.
			end(fcgi::protocol_status::unknown_role);
			return;
		}
		active_ = true;
	}

	void end(std::uint8_t protocol_status)
	{
		send(fcgi::record_type::end_request, current_.id, end_request_body(protocol_status));
		active_ = false;
		if (!current_.keep) {
			wanted_.closed = true;
		}
	}

	// The values the request handling reads, as the last of each name set them.
	struct values {
		std::size_t size = 0;
		const std::string *script_name = nullptr;
		const std::string *path_info = nullptr;
		const std::string *query = nullptr;
		const std::string *content_length = nullptr;
		// What the values held for the request cost the budget: a short
		// one nothing, a longer one its own mapping.
		bool costs_memory = false;
		bool over_budget = false;
	};

	[[nodiscard]] values values_of(const std::vector<pair> &pairs) const
	{
		values found;
		// Size and cost count every pair, even one that a later pair of the same name replaces;
		// the pointers keep the last. They point into `pairs`, which must outlive the result.
		for (const pair &each : pairs) {
			found.size += each.name.size() + each.value.size();
			const bool held = each.name == "QUERY_STRING" || each.name == "CONTENT_LENGTH";
			const std::size_t cost = held ? held_value::cost(each.value.size()) : 0;
			found.costs_memory = found.costs_memory || cost > 0;
			found.over_budget = found.over_budget || cost > how_.params_budget;
			if (each.name == "SCRIPT_NAME") {
				found.script_name = &each.value;
			} else if (each.name == "PATH_INFO") {
				found.path_info = &each.value;
			} else if (each.name == "QUERY_STRING") {
				found.query = &each.value;
			} else if (each.name == "CONTENT_LENGTH") {
				found.content_length = &each.value;
			}
		}
		return found;
	}

	// What the program the request names answers, or 404.
	void program_answer(const values &found, response &reply) const
	{
		// PATH_INFO is tried only if SCRIPT_NAME is missing or names no program: "/x" with
		// "/querycalc" gives querycalc.
		std::string_view program =
		        found.script_name != nullptr ? program_of(*found.script_name) : std::string_view();
		if (program.empty() && found.path_info != nullptr) {
			program = program_of(*found.path_info);
		}
		// Passed on without their lengths, so a value holding a zero byte counts only up to it.
		const char *query_text = found.query != nullptr ? found.query->c_str() : nullptr;
		const char *length_text = found.content_length != nullptr ? found.content_length->c_str() : nullptr;
		if (program == "greeter") {
			answer_greeting(reply);
		} else if (program == "querycalc") {
			answer_query(query_text, reply);
		} else if (program == "formcalc") {
			// As the program reads its standard input: the first line.
			body_line line(form_line_limit(length_text));
			(void)line.take(current_.body.data(), current_.body.size());
			answer_form(length_text, line, reply);
		} else {
			append_text(reply, program_routes::not_found_response);
		}
	}

	// The answer the request handling gives for the request's values, in
	// STDOUT and the empty STDOUT record that ends it. A request holding
	// values that cost memory may be refused for the budget when it is
	// small, and must be when one value alone costs more than all of it.
	void answer()
	{
		const values found = values_of(current_.pairs);
		response reply;
		bool may_be_refused = false;
		// Exactly 1048576 bytes still pass. This test comes first, so a request that is also over
		// the budget gets the too-large response.
		if (found.size > params_bound) {
			append_text(reply, protocol_state::params_too_large_response);
		} else if (found.over_budget) {
			append_text(reply, protocol_state::overloaded_response);
		} else {
			program_answer(found, reply);
			may_be_refused = !how_.budget_ample && found.costs_memory;
		}
		const std::string stdout_end = record(fcgi::record_type::stdout_stream, current_.id, {});
		// END_REQUEST is not part of the piece: end() adds it next, and it follows whichever form
		// was sent.
		wanted_.output.push_back(
		        {record(fcgi::record_type::stdout_stream, current_.id, text_of(reply)) + stdout_end,
		         record(fcgi::record_type::stdout_stream, current_.id, protocol_state::overloaded_response) + stdout_end,
		         may_be_refused});
	}

	const std::string &stream_;
	const setting &how_;
	std::size_t at_ = 0;
	expectation wanted_;
	bool ever_begun_ = false;
	bool active_ = false;
	request current_;
};

} // namespace

std::string record(std::uint8_t type, std::uint16_t request_id, const std::string &content)
{
	// Two bytes hold the content's length, highest first, so content may be at most 65535 bytes;
	// 300 is written as 1 and 44. The padding length is 0.
	std::string bytes{static_cast<char>(fcgi::version_1),
	                  static_cast<char>(type),
	                  static_cast<char>(request_id >> 8U),
	                  static_cast<char>(request_id & 0xFFU),
	                  static_cast<char>(content.size() >> 8U),
	                  static_cast<char>(content.size() & 0xFFU),
	                  0,
	                  0};
	return bytes + content;
}

expectation expect(const std::string &stream, bool ended, const setting &how)
{
	return reader(stream, how).run(ended);
}

bool matches(const std::string &output, const expectation &wanted)
{
	// Each piece is cut off the front in turn, the full form tried before the refused one. Missing
	// output fails inside the loop, and surplus output fails at the end.
	std::string_view rest = output;
	for (const piece &each : wanted.output) {
		if (rest.starts_with(each.bytes)) {
			rest.remove_prefix(each.bytes.size());
		} else if (each.may_be_refused && rest.starts_with(each.refused)) {
			rest.remove_prefix(each.refused.size());
		} else {
			return false;
		}
	}
	return rest.empty();
}

} // namespace fcgi_model
