/*
 * Plays the web server's side of a connection in memory: bytes go in through feed, and whatever
 * the connection queues is collected and acknowledged with sent before the next feed. A whole
 * request can thus be encoded, driven through and decoded without a socket or process.
 */
#include "connection_driver.h"

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

void take_output(protocol_state &connection, std::string &out)
{
	const std::span<const std::uint8_t> queued = connection.output();
	EXPECT_LE(queued.size(), protocol_state::output_capacity);
	out.append(reinterpret_cast<const char *>(queued.data()), queued.size());
	connection.sent(queued.size());
}

} // namespace

const protocol_context &default_context()
{
	// Built on the first call and kept until the program exits, so connections may hold the
	// returned reference; they all draw on one budget.
	static shared_context unlimited;
	return unlimited.context;
}

std::string drive(protocol_state &connection, std::string_view input, std::size_t piece)
{
	std::string out;
	std::size_t at = 0;
	while (at < input.size() && !connection.closing()) {
		const std::size_t end = piece == 0 ? input.size() : std::min(input.size(), at + piece);
		while (at < end && !connection.closing()) {
			const std::size_t used = connection.feed(
			        reinterpret_cast<const std::uint8_t *>(input.data()) + at, end - at);
			// Has to be read before take_output empties the queue: a feed that takes no bytes but
			// had output waiting can go on once that is sent, while one with neither would loop
			// forever.
			const bool had_output = !connection.output().empty();
			take_output(connection, out);
			if (used == 0 && !had_output && !connection.closing()) {
				ADD_FAILURE() << "the connection took nothing with its output empty, at byte "
				              << at;
				return out;
			}
			at += used;
		}
	}
	take_output(connection, out);
	return out;
}

fcgi_client::reply through_connection(const fcgi_client::request &to_send)
{
	protocol_state connection{default_context()};
	std::string out = drive(connection, fcgi_client::encode(to_send));
	EXPECT_EQ(connection.fault(), nullptr);
	EXPECT_FALSE(connection.busy());
	EXPECT_EQ(connection.closing(), !to_send.keep_conn);
	return fcgi_client::gather(fcgi_client::decode(out), to_send.id);
}
