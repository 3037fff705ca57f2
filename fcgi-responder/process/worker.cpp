#include "process/worker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "limits/socket_buffers.h"
#include "metrics/counters.h"
#include "monotonic_clock.h"
#include "process/sandbox.h"
#include "process/signals.h"
#include "protocol/protocol_state.h"

namespace {

// One buffer for the whole worker: a connection's input is read into it and
// fed to its protocol state at once, so no connection holds a buffer of its
// own while its answers leave. A read takes at most read_size bytes: what
// the protocol state could not take yet because the peer is not reading its
// answers is all a connection ever keeps, in a mapping of its own (see
// keep_unread), and this bounds it; what the peer sends beyond that waits in
// its socket. A lingering connection's input is dropped, a buffer at a time.
constexpr std::size_t scratch_size = std::size_t{64} * 1024;
constexpr std::size_t read_size = std::size_t{8} * 1024;
static_assert(read_size <= scratch_size);
constexpr int events_per_wait = 64;
// Blocks this large or larger are mapped, not taken from the heap.
constexpr int mapped_value_threshold = 128 * 1024;
// One accept per wake-up: the listening socket is watched level-triggered,
// so a queue of connections wakes a worker again at once, one connection
// per round beside the others' events, and the workers sharing the socket
// share them; a second accept would find the queue empty nearly always,
// a failed system call per connection.
constexpr int accepts_per_wake = 1;
// After an answer that did not end its request cleanly (an abort, an
// answer before the end of STDIN, a fault, or input left unread), what the
// peer still sends is read and dropped for this long before the close, so
// that the close does not become a reset that costs the peer the answer.
constexpr long long linger_ms = 5000;
// On a stop, a connection with no request in flight gets this long (from
// the stop, within the grace period) for one more, and closes after its
// answer, or when the window ends without one. Closing it at once would
// race the web server's next request: nginx connects first and writes its
// request a moment later, and sends again neither a request that fails on
// a connection it has just opened nor a POST that fails on a kept one.
constexpr long long stop_window_ms = 1000;
// When that window ends, an answered connection still lingering is read
// at most this many times over (of the scratch buffer) before its close.
constexpr int last_drain_reads = 16;
// How long accepting rests after running out of descriptors or memory.
constexpr long long accept_pause_ms = 1000;
// Refused peers, and requests refused for memory, are counted and logged
// at most this often.
constexpr long long refusal_log_interval_ms = 1000;

// The tag of the listener's events, after the signals' (process/signals.h);
// a connection's event carries its (aligned) address instead.
constexpr std::uint64_t listener_tag = signals_tag + 1;

std::uint8_t scratch[scratch_size];

struct connection;

// Connections in the order their deadlines fall. Every deadline in one queue
// is the time a connection joined it plus the same span, so joining at the
// back keeps the order, and the next deadline is always at the front.
class deadline_queue {
      public:
	explicit deadline_queue(long long span_ms) : span_ms_(span_ms)
	{}
	void join(connection &member, long long now);
	void leave(connection &member);
	[[nodiscard]] connection *front() const
	{
		return front_;
	}

      private:
	long long span_ms_;
	connection *front_ = nullptr;
	connection *back_ = nullptr;
};

struct connection {
	explicit connection(const protocol_context &context) noexcept : protocol(context)
	{}

