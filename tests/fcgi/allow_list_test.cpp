// Which peers --allow-from lets in: each way an entry is written, and each
// kind of peer address accept4 can return, IPv4-mapped IPv6 included.
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/allow_list.h"

namespace {

// A peer's address as accept4 fills it in: IPv4, IPv6 (an IPv4 peer on an
// IPv6 socket shows as ::ffff:a.b.c.d), or a Unix socket's for "unix".
sockaddr_storage peer_address(const std::string &text)
{
	sockaddr_storage storage{};
	if (text == "unix") {
		reinterpret_cast<sockaddr_un &>(storage).sun_family = AF_UNIX;
	} else if (text.find(':') != std::string::npos) {
		auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
		in6.sin6_family = AF_INET6;
		in6.sin6_port = htons(40000);
		EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr), 1) << text;
	} else {
		auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
		in4.sin_family = AF_INET;
		in4.sin_port = htons(40000);
		EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &in4.sin_addr), 1) << text;
	}
	return storage;
}

struct permit_case {
	std::vector<std::string> allowed;
	std::string peer;
	bool permitted;
};

// "allow_10_0_0_0_8_peer_11_0_0_1": the row's entries and peer, as a name.
std::string row_name(const testing::TestParamInfo<permit_case> &row)
{
	std::string name = "allow";
	for (const std::string &entry : row.param.allowed) {
		name += "_" + entry;
	}
	name += "_peer_" + row.param.peer;
	for (char &c : name) {
		if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
			c = '_';
		}
	}
	return name;
}

class allow_list_permits : public testing::TestWithParam<permit_case> {};

TEST_P(allow_list_permits, exactly_the_peers_inside_an_entry)
{
	const permit_case &row = GetParam();
	allow_list list;
	for (const std::string &entry : row.allowed) {
		ASSERT_TRUE(list.add(entry.c_str())) << entry;
	}
	const sockaddr_storage peer = peer_address(row.peer);
	EXPECT_EQ(list.permits(reinterpret_cast<const sockaddr *>(&peer)), row.permitted);
}

INSTANTIATE_TEST_SUITE_P(
        allow_from, allow_list_permits,
        testing::Values(
                // No --allow-from: every peer, as without the flag.
                permit_case{{}, "192.0.2.7", true}, permit_case{{}, "2001:db8::7", true},
                permit_case{{}, "unix", true},
                // One address.
                permit_case{{"127.0.0.2"}, "127.0.0.2", true},
                permit_case{{"127.0.0.2"}, "127.0.0.3", false},
                permit_case{{"127.0.0.2/32"}, "127.0.0.2", true},
                // Networks, on and off byte boundaries.
                permit_case{{"10.0.0.0/8"}, "10.255.1.2", true},
                permit_case{{"10.0.0.0/8"}, "11.0.0.1", false},
                permit_case{{"192.168.4.0/22"}, "192.168.7.255", true},
                permit_case{{"192.168.4.0/22"}, "192.168.8.0", false},
                permit_case{{"192.168.4.0/22"}, "192.168.3.255", false},
                permit_case{{"0.0.0.0/0"}, "203.0.113.9", true},
                // Several entries: any one of them.
                permit_case{{"10.0.0.0/8", "172.16.0.0/12"}, "172.31.255.255", true},
                permit_case{{"10.0.0.0/8", "172.16.0.0/12"}, "172.32.0.0", false},
                // IPv6.
                permit_case{{"::1"}, "::1", true}, permit_case{{"::1"}, "::2", false},
                permit_case{{"2001:db8::/32"}, "2001:db8:ffff::1", true},
                permit_case{{"2001:db8::/32"}, "2001:db9::1", false},
                permit_case{{"fc00::/7"}, "fdff::1", true},
                permit_case{{"fc00::/7"}, "fe00::1", false},
                permit_case{{"::/0"}, "2001:db8::1", true},
                // An IPv4 peer reaching an IPv6 socket is matched as IPv4,
                // and IPv4 entries never match other IPv6 peers.
                permit_case{{"127.0.0.2"}, "::ffff:127.0.0.2", true},
                permit_case{{"127.0.0.2"}, "::ffff:127.0.0.3", false},
                permit_case{{"10.0.0.0/8"}, "::ffff:10.1.2.3", true},
                permit_case{{"0.0.0.0/0"}, "2001:db8::1", false},
                permit_case{{"0.0.0.0/0"}, "::7f00:2", false},
                // An entry written in the mapped form names IPv4 peers.
                permit_case{{"::ffff:127.0.0.2"}, "127.0.0.2", true},
                permit_case{{"::ffff:10.0.0.0/104"}, "10.9.8.7", true},
                permit_case{{"::ffff:10.0.0.0/104"}, "11.9.8.7", false},
                // An IPv6 entry is no IPv4 one, nor the other way round.
                permit_case{{"::/0"}, "127.0.0.1", false},
                permit_case{{"::1"}, "0.0.0.1", false},
                // A list never lets in a peer that has no IP address.
                permit_case{{"0.0.0.0/0", "::/0"}, "unix", false}),
        row_name);

