#ifndef FCGI_RESPONDER_CONNECTION_H
#define FCGI_RESPONDER_CONNECTION_H

#include <cstddef>
#include <cstdint>
#include <span>

// One FastCGI connection's protocol state: the bytes the peer sends in, the
// records to send back out. It does no I/O of its own; the event loop feeds
// it what it reads and writes what it queues, so tests and the fuzzer drive
// it the same way the loop does.
class fcgi_connection {
      public:
	// Takes bytes the peer sent and returns how many it used. It uses fewer
	// than `size` only when its output is full or it is closing: send the
	// output, then feed the rest.
	std::size_t feed(const std::uint8_t *bytes, std::size_t size);
	// The peer closed its writing side or went away: a request in flight
	// ends with it.
	void end_of_input();

	// Records waiting to be sent, in order.
	[[nodiscard]] std::span<const std::uint8_t> output() const;
	// The first `count` bytes of output() have been sent.
	void sent(std::size_t count);

	// Close the connection once output() is empty: the request ended and
	// the peer did not ask to keep the connection, or the peer broke the
	// protocol.
	[[nodiscard]] bool closing() const;
	// A request has begun and has not ended yet; a stopping worker waits
	// for it.
	[[nodiscard]] bool busy() const;
	// Why the connection is closing through the peer's fault, one line for
	// the log; null otherwise.
	[[nodiscard]] const char *fault() const;

      private:
	// Owned by the protocol layer.
};

#endif
