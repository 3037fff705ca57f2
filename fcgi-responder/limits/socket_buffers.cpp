/*
 * Sets the kernel's buffer sizes on sockets, and tells from a listener which of its connections
 * need them set one by one, which holds only once cap_socket_buffers has run on it.
 */
#include "limits/socket_buffers.h"

#include <cstdint>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

bool cap_socket_buffers(int fd)
{
	// The first refusal ends the chain, so errno is that of the call that failed.
	return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_request,
	                    sizeof receive_buffer_request) == 0 &&
	       cap_send_buffer(fd);
}

bool cap_send_buffer(int fd)
{
	return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_request, sizeof send_buffer_request) == 0;
}

connection_caps how_connections_are_capped(int listener)
{
	sockaddr_storage own{};
	socklen_t size = sizeof own;
	// A failed getsockname falls through to the TCP query, and if that fails too, every connection
	// is capped at accept.
	if (::getsockname(listener, reinterpret_cast<sockaddr *>(&own), &size) == 0 &&
	    own.ss_family == AF_UNIX) {
		return {false, 0};
	}
	// On a listening socket, Linux reports its queue's length as the
	// segments not yet acknowledged. Unread, every connection is capped.
	tcp_info info{};
	socklen_t info_size = sizeof info;
	if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &info_size) != 0 ||
	    info.tcpi_state != TCP_LISTEN) {
		return {true, SIZE_MAX};
	}
	return {true, info.tcpi_unacked};
}

ssize_t send_segment(int fd, std::span<const std::uint8_t> bytes)
{
	return ::send(fd, bytes.data(), bytes.size(), MSG_EOR);
}