	int fd = -1;
	protocol_state protocol;
	deadline_queue *queue = nullptr;
	connection *ahead = nullptr;
	connection *behind = nullptr;
	long long deadline_ms = 0;
	// requests_ended() when the deadline was last set, and when the stop
	// began.
	std::size_t requests_ended = 0;
	std::size_t ended_at_stop = 0;
	bool input_ended = false;
	// The socket broke: close it without further ado.
	bool failed = false;
	// Registered for writability (output waits) instead of readability.
	bool waiting_to_write = false;
	// Input read and not taken yet, because the output was blocked: the
	// first unread_size bytes of a mapping of read_size bytes; null
	// otherwise.
	std::uint8_t *unread = nullptr;
	std::size_t unread_size = 0;
	// The protocol state closed with input of the peer's it had not taken,
	// or with more perhaps still in the socket.
	bool input_left = false;
	// Answered and shut down for writing; reading what is left.
	bool lingering = false;
	bool closed = false;
	// Its send buffer has its cap, and until then what the kernel may
	// charge for what was written to it (socket_buffers.h).
	bool send_buffer_capped = true;
	std::uint32_t charged_before_the_cap = 0;
};

// A connection whose output is blocked keeps one read's worth of input.
static_assert(sizeof(connection) + read_size <= connection_memory,
              "a connection must stay within what the memory bound counts for it");

void deadline_queue::join(connection &member, long long now)
{
	member.queue = this;
	member.deadline_ms = now + span_ms_;
	member.ahead = back_;
	member.behind = nullptr;
	(back_ != nullptr ? back_->behind : front_) = &member;
	back_ = &member;
}

void deadline_queue::leave(connection &member)
{
	(member.ahead != nullptr ? member.ahead->behind : front_) = member.behind;
	(member.behind != nullptr ? member.behind->ahead : back_) = member.ahead;
	member.ahead = nullptr;
	member.behind = nullptr;
	member.queue = nullptr;
}

// A connection whose send buffer is not capped yet gets the cap before a
// write that could take what the kernel holds for it past the cap.
bool keep_within_send_cap(connection &peer, std::size_t bytes)
{
	const std::uint64_t charged = peer.charged_before_the_cap + unix_write_charge(bytes);
	if (charged <= send_buffer_size) {
		peer.charged_before_the_cap = static_cast<std::uint32_t>(charged);
		return true;
	}
	peer.send_buffer_capped = true;
	if (cap_send_buffer(peer.fd)) {
		return true;
	}
	log_warning("cannot cap a connection's buffers; closing it: %s", std::strerror(errno));
	return false;
}

// The socket broke, or its cap could not be set: the connection ends with
// nothing more read or sent. Always false, for flush to return.
bool break_off(connection &peer)
{
	peer.failed = true;
	peer.input_ended = true;
	peer.protocol.end_of_input();
	return false;
}

// Sends what the protocol state has queued, as far as the socket takes it.
// False when the peer has gone.
bool flush(connection &peer)
{
	for (;;) {
		const auto pending = peer.protocol.output();
		if (pending.empty()) {
			return true;
		}
		if (!peer.send_buffer_capped && !keep_within_send_cap(peer, pending.size())) {
			return break_off(peer);
		}
		const ssize_t put = send_segment(peer.fd, pending);
		if (put > 0) {
			peer.protocol.sent(static_cast<std::size_t>(put));
		} else if (put < 0 && errno == EAGAIN) {
			return true;
		} else if (put >= 0 || errno != EINTR) {
			return break_off(peer);
		}
	}
}

// Feeds bytes to the protocol state and returns how many it took. It stops
// taking them when its output is full and the peer is not reading it, or
// when it is closing.
std::size_t take(connection &peer, const std::uint8_t *bytes, std::size_t size)
{
	std::size_t taken = 0;
	while (taken < size) {
		const bool had_room = peer.protocol.output().empty();
		const std::size_t used = peer.protocol.feed(bytes + taken, size - taken);
		taken += used;
		if (taken == size || peer.protocol.closing()) {
			return taken;
		}
		if (!flush(peer) || !peer.protocol.output().empty()) {
			return taken;
		}
		if (used == 0 && had_room) {
			log_warning("the protocol state took no input and has nothing to send; closing the "
			            "connection");
			peer.failed = true;
			return taken;
		}
	}
	return taken;
}

void release_unread(connection &peer)
{
	if (peer.unread != nullptr) {
		(void)::munmap(peer.unread, read_size);
		peer.unread = nullptr;
	}
	peer.unread_size = 0;
}

// Keeps input the protocol state could not take while its output is
// blocked, until the output drains. A mapping, not the heap: it goes back
// to the system whole when the connection takes the rest, in whatever order
// connections unblock.
void keep_unread(connection &peer, const std::uint8_t *bytes, std::size_t size)
{
	if (peer.unread == nullptr) {
		void *room = ::mmap(nullptr, read_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
		                    -1, 0);
		if (room == MAP_FAILED) {
			log_warning(
			        "no memory to keep a connection's input while its output waits; closing it");
			peer.failed = true;
			return;
		}
		peer.unread = static_cast<std::uint8_t *>(room);
	}
	// The bytes come from the scratch buffer or from the front of this
	// mapping itself: memmove.
	std::memmove(peer.unread, bytes, size);
	peer.unread_size = size;
}

// What the protocol state did not take of `size` bytes it was offered, of
// which it took `taken`: dropped if it is closing (noted, so the close
// lingers), kept if its output is blocked.
void leave_rest(connection &peer, const std::uint8_t *bytes, std::size_t size, std::size_t taken)
{
	if (peer.protocol.closing()) {
		peer.input_left = peer.input_left || taken < size;
		release_unread(peer);
	} else if (taken < size && !peer.failed) {
		keep_unread(peer, bytes + taken, size - taken);
	} else if (taken == size) {
		release_unread(peer);
	}
}

// Once the output has drained, feeds the protocol state what it could not
// take before.
void take_unread(connection &peer)
{
	leave_rest(peer, peer.unread, peer.unread_size, take(peer, peer.unread, peer.unread_size));
}

// Reads what the peer sent straight into the scratch buffer and feeds it on;
// marks the end of its input.
void read_input(connection &peer)
{
	const ssize_t got = ::read(peer.fd, scratch, read_size);
	if (got > 0) {
		const auto size = static_cast<std::size_t>(got);
		// A full read may have left more in the socket.
		peer.input_left = size == read_size;
		leave_rest(peer, scratch, size, take(peer, scratch, size));
		return;
	}
	if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
		return;
	}
	// The end of input, or a reset: either way nothing more will come.
	peer.input_ended = true;
	peer.protocol.end_of_input();
}

