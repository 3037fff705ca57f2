#ifndef FCGI_RESPONDER_SOCKET_BUFFERS_H
#define FCGI_RESPONDER_SOCKET_BUFFERS_H

#include <cstdint>
#include <span>

#include <sys/types.h>

// What the kernel may hold for one connection's peer, capped, so that it is
// bounded and can be counted (memory_bound.h): left to itself, Linux grows
// a TCP connection's buffers with its traffic, up to tcp_wmem's and
// tcp_rmem's maxima (4 MiB and 32 MiB on Debian 12), and cgroup v2 charges
// them to the responder's group. Setting a size turns that growth off.
//
// The sizes asked for; Linux doubles each (the other half is its room for
// the buffers' own bookkeeping, which it counts against the size too).
// Receiving: the kernel then holds at most 64 KiB of a peer's input, what
// the worker's one read buffer looks at in one go (event_loop.cpp), so one
// look still sees all that waits, a whole upload chunk from a web server.
// Sending: an answer with its end records is at most about 2 KiB
// (fcgi_connection::max_step_output); 16 KiB holds several, and what a peer
// does not take beyond them waits in the connection's own 2 KiB, which stops
// reading that peer (fcgi_connection::feed).
inline constexpr int receive_buffer_request = 32 * 1024;
inline constexpr int send_buffer_request = 8 * 1024;
inline constexpr std::uint64_t receive_buffer_size = std::uint64_t{2} * receive_buffer_request;
inline constexpr std::uint64_t send_buffer_size = std::uint64_t{2} * send_buffer_request;

// Sets both sizes on `fd`: on a listening TCP socket before its connections
// arrive (they inherit them, and the window the handshake offers follows the
// receiving size), and on each accepted connection, since a Unix socket's
// connections do not inherit them. False, with errno, when the kernel
// refused either.
bool cap_socket_buffers(int fd);

// Writes `bytes` to a connection whose buffers are capped, as write(2) does,
// each write a segment of its own (MSG_EOR). Linux checks the send buffer's
// size only as it starts a segment, and a write otherwise joins the last
// one while it is unsent, which a peer that does not read keeps it: the
// queue would grow one whole segment (64 KiB, the largest the kernel makes
// by default) past the cap. Written alone, it passes the cap by at most one
// write: the connection's output, 2 KiB (fcgi_connection::output_capacity).
// A Unix socket ignores the flag; it checks its size at every write.
ssize_t send_capped(int fd, std::span<const std::uint8_t> bytes);

#endif
