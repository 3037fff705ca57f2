/*
 * Caps a socket's kernel buffers and writes to it; when the receiving size is refused, the sending
 * size is not tried.
 */
#include "socket_buffers.h"

#include <sys/socket.h>

bool cap_socket_buffers(int fd)
{
	return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_request,
	                    sizeof receive_buffer_request) == 0 &&
	       ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_request,
	                    sizeof send_buffer_request) == 0;
}

ssize_t send_capped(int fd, std::span<const std::uint8_t> bytes)
{
	return ::send(fd, bytes.data(), bytes.size(), MSG_EOR);
}