class worker {
      public:
	worker(int listener, int signals, int epoll, const loop_limits &limits,
	       const std::atomic<bool> &stop_announced)
	    : listener_(listener), signals_(signals), epoll_(epoll), limits_(limits),
	      stop_announced_(stop_announced),
	      params_(limits.max_params_memory), context_{*limits.handler, params_,
	                                                  limits.connections_in_all},
	      waiting_(limits.idle_timeout_ms), lingering_(linger_ms)
	{}
	int run();

      private:
	void handle(const epoll_event *events, int ready);
	void accept_connections();
	[[nodiscard]] bool admit(int fd, const sockaddr_storage &peer);
	void log_refusals();
	void log_last_words();
	[[nodiscard]] bool overloads_pending() const;
	void log_overloads();
	void pause_accepting();
	void update_accepting();
	void read_stop_signal();
	[[nodiscard]] bool stop_announced();
	void begin_stop();
	void end_stop_window();
	void serve_unread_requests();
	[[nodiscard]] bool awaits_request(const connection &peer) const;
	void serve(connection &peer, std::uint32_t events);
	void settle(connection &peer);
	void note_progress(connection &peer);
	void finish(connection &peer);
	void drain(connection &peer);
	void wait_for(connection &peer, bool output);
	void close_connection(connection &peer);
	void expire();
	[[nodiscard]] int next_timeout_ms() const;

