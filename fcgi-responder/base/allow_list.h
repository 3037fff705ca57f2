#ifndef FCGI_RESPONDER_BASE_ALLOW_LIST_H
#define FCGI_RESPONDER_BASE_ALLOW_LIST_H

#include <array>
#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

// The peers a TCP listener serves, from --allow-from: addresses or networks
// (ADDRESS/PREFIX), IPv4 and IPv6. An IPv4 peer reaching an IPv6 socket
// arrives as ::ffff:a.b.c.d and is matched as the IPv4 address it is.
// Pure: no system calls, so a sandboxed worker (or any listener's accept)
// can ask it.
class allow_list {
      public:
	// Entries a list holds at most; more is a usage error.
	static constexpr std::size_t most_entries = 64;

	// Adds "ADDRESS" or "ADDRESS/PREFIX" (numeric; PREFIX up to 32 or 128).
	// False, with the list unchanged, for anything else, for an address with
	// bits set past its prefix (10.0.0.1/8 is a mistake for 10.0.0.0/8) and
	// when the list is full.
	bool add(const char *text);

	// An empty list (no --allow-from) permits every peer; otherwise only IPv4
	// and IPv6 peers inside an entry. Peers of other families (a Unix
	// socket's) are refused by a non-empty list.
	[[nodiscard]] bool permits(const sockaddr *peer) const;

	[[nodiscard]] bool empty() const
	{
		return count_ == 0;
	}
	[[nodiscard]] bool full() const
	{
		return count_ == most_entries;
	}

      private:
	struct network {
		bool v6 = false;
		// The address, network byte order; IPv4 in the first 4 bytes.
		std::array<std::uint8_t, 16> bytes{};
		unsigned prefix = 0;
	};

	[[nodiscard]] bool holds(bool v6, const std::uint8_t *address) const;

	std::array<network, most_entries> entries_{};
	std::size_t count_ = 0;
};

// A peer's address as the log shows it, NUL-terminated in `text` (room for
// INET6_ADDRSTRLEN): an IPv4 peer that reached an IPv6 socket as
// ::ffff:a.b.c.d as the IPv4 address it is, as it was matched. Pure too.
void describe_peer(const sockaddr *peer, char *text, std::size_t size);

#endif
