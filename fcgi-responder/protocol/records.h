#ifndef FCGI_RESPONDER_PROTOCOL_RECORDS_H
#define FCGI_RESPONDER_PROTOCOL_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// FastCGI 1.0 records as a responder meets them: the 8-byte header, the
// bodies it writes, and a reader of name-value pair streams that takes its
// bytes in pieces of any size.
namespace fcgi {

constexpr std::uint8_t version_1 = 1;
constexpr std::size_t header_size = 8;
constexpr std::size_t max_content_length = 65535;

namespace record_type {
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
} // namespace record_type

constexpr std::uint16_t role_responder = 1;
constexpr std::uint8_t flag_keep_conn = 1;
constexpr std::size_t begin_request_body_size = 8;
constexpr std::size_t end_request_body_size = 8;
constexpr std::size_t unknown_type_body_size = 8;

namespace protocol_status {
constexpr std::uint8_t request_complete = 0;
constexpr std::uint8_t cant_mpx_conn = 1;
constexpr std::uint8_t overloaded = 2;
constexpr std::uint8_t unknown_role = 3;
} // namespace protocol_status

struct record_header {
	std::uint8_t version = 0;
	std::uint8_t type = 0;
	std::uint16_t request_id = 0;
	std::uint16_t content_length = 0;
	std::uint8_t padding_length = 0;
};

record_header decode_header(const std::uint8_t *bytes);
// Writes a header with no padding: 8-byte alignment is only a recommendation.
void encode_header(std::uint8_t *out, std::uint8_t type, std::uint16_t request_id,
                   std::uint16_t content_length);

// Reads one stream of name-value pairs (a request's PARAMS, or the body of a
// GET_VALUES record). Each length is one byte (high bit clear) or four (high
// bit set, 31 bits, short values included); a pair may end in a later piece
// than it began. The sink sees each name whole when it is short enough to
// matter, and the value's bytes only when it asks for them, so neither a
// long name nor an unwanted value is ever stored:
//   bool name(std::string_view name, std::size_t name_length, std::size_t value_length)
//       name is empty unless name_length <= name_capacity; returns whether
//       the value's bytes are wanted
//   void value(const std::uint8_t *bytes, std::size_t size)
//   void value_end()            after the last byte of a wanted value
class pair_reader {
      public:
	// The longest name any sink looks for ("FCGI_MPXS_CONNS" is 15 bytes).
	static constexpr std::size_t name_capacity = 16;

	template <class Sink> void read(const std::uint8_t *bytes, std::size_t size, Sink &sink);
	// The stream may end here: no pair is partly read.
	[[nodiscard]] bool between_pairs() const
	{
		return stage_ == stage::name_length && length_fill_ == 0;
	}
	void reset()
	{
		stage_ = stage::name_length;
		length_fill_ = 0;
	}

      private:
	enum class stage : std::uint8_t { name_length, value_length, name, value };

	template <class Sink> void read_length_byte(std::uint8_t byte, Sink &sink);
	template <class Sink> std::size_t read_name(const std::uint8_t *bytes, std::size_t size, Sink &sink);
	template <class Sink> std::size_t read_value(const std::uint8_t *bytes, std::size_t size, Sink &sink);
	template <class Sink> void begin_name(Sink &sink);
	template <class Sink> void end_name(Sink &sink);
	template <class Sink> void end_value(Sink &sink);

	stage stage_ = stage::name_length;
	std::uint8_t length_fill_ = 0;
	bool value_wanted_ = false;
	std::uint8_t length_bytes_[4] = {};
	std::uint32_t name_length_ = 0;
	std::uint32_t value_length_ = 0;
	// What is left of the name or value being read.
	std::uint32_t remaining_ = 0;
	char name_[name_capacity] = {};
};

template <class Sink> void pair_reader::read(const std::uint8_t *bytes, std::size_t size, Sink &sink)
{
	while (size > 0) {
		std::size_t used = 1;
		switch (stage_) {
		case stage::name_length:
		case stage::value_length:
			read_length_byte(*bytes, sink);
			break;
		case stage::name:
			used = read_name(bytes, size, sink);
			break;
		case stage::value:
			used = read_value(bytes, size, sink);
			break;
		}
		bytes += used;
		size -= used;
	}
}

template <class Sink> void pair_reader::read_length_byte(std::uint8_t byte, Sink &sink)
{
	length_bytes_[length_fill_++] = byte;
	std::uint32_t length = 0;
	if (length_fill_ == 1 && (byte & 0x80U) == 0) {
		length = byte;
	} else if (length_fill_ == 4) {
		length = (static_cast<std::uint32_t>(length_bytes_[0] & 0x7FU) << 24U) |
		         (static_cast<std::uint32_t>(length_bytes_[1]) << 16U) |
		         (static_cast<std::uint32_t>(length_bytes_[2]) << 8U) | length_bytes_[3];
	} else {
		return;
	}
	length_fill_ = 0;
	if (stage_ == stage::name_length) {
		name_length_ = length;
		stage_ = stage::value_length;
	} else {
		value_length_ = length;
		begin_name(sink);
	}
}

template <class Sink>
std::size_t pair_reader::read_name(const std::uint8_t *bytes, std::size_t size, Sink &sink)
{
	const std::size_t count = size < remaining_ ? size : remaining_;
	if (name_length_ <= name_capacity) {
		const std::size_t at = name_length_ - remaining_;
		for (std::size_t i = 0; i < count; ++i) {
			name_[at + i] = static_cast<char>(bytes[i]);
		}
	}
	remaining_ -= static_cast<std::uint32_t>(count);
	if (remaining_ == 0) {
		end_name(sink);
	}
	return count;
}

template <class Sink>
std::size_t pair_reader::read_value(const std::uint8_t *bytes, std::size_t size, Sink &sink)
{
	const std::size_t count = size < remaining_ ? size : remaining_;
	if (value_wanted_) {
		sink.value(bytes, count);
	}
	remaining_ -= static_cast<std::uint32_t>(count);
	if (remaining_ == 0) {
		end_value(sink);
	}
	return count;
}

template <class Sink> void pair_reader::begin_name(Sink &sink)
{
	stage_ = stage::name;
	remaining_ = name_length_;
	if (remaining_ == 0) {
		end_name(sink);
	}
}

template <class Sink> void pair_reader::end_name(Sink &sink)
{
	const std::string_view name =
	        name_length_ <= name_capacity ? std::string_view(name_, name_length_) : std::string_view();
	value_wanted_ = sink.name(name, name_length_, value_length_);
	stage_ = stage::value;
	remaining_ = value_length_;
	if (remaining_ == 0) {
		end_value(sink);
	}
}

template <class Sink> void pair_reader::end_value(Sink &sink)
{
	if (value_wanted_) {
		sink.value_end();
	}
	stage_ = stage::name_length;
}

} // namespace fcgi

#endif