	int listener_;
	int signals_;
	int epoll_;
	loop_limits limits_;
	const std::atomic<bool> &stop_announced_;
	// What every connection's protocol state shares: the routes, and the
	// budget for the parameter values of all of them.
	params_budget params_;
	protocol_context context_;
	deadline_queue waiting_;
	deadline_queue lingering_;
	std::size_t open_ = 0;
	// Connections accepted, refused ones too, for the caps' count.
	std::size_t accepted_ = 0;
	long long now_ = 0;
	bool accepting_ = false;
	long long accept_paused_until_ = 0;
	bool stop_requested_ = false;
	bool stopping_ = false;
	long long stop_deadline_ = 0;
	// Until then a connection that has ended no request since the stop
	// began is left open for one; past it, only requests in flight are
	// waited for.
	long long stop_window_until_ = 0;
	bool stop_window_open_ = false;
	// Requests refused for --max-params-memory, as last logged, and when the
	// next line may be written.
	std::size_t overloads_logged_ = 0;
	long long overload_log_at_ = 0;
	// Peers refused since the last log line, the latest of them, and when
	// the next line may be written.
	unsigned long long refused_ = 0;
	char last_refused_[INET6_ADDRSTRLEN] = {};
	long long refusal_log_at_ = 0;
	// Closed during one round of events and freed after it, so no event of
	// the same round can reach freed memory.
	std::vector<connection *> retired_;
};

int worker::run()
{
	retired_.reserve(events_per_wait);
	epoll_event events[events_per_wait];
	for (;;) {
		now_ = monotonic_ms();
		expire();
		if (stop_window_open_ && now_ >= stop_window_until_) {
			end_stop_window();
		}
		if (stopping_ && (open_ == 0 || now_ >= stop_deadline_)) {
			break;
		}
		update_accepting();
		const int ready = ::epoll_wait(epoll_, events, events_per_wait, next_timeout_ms());
		if (ready < 0 && errno != EINTR) {
			log_error("epoll_wait failed: %s", std::strerror(errno));
			return 1;
		}
		now_ = monotonic_ms();
		handle(events, ready);
		if (stop_requested_ && !stopping_) {
			begin_stop();
		}
		for (connection *gone : retired_) {
			delete gone;
		}
		retired_.clear();
	}
	log_last_words();
	return 0;
}

// One round of events. The stop is read before any accept: a connection
// that arrives with it is left in the listening socket for the next
// instance.
void worker::handle(const epoll_event *events, int ready)
{
	const std::span<const epoll_event> round(events, ready > 0 ? static_cast<std::size_t>(ready) : 0);
	for (const epoll_event &event : round) {
		if (event.data.u64 == signals_tag) {
			read_stop_signal();
		}
	}
	for (const epoll_event &event : round) {
		if (event.data.u64 == listener_tag) {
			if (!stop_announced()) {
				accept_connections();
			}
		} else if (event.data.u64 != signals_tag) {
			serve(*static_cast<connection *>(event.data.ptr), event.events);
		}
	}
}

// What is left to say as the worker stops: refusals not yet logged, and
// connections the grace period cut short.
void worker::log_last_words()
{
	if (refused_ > 0) {
		log_refusals();
	}
	if (overloads_pending()) {
		log_overloads();
	}
	if (open_ > 0) {
		log_warning("stopping with %zu connection%s still open after the grace period", open_,
		            open_ == 1 ? "" : "s");
	}
	// Requests the grace period cut short ran out of time, like those the
	// idle deadline ends.
	for (const connection *peer = waiting_.front(); peer != nullptr; peer = peer->behind) {
		if (peer->protocol.busy()) {
			metrics::count(peer->protocol.current_program(), metrics::outcome::timed_out);
		}
	}
}

void worker::accept_connections()
{
	for (int accepted = 0;
	     accepted < accepts_per_wake && open_ < limits_.max_connections && !stop_announced();
	     ++accepted) {
		sockaddr_storage peer_address{};
		socklen_t address_size = sizeof peer_address;
		const int fd = ::accept4(listener_, reinterpret_cast<sockaddr *>(&peer_address),
		                         &address_size, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED) {
				continue;
			}
			if (errno != EAGAIN && errno != EWOULDBLOCK) {
				log_warning("cannot accept a connection: %s", std::strerror(errno));
				accept_paused_until_ = now_ + accept_pause_ms;
			}
			break;
		}
		if (!admit(fd, peer_address)) {
			continue;
		}
		auto *peer = new (std::nothrow) connection(context_);
		epoll_event event{};
		event.events = EPOLLIN;
		event.data.ptr = peer;
		if (peer == nullptr || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
			log_warning("no room for another connection: %s",
			            peer == nullptr ? "out of memory" : std::strerror(errno));
			::close(fd);
			delete peer;
			accept_paused_until_ = now_ + accept_pause_ms;
			break;
		}
		peer->fd = fd;
		peer->send_buffer_capped = limits_.caps.from_the_listener;
		waiting_.join(*peer, now_);
		metrics::set_active_connections(++open_);
		metrics::count(metrics::event::connection_accepted);
	}
	if (open_ >= limits_.max_connections && accepting_) {
		metrics::count(metrics::event::connection_limit_reached);
	}
	if (open_ >= limits_.max_connections || accept_paused_until_ > now_) {
		pause_accepting();
	}
}

