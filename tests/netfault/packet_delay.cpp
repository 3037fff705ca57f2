// Holds every packet of one netfilter queue for a fixed time, then lets it
// through: a slow link, where the kernel has no netem. iptables sends the
// packets here with `-j NFQUEUE --queue-num QUEUE --queue-bypass`, so they
// pass undelayed whenever this program is not running. Usage:
//   packet_delay QUEUE MILLISECONDS
// Runs until SIGTERM or SIGINT, then lets every held packet go and exits 0.
// At most `held_packets` wait at once; the kernel drops what comes beyond,
// as a full link buffer would.

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/netfilter.h>
#include <poll.h>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <libnetfilter_queue/libnetfilter_queue.h>

namespace {

constexpr std::uint32_t held_packets = 8192;
constexpr long long longest_delay_ms = 10000;

long long now_ns()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct held_packet {
	std::uint32_t id;
	long long due_ns;
};

// Packets in arrival order; with one delay for all, that is also the order
// they fall due in.
class delay_line {
public:
	explicit delay_line(long long delay_ns) : delay_ns_(delay_ns), ring_(held_packets) {}

	// False when full, and the packet must be dropped.
	bool hold(std::uint32_t id)
	{
		if (count_ == ring_.size()) {
			return false;
		}
		ring_[(first_ + count_) % ring_.size()] = {id, now_ns() + delay_ns_};
		++count_;
		return true;
	}

	// The id of the newest packet due by `now`, taking it and every older
	// one off the line; false when none is due.
	bool take_due(long long now, std::uint32_t &newest)
	{
		bool any = false;
		while (count_ > 0 && ring_[first_].due_ns <= now) {
			newest = ring_[first_].id;
			first_ = (first_ + 1) % ring_.size();
			--count_;
			any = true;
		}
		return any;
	}

	bool take_all(std::uint32_t &newest) { return take_due(now_ns() + delay_ns_, newest); }

	// Milliseconds until the oldest packet is due, rounded up; -1 when none waits.
	[[nodiscard]] int wait_ms(long long now) const
	{
		if (count_ == 0) {
			return -1;
		}
		const long long left = ring_[first_].due_ns - now;
		return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
	}

private:
	long long delay_ns_;
	std::vector<held_packet> ring_;
	std::size_t first_ = 0;
	std::size_t count_ = 0;
};

struct queue_state {
	delay_line line;
	nfq_q_handle *queue = nullptr;
};

int on_packet(nfq_q_handle *queue, nfgenmsg * /*message*/, nfq_data *packet, void *data)
{
	auto *state = static_cast<queue_state *>(data);
	const nfqnl_msg_packet_hdr *header = nfq_get_msg_packet_hdr(packet);
	if (header == nullptr) {
		return 0;
	}
	const std::uint32_t id = ntohl(header->packet_id);
	if (!state->line.hold(id)) {
		nfq_set_verdict(queue, id, NF_DROP, 0, nullptr);
	}
	return 0;
}

bool parse_number(std::string_view text, long long lowest, long long highest, long long &value)
{
	const char *end = text.data() + text.size();
	const auto [stop, problem] = std::from_chars(text.data(), end, value);
	return problem == std::errc{} && stop == end && value >= lowest && value <= highest;
}

// Hands every message waiting on the queue's socket to on_packet.
void read_packets(nfq_handle *handle, int queue_fd, std::vector<char> &message)
{
	for (;;) {
		const ssize_t got = recv(queue_fd, message.data(), message.size(), MSG_DONTWAIT);
		if (got >= 0) {
			nfq_handle_packet(handle, message.data(), static_cast<int>(got));
		} else if (errno == ENOBUFS) {
			std::fputs("packet_delay: queue messages lost; their packets go with the next ones due\n", stderr);
		} else {
			return;
		}
	}
}

int run(std::uint16_t queue_number, long long delay_ms)
{
	sigset_t stops;
	sigemptyset(&stops);
	sigaddset(&stops, SIGTERM);
	sigaddset(&stops, SIGINT);
	if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) {
		std::perror("packet_delay: sigprocmask");
		return 1;
	}
	const int stop_fd = signalfd(-1, &stops, SFD_CLOEXEC);
	nfq_handle *handle = nfq_open();
	if (stop_fd < 0 || handle == nullptr) {
		std::perror("packet_delay: signalfd or nfq_open");
		return 1;
	}
	queue_state state{delay_line(delay_ms * 1000000LL)};
	state.queue = nfq_create_queue(handle, queue_number, on_packet, &state);
	if (state.queue == nullptr || nfq_set_mode(state.queue, NFQNL_COPY_META, 0) < 0 ||
	    nfq_set_queue_maxlen(state.queue, held_packets) < 0) {
		std::fprintf(stderr, "packet_delay: cannot bind netfilter queue %u: %s\n", queue_number,
		             std::strerror(errno));
		nfq_close(handle);
		return 1;
	}
	const int queue_fd = nfq_fd(handle);
	// Room for every held packet's message, so that the kernel never has to
	// drop one of them (a packet whose message is lost would wait forever).
	const int receive_buffer = static_cast<int>(held_packets) * 512;
	setsockopt(queue_fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer);

	std::vector<char> message(65536);
	bool stopping = false;
	while (!stopping) {
		pollfd watched[2] = {{queue_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
		if (poll(watched, 2, state.line.wait_ms(now_ns())) < 0 && errno != EINTR) {
			std::perror("packet_delay: poll");
			break;
		}
		if ((watched[1].revents & POLLIN) != 0) {
			stopping = true;
		}
		if ((watched[0].revents & POLLIN) != 0) {
			read_packets(handle, queue_fd, message);
		}
		std::uint32_t newest = 0;
		if (state.line.take_due(now_ns(), newest)) {
			nfq_set_verdict_batch(state.queue, newest, NF_ACCEPT);
		}
	}
	std::uint32_t newest = 0;
	if (state.line.take_all(newest)) {
		nfq_set_verdict_batch(state.queue, newest, NF_ACCEPT);
	}
	nfq_destroy_queue(state.queue);
	nfq_close(handle);
	close(stop_fd);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	long long queue_number = 0;
	long long delay_ms = 0;
	if (argc != 3 || !parse_number(argv[1], 0, 65535, queue_number) ||
	    !parse_number(argv[2], 0, longest_delay_ms, delay_ms)) {
		std::fputs("usage: packet_delay QUEUE MILLISECONDS (0 to 10000)\n", stderr);
		return 2;
	}
	return run(static_cast<std::uint16_t>(queue_number), delay_ms);
}
