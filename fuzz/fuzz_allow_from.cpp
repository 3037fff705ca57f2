// The --allow-from parser over any text. An entry it takes must be an
// address inet_pton reads, with a prefix of 1 to 3 digits no longer than the
// address and no bit set past it; and it must then serve that address and
// every address that differs only past the prefix, and refuse the address
// that differs in the prefix's last bit. Text it refuses must be one of
// those mistakes, and the command line must say so, naming the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/allow_list.h"
#include "base/log.h"
#include "capture_output.h"
#include "options.h"

namespace {

void require(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

bool bit_set(const std::uint8_t *address, std::size_t bit)
{
	return (address[bit / 8] & (0x80U >> (bit % 8))) != 0;
}

bool is_v4_mapped(const std::uint8_t *address)
{
	static constexpr std::uint8_t head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
	return std::memcmp(address, head, sizeof head) == 0;
}

// Whether the list serves a peer at `address` (4 or 16 bytes).
bool serves(const allow_list &list, bool v6, const std::uint8_t *address)
{
	if (v6) {
		sockaddr_in6 peer{};
		peer.sin6_family = AF_INET6;
		std::memcpy(&peer.sin6_addr, address, 16);
		return list.permits(reinterpret_cast<const sockaddr *>(&peer));
	}
	sockaddr_in peer{};
	peer.sin_family = AF_INET;
	std::memcpy(&peer.sin_addr, address, 4);
	return list.permits(reinterpret_cast<const sockaddr *>(&peer));
}

// The prefix's digits, if they are 1 to 3 decimal digits; -1 otherwise.
int prefix_of(const std::string &digits)
{
	if (digits.empty() || digits.size() > 3) {
		return -1;
	}
	int value = 0;
	for (const char c : digits) {
		if (c < '0' || c > '9') {
			return -1;
		}
		value = value * 10 + (c - '0');
	}
	return value;
}

void check_refusal_is_reported(const std::string &text)
{
	std::string flag = "--allow-from";
	std::string value = text;
	char *argv[] = {flag.data(), flag.data(), value.data(), nullptr};
	responder_options options;
	capture_output output;
	const parse_result result = parse_options(3, argv, options);
	output.restore();
	require(result == parse_result::bad_usage);
	require(output.out().empty());
	require(output.err().starts_with(startup_error_prefix()));
	require(output.err().find("'" + text + "'") != std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));
	allow_list list;
	const bool taken = list.add(text.c_str());

	const std::size_t slash = text.find('/');
	const std::string address_text = text.substr(0, slash);
	const bool v6 = address_text.find(':') != std::string::npos;
	const std::size_t bits = v6 ? 128 : 32;
	std::uint8_t address[16] = {};
	const bool address_reads = inet_pton(v6 ? AF_INET6 : AF_INET, address_text.c_str(), address) == 1;
	const int prefix = slash == std::string::npos ? static_cast<int>(bits) : prefix_of(text.substr(slash + 1));
	bool host_bits = false;
	for (std::size_t bit = prefix < 0 ? bits : static_cast<std::size_t>(prefix); bit < bits; ++bit) {
		host_bits = host_bits || bit_set(address, bit);
	}
	const bool well_formed = address_reads && prefix >= 0 && static_cast<std::size_t>(prefix) <= bits && !host_bits;
	require(taken == well_formed);
	if (!taken) {
		check_refusal_is_reported(text);
		return 0;
	}

	const auto length = static_cast<std::size_t>(prefix);
	// A peer at ::ffff:a.b.c.d is matched as the IPv4 address it is, so
	// an IPv6 network serves it only when it is written as one of those
	// (::ffff:a.b.c.d/96 or longer), and is kept as IPv4.
	const bool kept_as_v4 = !v6 || (is_v4_mapped(address) && length >= 96);
	const auto served_if_inside = [&](const std::uint8_t *peer) {
		return kept_as_v4 || !is_v4_mapped(peer) ? serves(list, v6, peer) : true;
	};
	require(served_if_inside(address));
	std::uint8_t other[16];
	for (std::size_t bit = length; bit < bits; ++bit) {
		std::memcpy(other, address, sizeof other);
		other[bit / 8] ^= static_cast<std::uint8_t>(0x80U >> (bit % 8));
		require(served_if_inside(other));
	}
	if (length > 0) {
		std::memcpy(other, address, sizeof other);
		other[(length - 1) / 8] ^= static_cast<std::uint8_t>(0x80U >> ((length - 1) % 8));
		require(!serves(list, v6, other));
	}
	if (!v6) {
		// The same peer reaching an IPv6 socket.
		std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
		std::memcpy(mapped + 12, address, 4);
		require(serves(list, true, mapped));
	}
	// A Unix socket's peer has no address to match.
	sockaddr_un local{};
	local.sun_family = AF_UNIX;
	require(!list.permits(reinterpret_cast<const sockaddr *>(&local)));
	return 0;
}