// The one place a peer outside --allow-from is turned away: closed before
// anything is read from it, counted for the next log line. A peer let in
// has its socket's buffers capped (socket_buffers.h): a TCP connection
// by its listener's sizes, but for one the listener's queue held before
// they were set, which gets them here; a Unix one once its answers need it.
bool worker::admit(int fd, const sockaddr_storage &peer)
{
	const auto *address = reinterpret_cast<const sockaddr *>(&peer);
	const bool made_before_the_caps =
	        limits_.caps.from_the_listener && accepted_ < limits_.caps.set_at_accept;
	++accepted_;
	if (limits_.allowed->permits(address)) {
		if (!made_before_the_caps || cap_socket_buffers(fd)) {
			return true;
		}
		log_warning("cannot cap a connection's buffers; closing it: %s", std::strerror(errno));
		::close(fd);
		return false;
	}
	// Counted before the close, so a peer that sees it finds it counted.
	metrics::count(metrics::event::peer_refused);
	::close(fd);
	++refused_;
	describe_peer(address, last_refused_, sizeof last_refused_);
	if (now_ >= refusal_log_at_) {
		log_refusals();
	}
	return false;
}

bool worker::overloads_pending() const
{
	return params_.refusals() != overloads_logged_;
}

void worker::log_overloads()
{
	const std::size_t refused = params_.refusals();
	log_warning("refused %zu request%s whose parameters would pass --max-params-memory (%zu bytes)",
	            refused - overloads_logged_, refused - overloads_logged_ == 1 ? "" : "s",
	            limits_.max_params_memory);
	overloads_logged_ = refused;
	overload_log_at_ = now_ + refusal_log_interval_ms;
}

void worker::log_refusals()
{
	log_warning("refused %llu connection%s from outside --allow-from (the latest from %s)", refused_,
	            refused_ == 1 ? "" : "s", last_refused_);
	refused_ = 0;
	refusal_log_at_ = now_ + refusal_log_interval_ms;
}

void worker::pause_accepting()
{
	if (accepting_) {
		(void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
		accepting_ = false;
	}
}

// Accepting resumes once the worker is below its connection limit and any
// pause after an accept failure is over. Exclusive wake-ups: a new
// connection wakes one waiting worker, not all of them.
void worker::update_accepting()
{
	if (accepting_ || stopping_ || open_ >= limits_.max_connections || now_ < accept_paused_until_) {
		return;
	}
	epoll_event event{};
	event.events = EPOLLIN | EPOLLEXCLUSIVE;
	event.data.u64 = listener_tag;
	if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event) != 0) {
		log_error("cannot wait for connections: %s", std::strerror(errno));
		accept_paused_until_ = now_ + accept_pause_ms;
		return;
	}
	accepting_ = true;
}

void worker::read_stop_signal()
{
	signalfd_siginfo signal{};
	while (::read(signals_, &signal, sizeof signal) == static_cast<ssize_t>(sizeof signal)) {
		stop_requested_ = true;
	}
}

// The supervisor announces a stop to every worker at once, before it sends
// each its signal, so no worker takes a connection while another is being
// told.
bool worker::stop_announced()
{
	if (!stop_requested_ && stop_announced_.load(std::memory_order_acquire)) {
		stop_requested_ = true;
	}
	return stop_requested_;
}

