#include "metrics/endpoint.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/version.h"
#include "limits/socket_buffers.h"
#include "metrics/http_request.h"

namespace {

constexpr std::string_view not_found_answer = "HTTP/1.1 404 Not Found\r\n"
                                              "Content-Type: text/plain\r\n"
                                              "Content-Length: 10\r\n"
                                              "Connection: close\r\n"
                                              "\r\n"
                                              "not found\n";
constexpr std::string_view bad_request_answer = "HTTP/1.1 400 Bad Request\r\n"
                                                "Content-Type: text/plain\r\n"
                                                "Content-Length: 12\r\n"
                                                "Connection: close\r\n"
                                                "\r\n"
                                                "bad request\n";
constexpr std::string_view metrics_head = "HTTP/1.1 200 OK\r\n"
                                          "Content-Type: text/plain; version=0.0.4\r\n"
                                          "Connection: close\r\n"
                                          "Content-Length: ";

// Where a peer connects from, for sharing out the exchanges: its IPv4
// address, or the /64 of its IPv6 one (an IPv4-mapped one as IPv4); all
// zero for a Unix socket's peers, which are one source.
using peer_source = std::array<std::uint8_t, 16>;

peer_source source_of(const sockaddr_storage &peer)
{
	constexpr std::size_t ipv6_prefix_bytes = 8;
	constexpr std::size_t mapped_ipv4_at = 12;
	peer_source source{};
	if (peer.ss_family == AF_INET) {
		const auto &ipv4 = reinterpret_cast<const sockaddr_in &>(peer);
		std::memcpy(source.data() + mapped_ipv4_at, &ipv4.sin_addr, sizeof ipv4.sin_addr);
	} else if (peer.ss_family == AF_INET6) {
		const auto &ipv6 = reinterpret_cast<const sockaddr_in6 &>(peer);
		const bool mapped = IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr);
		const std::size_t kept = mapped ? source.size() : ipv6_prefix_bytes;
		std::memcpy(source.data(), &ipv6.sin6_addr, kept);
		if (mapped) {
			std::fill_n(source.begin(), mapped_ipv4_at, std::uint8_t{0});
		}
	}
	return source;
}

} // namespace

struct metrics_endpoint::exchange {
	int fd = -1;
	peer_source source{};
	long long accepted_ms = 0;
	// Which of two accepted in the same millisecond came first.
	std::uint64_t sequence = 0;
	std::size_t received = 0;
	// Answered: the rest of the answer is being sent, or it has been sent and
	// what the client still sends is read and dropped until it closes.
	bool answered = false;
	bool sent = false;
	std::size_t out_begin = 0;
	std::size_t out_end = 0;
	char in[request_capacity];
	char out[answer_capacity];
};

metrics_endpoint::metrics_endpoint(int listener, const allow_list &allowed, const metrics_source &source)
    : listener_(listener), allowed_(allowed), source_(source),
      exchanges_(std::make_unique_for_overwrite<exchange[]>(max_exchanges))
{
	for (std::size_t i = 0; i < max_exchanges; ++i) {
		exchanges_[i].fd = -1;
	}
}

metrics_endpoint::~metrics_endpoint()
{
	release();
}

bool metrics_endpoint::attach(int epoll, std::uint64_t first_tag)
{
	epoll_ = epoll;
	first_tag_ = first_tag;
	update_accepting();
	return accepting_;
}

bool metrics_endpoint::owns(std::uint64_t tag) const
{
	return tag >= first_tag_ && tag <= first_tag_ + max_exchanges;
}

void metrics_endpoint::handle(std::uint64_t tag, long long /*now*/)
{
	if (tag == first_tag_) {
		// Taken in expire(), after the round's other events.
		accept_waiting_ = true;
		return;
	}
	exchange &peer = exchanges_[tag - first_tag_ - 1];
	if (peer.fd < 0) {
		return;
	}
	if (!peer.answered) {
		read_request(peer);
	} else if (!peer.sent) {
		send_answer(peer);
	} else {
		drain(peer);
	}
}

