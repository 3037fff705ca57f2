#ifndef FCGI_RESPONDER_LIMITS_SOCKET_BUFFERS_H
#define FCGI_RESPONDER_LIMITS_SOCKET_BUFFERS_H

#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/types.h>

// What the kernel may hold for one connection's peer, capped so that it is
// bounded and can be counted (memory_bound.h): left to itself, Linux grows
// a TCP connection's buffers with its traffic, up to tcp_rmem's and
// tcp_wmem's maxima, and cgroup v2 charges them to the responder's group.
// Setting a size turns that growth off.
//
// The sizes asked for; Linux doubles each, and counts its own bookkeeping
// against the doubled size. Receiving: 64 KiB held of a peer's input, a
// whole upload chunk from a web server, read off 8 KiB at a time. Sending:
// 16 KiB holds several answers with their end records (each at most
// protocol_state::max_step_output); what a peer does not take beyond them
// waits in the connection's own output, which then stops reading that peer.
inline constexpr int receive_buffer_request = 32 * 1024;
inline constexpr int send_buffer_request = 8 * 1024;
inline constexpr std::uint64_t receive_buffer_size = std::uint64_t{2} * receive_buffer_request;
inline constexpr std::uint64_t send_buffer_size = std::uint64_t{2} * send_buffer_request;

// Sets both sizes on `fd`: on a listening TCP socket before its connections
// arrive (they inherit them, and the window the handshake offers follows the
// receiving size), and on a connection that did not inherit them. False,
// with errno, when the kernel refused either.
bool cap_socket_buffers(int fd);

// How a listening socket's connections come by their caps. A TCP
// connection inherits them from its listener, but for those its queue held
// when they were set (an inherited socket can bring some): so the queue is
// read just after, and each process that accepts from the socket caps that
// many of its first connections itself, since the queue is served in order.
// A Unix socket's connections inherit nothing.
struct connection_caps {
	// Its connections take the caps from it (TCP), or need them set (Unix).
	bool from_the_listener;
	// How many of its first connections a process caps itself, anyway.
	std::size_t set_at_accept;
};
connection_caps how_connections_are_capped(int listener);

// A Unix socket's connection needs only the sending size (what a peer
// sends waits against the peer's own buffer), and not at once: until it is
// set, the kernel holds at most what was written to it, so it is set before
// the write that could pass the cap, and a connection that carries one
// answer or a few never pays for the call. The most the kernel charges a
// Unix socket for one write of `bytes` (the buffer's head rounded up to a
// power of two, with its bookkeeping):
constexpr std::uint64_t unix_write_charge(std::size_t bytes) noexcept
{
	return 2 * std::uint64_t{bytes} + 2048;
}
// Sets the sending size alone; false, with errno, when the kernel refused.
bool cap_send_buffer(int fd);

// Writes `bytes` to a connection whose buffers are capped, as write(2)
// does, as a segment of its own (MSG_EOR). Linux checks the send size only
// as it starts a segment, and a write otherwise joins the last one while it
// is unsent, as it stays with a peer that does not read: the queue would
// grow a whole segment past the cap. Alone, each passes it by at most one
// write, the connection's output (protocol_state::output_capacity). A Unix
// socket ignores the flag; it checks its size at every write.
ssize_t send_segment(int fd, std::span<const std::uint8_t> bytes);

#endif