// New connections are left to the queue (and refused once every process
// has closed the socket); requests in flight go on, and every other
// connection gets the stop window for one more request.
void worker::begin_stop()
{
	stopping_ = true;
	stop_deadline_ = now_ + limits_.stop_grace_ms;
	stop_window_until_ = std::min(now_ + stop_window_ms, stop_deadline_);
	stop_window_open_ = true;
	pause_accepting();
	::close(listener_);
	for (connection *peer = waiting_.front(); peer != nullptr; peer = peer->behind) {
		peer->ended_at_stop = peer->protocol.requests_ended();
	}
	// A request may have arrived unread with the signal: it is served
	// within the window like one that comes later.
	serve_unread_requests();
}

// Reads what each connection with no request in flight and nothing to send
// has been sent: a request that arrived unread is served.
void worker::serve_unread_requests()
{
	connection *next = waiting_.front();
	while (next != nullptr) {
		connection &peer = *next;
		next = peer.behind;
		if (!peer.protocol.busy() && peer.protocol.output().empty()) {
			serve(peer, EPOLLIN);
		}
	}
}

// The stop window is over: a connection with no request in flight by now
// is closed, a silent peer's with it. A request that has just arrived,
// unread, is read first. Answered connections stop lingering too, so a
// peer that never closes holds the stop no longer than the window; what it
// sent is read off first, so the close does not become a reset.
void worker::end_stop_window()
{
	stop_window_open_ = false;
	serve_unread_requests();
	while (connection *peer = lingering_.front()) {
		for (int reads = 0; reads < last_drain_reads; ++reads) {
			if (::read(peer->fd, scratch, scratch_size) <= 0) {
				break;
			}
		}
		close_connection(*peer);
	}
}

// While the stop window is open, a connection that has ended no request
// since the stop began is kept for one.
bool worker::awaits_request(const connection &peer) const
{
	return stop_window_open_ && peer.protocol.requests_ended() == peer.ended_at_stop;
}

void worker::serve(connection &peer, std::uint32_t events)
{
	if (peer.closed) {
		return;
	}
	if (peer.lingering) {
		drain(peer);
		return;
	}
	if (!peer.waiting_to_write && peer.unread == nullptr &&
	    (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
		read_input(peer);
	}
	settle(peer);
}

// After anything happened on a connection: send what is queued, and decide
// what to wait for next, or close. Input the protocol state could not take
// yet is kept, and fed to it once the output has left.
void worker::settle(connection &peer)
{
	if (peer.failed || !flush(peer)) {
		close_connection(peer);
		return;
	}
	if (peer.unread != nullptr && peer.protocol.output().empty()) {
		take_unread(peer);
		if (peer.failed || !flush(peer)) {
			close_connection(peer);
			return;
		}
	}
	note_progress(peer);
	if (!peer.protocol.output().empty()) {
		wait_for(peer, true);
	} else if (peer.protocol.closing()) {
		finish(peer);
	} else if (peer.input_ended || (stopping_ && !peer.protocol.busy() && !awaits_request(peer))) {
		close_connection(peer);
	} else {
		wait_for(peer, false);
	}
}

// Every request that ended renews the connection's time, however its bytes
// arrived: the deadline bounds each request (and each wait between
// requests), not the connection's life.
void worker::note_progress(connection &peer)
{
	const std::size_t ended = peer.protocol.requests_ended();
	if (ended != peer.requests_ended) {
		waiting_.leave(peer);
		waiting_.join(peer, now_);
	}
	peer.requests_ended = ended;
}

// The connection is done and its answers have left. A request that ended
// cleanly, with nothing of the peer's left unread, is closed at once: the
// peer sends nothing more on it. Otherwise (an abort, an answer before the
// end of STDIN, a fault, input left unread) the write side is shut down and
// what the peer still sends is read and dropped until it closes too, so the
// close cannot become a reset that overtakes the answer.
void worker::finish(connection &peer)
{
	if (const char *fault = peer.protocol.fault(); fault != nullptr) {
		log_warning("closing a connection: %s", fault);
	}
	if (peer.input_ended || (peer.protocol.ended_cleanly() && !peer.input_left) ||
	    ::shutdown(peer.fd, SHUT_WR) != 0) {
		close_connection(peer);
		return;
	}
	peer.lingering = true;
	waiting_.leave(peer);
	lingering_.join(peer, now_);
	wait_for(peer, false);
}

void worker::drain(connection &peer)
{
	const ssize_t got = ::read(peer.fd, scratch, scratch_size);
	if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) {
		return;
	}
	close_connection(peer);
}