void metrics_endpoint::accept_exchanges(long long now)
{
	// As many accepts as there are exchanges, refused peers included, so a
	// flood of them cannot hold the supervisor here.
	for (std::size_t tries = 0; tries < max_exchanges; ++tries) {
		sockaddr_storage peer_address{};
		socklen_t address_size = sizeof peer_address;
		const int fd = ::accept4(listener_, reinterpret_cast<sockaddr *>(&peer_address),
		                         &address_size, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
				log_warning("cannot accept a connection for the metrics: %s",
				            std::strerror(errno));
			}
			break;
		}
		if (!allowed_.permits(reinterpret_cast<const sockaddr *>(&peer_address))) {
			metrics::count(metrics::event::peer_refused);
			::close(fd);
			continue;
		}
		// Its buffers are capped like a worker's connections', as the memory
		// bound counts them (memory_bound.h): a TCP connection has its
		// listener's sizes already, a Unix one needs them set.
		if (!cap_socket_buffers(fd)) {
			log_warning("cannot cap a metrics connection's buffers; closing it: %s",
			            std::strerror(errno));
			::close(fd);
			continue;
		}
		if (open_ == max_exchanges) {
			make_room();
		}
		std::size_t i = 0;
		while (exchanges_[i].fd >= 0) {
			++i;
		}
		exchange &peer = exchanges_[i];
		peer.fd = fd;
		peer.source = source_of(peer_address);
		peer.accepted_ms = now;
		peer.sequence = ++accepted_;
		peer.received = 0;
		peer.answered = false;
		peer.sent = false;
		++open_;
		epoll_event event{};
		event.events = EPOLLIN;
		event.data.u64 = first_tag_ + 1 + i;
		if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
			log_warning("cannot wait on a metrics connection: %s", std::strerror(errno));
			close_exchange(peer);
			continue;
		}
		// A scraper sends its request with the connection: answer it now,
		// before newer connections can make it the one that waited longest.
		read_request(peer);
	}
}

// Every exchange is taken: the oldest of the source holding the most goes,
// so that one source, however fast it connects, closes only its own; and
// of that source's, one still waiting for its request before one whose
// answer is on its way, so a scraper sharing an address with a flood still
// gets the answer it asked for.
void metrics_endpoint::make_room()
{
	// Of one source's exchanges, one still waiting for its request goes
	// first, then the oldest.
	const auto goes_before = [](const exchange &peer, const exchange &other) {
		return peer.answered != other.answered ? !peer.answered : peer.sequence < other.sequence;
	};
	exchange *chosen = nullptr;
	std::size_t chosen_holds = 0;
	for (std::size_t i = 0; i < max_exchanges; ++i) {
		exchange &peer = exchanges_[i];
		if (peer.fd < 0) {
			continue;
		}
		std::size_t holds = 0;
		for (std::size_t j = 0; j < max_exchanges; ++j) {
			holds += static_cast<std::size_t>(exchanges_[j].fd >= 0 &&
			                                  exchanges_[j].source == peer.source);
		}
		if (chosen == nullptr || holds > chosen_holds ||
		    (holds == chosen_holds && goes_before(peer, *chosen))) {
			chosen = &peer;
			chosen_holds = holds;
		}
	}
	if (chosen != nullptr) {
		cut(*chosen, metrics::metrics_cut::made_room);
	}
}

// The listener is watched for as long as the endpoint runs: a newcomer
// finding every exchange taken makes room for itself (make_room).
void metrics_endpoint::update_accepting()
{
	if (accepting_ || epoll_ < 0) {
		return;
	}
	epoll_event event{};
	event.events = EPOLLIN;
	event.data.u64 = first_tag_;
	if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event) != 0) {
		log_error("cannot wait for metrics connections: %s", std::strerror(errno));
		return;
	}
	accepting_ = true;
}

void metrics_endpoint::read_request(exchange &peer)
{
	const ssize_t got = ::read(peer.fd, peer.in + peer.received, request_capacity - peer.received);
	if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
		return;
	}
	if (got <= 0) {
		// Gone before its request ended: nobody to answer.
		close_exchange(peer);
		return;
	}
	peer.received += static_cast<std::size_t>(got);
	const http_verdict said = judge_http_request({peer.in, peer.received}, request_capacity);
	if (said != http_verdict::incomplete) {
		answer(peer, said);
	}
}