// Entries --allow-from refuses, leaving the list as it was.
class allow_list_refuses : public testing::TestWithParam<std::string> {};

TEST_P(allow_list_refuses, what_is_not_an_address_or_network)
{
	allow_list list;
	EXPECT_FALSE(list.add(GetParam().c_str()));
	EXPECT_TRUE(list.empty());
}

INSTANTIATE_TEST_SUITE_P(allow_from, allow_list_refuses,
                         testing::Values("", "localhost", "127.0.0", "127.0.0.1/", "127.0.0.1/33",
                                         "127.0.0.1/-1", "127.0.0.1/+8", "127.0.0.1/8x",
                                         "127.0.0.1/0008", "10.0.0.1/8", "::1/129", "2001:db8::1/32",
                                         "[::1]", "::1/", "1.2.3.4/32/1", "256.0.0.1",
                                         "127.0.0.1 ", " 127.0.0.1",
                                         "1234:5678:9abc:def0:1234:5678:9abc:def0:1"));

TEST(allow_list_bound, holds_at_most_its_stated_number_of_entries)
{
	allow_list list;
	for (std::size_t i = 0; i < allow_list::most_entries; ++i) {
		const std::string entry = "10.0." + std::to_string(i) + ".0/24";
		ASSERT_TRUE(list.add(entry.c_str())) << entry;
	}
	EXPECT_TRUE(list.full());
	EXPECT_FALSE(list.add("192.0.2.1"));
	const sockaddr_storage last = peer_address("10.0.63.9");
	const sockaddr_storage outside = peer_address("192.0.2.1");
	EXPECT_TRUE(list.permits(reinterpret_cast<const sockaddr *>(&last)));
	EXPECT_FALSE(list.permits(reinterpret_cast<const sockaddr *>(&outside)));
}

// A peer as the log names it: an IPv4 peer on an IPv6 socket by the IPv4
// address it is.
TEST(allow_list_peer, is_described_as_it_was_matched)
{
	const std::pair<std::string, std::string> cases[] = {
	        {"192.0.2.7", "192.0.2.7"},
	        {"::ffff:192.0.2.7", "192.0.2.7"},
	        {"2001:db8::1", "2001:db8::1"},
	        {"::1", "::1"},
	        {"::fffe:c000:207", "::fffe:c000:207"},
	        {"unix", "a peer of another family"},
	};
	for (const auto &[peer, described] : cases) {
		const sockaddr_storage address = peer_address(peer);
		char text[INET6_ADDRSTRLEN];
		describe_peer(reinterpret_cast<const sockaddr *>(&address), text, sizeof text);
		EXPECT_EQ(std::string(text), described) << peer;
	}
}

} // namespace
