/*
 * Builds FastCGI records as byte strings and turns bytes back into records and replies. On the
 * writing side, encode() joins the begin record with the PARAMS and STDIN streams, and everything
 * passes through record(), which lays out the header. On the reading side, decode() splits off
 * whole records and gather() folds those of one request id into a reply. exchange() joins both
 * sides over a socket, decoding its growing receive buffer again on each turn until the reply
 * ends, the peer closes or time runs out.
 */
#include "fcgi_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>

namespace fcgi_client {

namespace {

constexpr std::size_t header_size = 8;
constexpr std::size_t max_content = 65535;

std::string be16(std::uint16_t value)
{
	// High byte first, as the protocol wants: 258 becomes the bytes 1 and 2.
	return {static_cast<char>(value >> 8U), static_cast<char>(value & 0xFFU)};
}

} // namespace

std::string record(std::uint8_t record_type, std::uint16_t id, std::string_view content, std::uint8_t padding,
                   std::uint8_t version)
{
	// The header has two bytes for the content length, so a larger size would be cut by the cast
	// below and the record would no longer match its header.
	if (content.size() > max_content) {
		throw std::invalid_argument("record content over 65535 bytes");
	}
	std::string bytes;
	bytes += static_cast<char>(version);
	bytes += static_cast<char>(record_type);
	bytes += be16(id);
	bytes += be16(static_cast<std::uint16_t>(content.size()));
	bytes += static_cast<char>(padding);
	bytes += '\0';
	bytes += content;
	bytes.append(padding, '\0');
	return bytes;
}

std::string begin_request(std::uint16_t id, std::uint16_t record_role, bool keep_conn)
{
	// The body is eight bytes: two for the role, one for the flags, whose lowest bit asks to keep
	// the connection, and five reserved.
	std::string body = be16(record_role);
	body += static_cast<char>(keep_conn ? 1 : 0);
	body.append(5, '\0');
	return record(type::begin_request, id, body);
}

std::string abort_request(std::uint16_t id)
{
	return record(type::abort_request, id, "");
}

std::string stream(std::uint8_t record_type, std::uint16_t id, std::string_view content,
                   std::size_t record_size)
{
	// A size of 0 is raised to 1, as the loop below would otherwise never advance.
	record_size = std::clamp<std::size_t>(record_size, 1, max_content);
	std::string bytes;
	// Seven bytes with record_size 3 give records of 3, 3 and 1. Empty content skips the loop and
	// leaves just the closing record, so no empty record can end the stream early.
	for (std::size_t at = 0; at < content.size(); at += record_size) {
		bytes += record(record_type, id, content.substr(at, record_size));
	}
	return bytes + record(record_type, id, "");
}

std::string pair_length(std::size_t length, bool long_form)
{
	if (length < 128 && !long_form) {
		return {static_cast<char>(length)};
	}
	// The top bit marks the four-byte form, which leaves 31 bits for the length. A length of 300
	// becomes 80 00 01 2C in hexadecimal.
	return {static_cast<char>(((length >> 24U) & 0x7FU) | 0x80U),
	        static_cast<char>((length >> 16U) & 0xFFU), static_cast<char>((length >> 8U) & 0xFFU),
	        static_cast<char>(length & 0xFFU)};
}

std::string pair(std::string_view name, std::string_view value)
{
	// Both lengths come before both strings, and each picks its own form: a short name can have a
	// one-byte length beside a four-byte one for its value.
	return pair_length(name.size()) + pair_length(value.size()) + std::string(name) + std::string(value);
}

std::string long_pair(std::string_view name, std::string_view value)
{
	return pair_length(name.size(), true) + pair_length(value.size(), true) + std::string(name) +
	       std::string(value);
}

std::string end_request(std::uint16_t id, std::uint8_t protocol_status, std::uint32_t app_status)
{
	// Two 16-bit halves, high half first, make the 32-bit status. With the protocol status and
	// three reserved bytes the body is eight long, the size gather() insists on.
	std::string body = be16(static_cast<std::uint16_t>(app_status >> 16U)) +
	                   be16(static_cast<std::uint16_t>(app_status & 0xFFFFU));
	body += static_cast<char>(protocol_status);
	body.append(3, '\0');
	return record(type::end_request, id, body);
}

std::string answer(std::uint16_t id, std::string_view response)
{
	return record(type::stdout_stream, id, response) + record(type::stdout_stream, id, "") +
	       end_request(id, status::request_complete);
}

params_list params_from_environment(const std::vector<std::string> &environment)
{
	params_list params;
	for (const std::string &entry : environment) {
		// Splitting at the first equals sign keeps later ones in the value: "QUERY_STRING=a=b"
		// gives the value "a=b". An entry without one becomes a name with an empty value.
		const std::size_t equals = entry.find('=');
		if (equals == std::string::npos) {
			params.emplace_back(entry, "");
		} else {
			params.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
		}
	}
	return params;
}

std::string encode(const request &to_send)
{
	std::string params;
	for (const auto &[name, value] : to_send.params) {
		params += pair(name, value);
	}
	return begin_request(to_send.id, role::responder, to_send.keep_conn) +
	       stream(type::params, to_send.id, params, to_send.record_size) +
	       stream(type::stdin_stream, to_send.id, to_send.body, to_send.record_size);
}

std::vector<record_read> decode(std::string_view bytes, std::size_t *used)
{
	std::vector<record_read> records;
	std::size_t at = 0;
	// The position moves past whole records only, so it never exceeds the size and the subtraction
	// cannot wrap.
	while (bytes.size() - at >= header_size) {
		const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
		const std::size_t content_length = (std::size_t{byte(4)} << 8U) | byte(5);
		const std::size_t padding = byte(6);
		// A record still partly in transit stays unread. With 5 content bytes and 3 of padding, 16
		// bytes must be there before it is taken.
		if (bytes.size() - at < header_size + content_length + padding) {
			break;
		}
		record_read read;
		read.version = byte(0);
		read.type = byte(1);
		read.id = static_cast<std::uint16_t>((byte(2) << 8U) | byte(3));
		read.content = std::string(bytes.substr(at + header_size, content_length));
		read.padding = static_cast<std::uint8_t>(padding);
		records.push_back(std::move(read));
		at += header_size + content_length + padding;
	}
	if (used != nullptr) {
		*used = at;
	}
	return records;
}

reply gather(const std::vector<record_read> &records, std::uint16_t id)
{
	reply gathered;
	for (const record_read &read : records) {
		// Whatever follows END_REQUEST counts as stray too, even with the right id, and no longer
		// changes the reply.
		if (read.id != id || gathered.ended) {
			++gathered.stray_records;
			continue;
		}
		switch (read.type) {
		case type::stdout_stream:
			// A record after the closing one is counted as stray, but its content is still kept.
			// If it is not empty, out_closed goes back to false.
			if (gathered.out_closed) {
				++gathered.stray_records;
			}
			gathered.out += read.content;
			gathered.out_closed = read.content.empty();
			break;
		case type::stderr_stream:
			gathered.err += read.content;
			break;
		case type::end_request:
			if (read.content.size() == 8) {
				// Going through uint8_t first keeps a byte such as 0xFF from being sign-extended
				// where char is signed.
				const auto byte = [&](std::size_t i) {
					return static_cast<std::uint32_t>(
					        static_cast<std::uint8_t>(read.content[i]));
				};
				gathered.app_status =
				        (byte(0) << 24U) | (byte(1) << 16U) | (byte(2) << 8U) | byte(3);
				gathered.protocol_status = static_cast<std::uint8_t>(byte(4));
			}
			gathered.ended = true;
			break;
		default:
			++gathered.stray_records;
			break;
		}
	}
	return gathered;
}

namespace {

// Sends what the socket takes now; a peer that has gone away takes the rest.
void send_some(int fd, std::string_view bytes, std::size_t &written)
{
	// Not waiting here lets exchange() go on reading while the peer is too busy writing to accept
	// more. MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that would
	// end the test process.
	const ssize_t sent =
	        ::send(fd, bytes.data() + written, bytes.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (sent > 0) {
		written += static_cast<std::size_t>(sent);
	} else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
		// Counting the rest as written stops exchange() from polling for POLLOUT, while an answer
		// that arrived earlier can still be read.
		written = bytes.size();
	}
}

// Reads what has arrived; false once the peer has closed.
bool receive_some(int fd, std::string &received)
{
	char chunk[16384];
	const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
	if (got > 0) {
		received.append(chunk, static_cast<std::size_t>(got));
		return true;
	}
	// A return of 0 is the peer's orderly close, and errors such as a reset count as closed too.
	// Having no data yet, or being interrupted, leaves the peer open.
	return got < 0 && (errno == EAGAIN || errno == EINTR);
}

} // namespace

reply exchange(int fd, std::string_view bytes, std::uint16_t id, int timeout_ms)
{
	using clock = std::chrono::steady_clock;
	const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
	std::string received;
	std::size_t written = 0;
	bool peer_open = true;
	for (;;) {
		reply so_far = gather(decode(received), id);
		const auto left =
		        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
		// The order of precedence is a finished reply, then a close, then the timeout, so an
		// answer that is complete when the deadline passes is still a success.
		so_far.closed_early = !so_far.ended && !peer_open;
		so_far.timed_out = !so_far.ended && peer_open && left.count() <= 0;
		if (so_far.ended || so_far.closed_early || so_far.timed_out) {
			return so_far;
		}
		// POLLOUT is asked for only while bytes remain; a writable socket would otherwise wake the
		// loop at once on each turn.
		pollfd watch{fd, static_cast<short>(POLLIN | (written < bytes.size() ? POLLOUT : 0)), 0};
		// The time left is at least 1 ms here, because the checks above return otherwise. A
		// negative value would make poll wait without limit.
		const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
		if (ready < 0 && errno != EINTR) {
			throw std::runtime_error("poll failed on the FastCGI socket");
		}
		if (ready > 0 && (watch.revents & POLLOUT) != 0) {
			send_some(fd, bytes, written);
		}
		// POLLHUP and POLLERR are reported unasked, and reading is how the loop learns of the
		// close. Each turn reads one chunk; if more is waiting, poll returns at once.
		if (ready > 0 && (watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
			peer_open = receive_some(fd, received);
		}
	}
}

} // namespace fcgi_client
