/*
 * Parses numeric addresses and networks into binary entries and matches socket peers against them
 * bit by bit. Adding an entry checks and normalises it, so matching needs only a family test and a
 * prefix comparison. IPv4 written or arriving in mapped IPv6 form is reduced to its four IPv4
 * bytes on both sides, and the text for the log applies the same reduction.
 */
#include "base/allow_list.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

constexpr unsigned v4_bits = 32;
constexpr unsigned v6_bits = 128;
// ::ffff:0:0/96, where an IPv6 socket shows an IPv4 peer.
constexpr std::uint8_t v4_mapped_head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr unsigned v4_mapped_bits = 96;

bool is_v4_mapped(const std::uint8_t *v6)
{
	return std::memcmp(v6, v4_mapped_head, sizeof v4_mapped_head) == 0;
}

// Whether the first `prefix` bits of `a` and `b` agree.
bool same_prefix(const std::uint8_t *a, const std::uint8_t *b, unsigned prefix)
{
	const unsigned whole = prefix / 8;
	const unsigned rest = prefix % 8;
	if (std::memcmp(a, b, whole) != 0) {
		return false;
	}
	// Stops here on a whole-byte prefix: for /32 or /128 the next byte would lie past the address.
	if (rest == 0) {
		return true;
	}
	// For a /12, rest is 4: 0xff00 >> 4 is 0x0ff0, cut to 0xf0, so only the second byte's upper
	// four bits count.
	const auto mask = static_cast<std::uint8_t>(0xff00U >> rest);
	return ((a[whole] ^ b[whole]) & mask) == 0;
}

// Whether any bit past the first `prefix` of `size` bytes is set.
bool host_bits_set(const std::uint8_t *address, std::size_t size, unsigned prefix)
{
	for (std::size_t bit = prefix; bit < size * 8; ++bit) {
		if ((address[bit / 8] & (0x80U >> (bit % 8))) != 0) {
			return true;
		}
	}
	return false;
}

} // namespace

bool allow_list::add(const char *text)
{
	if (count_ == most_entries) {
		return false;
	}
	const char *slash = std::strchr(text, '/');
	const std::size_t length =
	        slash != nullptr ? static_cast<std::size_t>(slash - text) : std::strlen(text);
	char address[INET6_ADDRSTRLEN] = {};
	// An equal length is refused too, since the copy needs its terminating NUL.
	if (length == 0 || length >= sizeof address) {
		return false;
	}
	std::copy_n(text, length, address);

	network entry;
	entry.v6 = std::strchr(address, ':') != nullptr;
	if (::inet_pton(entry.v6 ? AF_INET6 : AF_INET, address, entry.bytes.data()) != 1) {
		return false;
	}
	const unsigned bits = entry.v6 ? v6_bits : v4_bits;
	entry.prefix = bits;
	if (slash != nullptr) {
		const char *digits = slash + 1;
		char *end = nullptr;
		const unsigned long prefix = std::strtoul(digits, &end, 10);
		// strtoul would accept leading blanks, a sign or no digits at all, so the first character
		// must be a digit. An overflowing number comes back as ULONG_MAX and fails the range test.
		if (digits[0] < '0' || digits[0] > '9' || *end != '\0' || end - digits > 3 || prefix > bits) {
			return false;
		}
		entry.prefix = static_cast<unsigned>(prefix);
	}
	if (host_bits_set(entry.bytes.data(), bits / 8, entry.prefix)) {
		return false;
	}
	// ::ffff:a.b.c.d/PREFIX names IPv4 peers, and is kept as IPv4.
	if (entry.v6 && entry.prefix >= v4_mapped_bits && is_v4_mapped(entry.bytes.data())) {
		std::memmove(entry.bytes.data(), entry.bytes.data() + sizeof v4_mapped_head, v4_bits / 8);
		std::memset(entry.bytes.data() + v4_bits / 8, 0, entry.bytes.size() - v4_bits / 8);
		entry.v6 = false;
		entry.prefix -= v4_mapped_bits;
	}
	entries_[count_++] = entry;
	return true;
}

bool allow_list::holds(bool v6, const std::uint8_t *address) const
{
	// Stops at count_ because an unused slot is an IPv4 entry with prefix 0, which would match
	// every IPv4 peer.
	return std::any_of(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count_),
	                   [v6, address](const network &entry) {
		                   return entry.v6 == v6 &&
		                          same_prefix(entry.bytes.data(), address, entry.prefix);
	                   });
}

bool allow_list::permits(const sockaddr *peer) const
{
	if (count_ == 0) {
		return true;
	}
	if (peer->sa_family == AF_INET) {
		const auto *in4 = reinterpret_cast<const sockaddr_in *>(peer);
		return holds(false, reinterpret_cast<const std::uint8_t *>(&in4->sin_addr));
	}
	if (peer->sa_family == AF_INET6) {
		const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(peer);
		const auto *bytes = reinterpret_cast<const std::uint8_t *>(&in6->sin6_addr);
		return is_v4_mapped(bytes) ? holds(false, bytes + sizeof v4_mapped_head) : holds(true, bytes);
	}
	return false;
}

void describe_peer(const sockaddr *peer, char *text, std::size_t size)
{
	const void *host = nullptr;
	int family = peer->sa_family;
	if (family == AF_INET) {
		host = &reinterpret_cast<const sockaddr_in *>(peer)->sin_addr;
	} else if (family == AF_INET6) {
		const auto *bytes = reinterpret_cast<const std::uint8_t *>(
		        &reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr);
		host = bytes;
		if (is_v4_mapped(bytes)) {
			host = bytes + sizeof v4_mapped_head;
			family = AF_INET;
		}
	}
	// host stays null for other families, and inet_ntop also fails when the text does not fit.
	if (host == nullptr || ::inet_ntop(family, host, text, static_cast<socklen_t>(size)) == nullptr) {
		(void)std::snprintf(text, size, "a peer of another family");
	}
}