void metrics_endpoint::answer(exchange &peer, http_verdict said)
{
	peer.answered = true;
	if (said != http_verdict::metrics) {
		const std::string_view fixed =
		        said == http_verdict::not_found ? not_found_answer : bad_request_answer;
		std::memcpy(peer.out, fixed.data(), fixed.size());
		peer.out_begin = 0;
		peer.out_end = fixed.size();
		send_answer(peer);
		return;
	}
	// The text goes after room for the head, and the head, once the text's
	// length is known, right before it.
	metrics::totals values;
	source_.current(values);
	char *const text = peer.out + head_room;
	const std::size_t text_size =
	        metrics::render_text(values, responder_version, text, metrics::text_capacity);
	char head[head_room];
	std::memcpy(head, metrics_head.data(), metrics_head.size());
	char *end = std::to_chars(head + metrics_head.size(), head + sizeof head, text_size).ptr;
	end = std::copy_n("\r\n\r\n", 4, end);
	const auto head_size = static_cast<std::size_t>(end - head);
	peer.out_begin = head_room - head_size;
	peer.out_end = head_room + text_size;
	std::memcpy(peer.out + peer.out_begin, head, head_size);
	send_answer(peer);
}

void metrics_endpoint::send_answer(exchange &peer)
{
	while (peer.out_begin < peer.out_end) {
		const ssize_t put =
		        ::write(peer.fd, peer.out + peer.out_begin, peer.out_end - peer.out_begin);
		if (put < 0 && errno == EAGAIN) {
			watch(peer, EPOLLOUT);
			return;
		}
		if (put < 0 && errno == EINTR) {
			continue;
		}
		if (put <= 0) {
			close_exchange(peer);
			return;
		}
		peer.out_begin += static_cast<std::size_t>(put);
	}
	// Sent: end the answer, and read what the client still sends until it
	// closes too, so the close never turns into a reset that costs it the
	// answer.
	peer.sent = true;
	if (::shutdown(peer.fd, SHUT_WR) != 0) {
		close_exchange(peer);
		return;
	}
	watch(peer, EPOLLIN);
}

void metrics_endpoint::drain(exchange &peer)
{
	const ssize_t got = ::read(peer.fd, peer.in, request_capacity);
	if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) {
		return;
	}
	close_exchange(peer);
}

void metrics_endpoint::watch(exchange &peer, std::uint32_t events)
{
	epoll_event event{};
	event.events = events;
	event.data.u64 = first_tag_ + 1 + static_cast<std::uint64_t>(&peer - exchanges_.get());
	if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, peer.fd, &event) != 0) {
		close_exchange(peer);
	}
}

void metrics_endpoint::close_exchange(exchange &peer)
{
	::close(peer.fd);
	peer.fd = -1;
	--open_;
}

// Closes an exchange before its time; counted when its answer had not left.
void metrics_endpoint::cut(exchange &peer, metrics::metrics_cut why)
{
	if (!peer.sent) {
		metrics::count(why);
	}
	close_exchange(peer);
}

// Until the request has arrived, its short deadline; then the exchange's.
long long metrics_endpoint::deadline(const exchange &peer)
{
	return peer.accepted_ms + (peer.answered ? exchange_ms : request_ms);
}

void metrics_endpoint::expire(long long now)
{
	for (std::size_t i = 0; i < max_exchanges; ++i) {
		exchange &peer = exchanges_[i];
		if (peer.fd >= 0 && deadline(peer) <= now) {
			cut(peer, peer.answered ? metrics::metrics_cut::exchange_timeout
			                        : metrics::metrics_cut::request_timeout);
		}
	}
	if (accept_waiting_) {
		accept_waiting_ = false;
		accept_exchanges(now);
	}
}

long long metrics_endpoint::next_deadline() const
{
	long long next = -1;
	for (std::size_t i = 0; i < max_exchanges; ++i) {
		const exchange &peer = exchanges_[i];
		if (peer.fd >= 0 && (next < 0 || deadline(peer) < next)) {
			// cppcheck-suppress useStlAlgorithm
			next = deadline(peer);
		}
	}
	return next;
}

void metrics_endpoint::release() const
{
	for (std::size_t i = 0; i < max_exchanges; ++i) {
		if (exchanges_[i].fd >= 0) {
			::close(exchanges_[i].fd);
		}
	}
	::close(listener_);
}