void worker::wait_for(connection &peer, bool output)
{
	if (peer.closed || peer.waiting_to_write == output) {
		return;
	}
	epoll_event event{};
	event.events = output ? EPOLLOUT : EPOLLIN;
	event.data.ptr = &peer;
	if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, peer.fd, &event) != 0) {
		log_warning("cannot wait on a connection: %s", std::strerror(errno));
		close_connection(peer);
		return;
	}
	peer.waiting_to_write = output;
}

void worker::close_connection(connection &peer)
{
	if (peer.closed) {
		return;
	}
	::close(peer.fd);
	release_unread(peer);
	peer.closed = true;
	// The budget its values hold is free for the rest of this round.
	peer.protocol.closed();
	peer.queue->leave(peer);
	metrics::set_active_connections(--open_);
	retired_.push_back(&peer);
}

void worker::expire()
{
	while (connection *peer = waiting_.front()) {
		if (peer->deadline_ms > now_) {
			break;
		}
		if (peer->protocol.busy()) {
			log_warning("closing a connection whose request did not complete within %lld s",
			            limits_.idle_timeout_ms / 1000);
			metrics::count(peer->protocol.current_program(), metrics::outcome::timed_out);
		}
		close_connection(*peer);
	}
	while (connection *peer = lingering_.front()) {
		if (peer->deadline_ms > now_) {
			break;
		}
		close_connection(*peer);
	}
	if (refused_ > 0 && now_ >= refusal_log_at_) {
		log_refusals();
	}
	if (overloads_pending() && now_ >= overload_log_at_) {
		log_overloads();
	}
}

int worker::next_timeout_ms() const
{
	long long next = LLONG_MAX;
	for (const connection *peer : {waiting_.front(), lingering_.front()}) {
		if (peer != nullptr && peer->deadline_ms < next) {
			// cppcheck-suppress useStlAlgorithm
			next = peer->deadline_ms;
		}
	}
	if (stopping_ && stop_deadline_ < next) {
		next = stop_deadline_;
	}
	if (stop_window_open_ && stop_window_until_ < next) {
		next = stop_window_until_;
	}
	if (!accepting_ && accept_paused_until_ > now_ && accept_paused_until_ < next) {
		next = accept_paused_until_;
	}
	if (refused_ > 0 && refusal_log_at_ < next) {
		next = refusal_log_at_;
	}
	if (overloads_pending() && overload_log_at_ < next) {
		next = overload_log_at_;
	}
	if (next == LLONG_MAX) {
		return -1;
	}
	const long long wait = next - now_;
	return wait <= 0 ? 0 : static_cast<int>(wait < INT_MAX ? wait : INT_MAX);
}

} // namespace

int run_worker(int listener, const loop_limits &limits, const std::atomic<bool> &stop_announced)
{
	signal_loop loop;
	if (!open_signal_loop(stop_signals(), "worker", loop)) {
		return 1;
	}
	// Parameter values never come from the heap (see held_value); what
	// does is the buffer sscanf grows while it reads a long number. Pinning
	// the threshold keeps such a buffer a mapping of its own, given back
	// whole when the answer is made: glibc would otherwise raise it after
	// the first such block is freed and keep the later ones in the heap.
	(void)::mallopt(M_MMAP_THRESHOLD, mapped_value_threshold);
	if (!confine_worker()) {
		return 1;
	}
	worker serving(listener, loop.signals, loop.epoll, limits, stop_announced);
	return serving.run();
}
