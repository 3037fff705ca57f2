#include "process/supervisor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "metrics/counters.h"
#include "metrics/endpoint.h"
#include "monotonic_clock.h"
#include "process/signals.h"

namespace {

// A worker that dies within this long of its start, before it took any
// connection, died young: the next start in its slot waits, twice as long
// each time, from the first delay up to the last, so a worker that cannot
// start does not spin. One that took a connection is replaced at once, since
// what killed it may be a peer's doing, and a peer must not be able to keep
// every slot waiting.
constexpr long long young_death_ms = 1000;
constexpr long long first_restart_delay_ms = 100;
constexpr long long longest_restart_delay_ms = 10000;
// Past the workers' own grace period, the supervisor kills what is left.
constexpr long long kill_margin_ms = 2000;
// The tags of the metrics endpoint's listener and exchanges, after the
// signals' (process/signals.h).
constexpr std::uint64_t metrics_first_tag = signals_tag + 1;
constexpr int events_per_wait = 16;

std::uint64_t unix_seconds()
{
	timespec now{};
	(void)::clock_gettime(CLOCK_REALTIME, &now);
	return static_cast<std::uint64_t>(now.tv_sec);
}

struct worker_slot {
	pid_t pid = 0;
	long long started_ms = 0;
	long long restart_at_ms = 0;
	long long restart_delay_ms = 0;
	// The slot's count of accepted connections when its worker started.
	std::uint64_t accepted_at_start = 0;
};

void describe_death(pid_t pid, int status, char *text, std::size_t size)
{
	if (WIFSIGNALED(status)) {
		const int signal = WTERMSIG(status);
		(void)std::snprintf(text, size, "worker %d was killed by signal %d (%s)%s",
		                    static_cast<int>(pid), signal,
		                    ::sigabbrev_np(signal) != nullptr ? ::sigabbrev_np(signal) : "?",
		                    signal == SIGSYS ? ": a system call outside its sandbox" : "");
	} else {
		(void)std::snprintf(text, size, "worker %d exited with status %d", static_cast<int>(pid),
		                    WEXITSTATUS(status));
	}
}

class supervisor final : public metrics_source {
      public:
	supervisor(int listener, unsigned count, const loop_limits &limits, metrics::slot *counts,
	           std::atomic<bool> &stop_announced)
	    : listener_(listener), limits_(limits), slots_(count), counts_(counts),
	      stop_announced_(stop_announced)
	{}
	supervisor(const supervisor &) = delete;
	supervisor &operator=(const supervisor &) = delete;
	~supervisor();
	int run(int metrics_listener);
	void current(metrics::totals &values) const override;

      private:
	bool set_up(int metrics_listener);
	void read_signals();
	void start(worker_slot &slot);
	void start_due();
	void kill_stragglers();
	void reap();
	[[nodiscard]] long long next_restart_delay(const worker_slot &slot) const;
	[[nodiscard]] std::uint64_t accepted(const worker_slot &slot) const;
	void begin_stop();
	[[nodiscard]] bool any_alive() const;
	[[nodiscard]] int wait_time_ms() const;

	int listener_;
	loop_limits limits_;
	std::vector<worker_slot> slots_;
	// One per worker slot, shared with the workers.
	metrics::slot *counts_;
	// Shared with every worker: set once, as the stop begins.
	std::atomic<bool> &stop_announced_;
	std::uint64_t restarts_by_signal_ = 0;
	std::uint64_t restarts_by_exit_ = 0;
	std::uint64_t start_time_ = unix_seconds();
	int signals_ = -1;
	int epoll_ = -1;
	std::unique_ptr<metrics_endpoint> metrics_;
	pid_t self_ = ::getpid();
	long long now_ = 0;
	bool stopping_ = false;
	long long kill_at_ms_ = 0;
};

supervisor::~supervisor()
{
	for (const int fd : {signals_, epoll_}) {
		if (fd >= 0) {
			::close(fd);
		}
	}
}

// Its signals arrive on a signalfd and the metrics endpoint's sockets are
// waited on beside them, so one epoll_wait serves both.
bool supervisor::set_up(int metrics_listener)
{
	signal_loop loop;
	const bool opened = open_signal_loop(supervisor_signals(), "supervisor", loop);
	signals_ = loop.signals;
	epoll_ = loop.epoll;
	if (!opened) {
		return false;
	}
	if (metrics_listener >= 0) {
		metrics_ =
		        std::make_unique<metrics_endpoint>(metrics_listener, *limits_.metrics_allowed, *this);
		if (!metrics_->attach(epoll_, metrics_first_tag)) {
			return false;
		}
	}
	return true;
}

int supervisor::run(int metrics_listener)
{
	if (!set_up(metrics_listener)) {
		return 1;
	}
	now_ = monotonic_ms();
	for (worker_slot &slot : slots_) {
		start(slot);
	}
	epoll_event events[events_per_wait];
	for (;;) {
		const int ready = ::epoll_wait(epoll_, events, events_per_wait, wait_time_ms());
		now_ = monotonic_ms();
		const std::span<const epoll_event> happened(events,
		                                            ready > 0 ? static_cast<std::size_t>(ready) : 0);
		if (std::ranges::any_of(happened, [](const epoll_event &event) {
			    return event.data.u64 == signals_tag;
		    })) {
			read_signals();
		}
		// Reaped before the metrics answer, so a dead worker is not counted as running.
		reap();
		if (metrics_ != nullptr) {
			for (const epoll_event &event : happened) {
				if (metrics_->owns(event.data.u64)) {
					metrics_->handle(event.data.u64, now_);
				}
			}
			metrics_->expire(now_);
		}
		if (!stopping_) {
			start_due();
		} else if (!any_alive()) {
			return 0;
		} else if (now_ >= kill_at_ms_) {
			kill_stragglers();
		}
	}
}

void supervisor::read_signals()
{
	signalfd_siginfo signal{};
	while (::read(signals_, &signal, sizeof signal) == static_cast<ssize_t>(sizeof signal)) {
		if (signal.ssi_signo != SIGCHLD) {
			begin_stop();
		}
	}
}

void supervisor::current(metrics::totals &values) const
{
	values.add(*metrics::own_slot);
	for (std::size_t i = 0; i < slots_.size(); ++i) {
		values.add(counts_[i]);
	}
	values.workers = static_cast<std::uint64_t>(
	        std::ranges::count_if(slots_, [](const worker_slot &slot) { return slot.pid > 0; }));
	values.restarts_by_signal = restarts_by_signal_;
	values.restarts_by_exit = restarts_by_exit_;
	values.start_time = start_time_;
}

void supervisor::start_due()
{
	for (worker_slot &slot : slots_) {
		if (slot.pid == 0 && slot.restart_at_ms <= now_) {
			start(slot);
		}
	}
}

void supervisor::kill_stragglers()
{
	for (const worker_slot &slot : slots_) {
		if (slot.pid > 0) {
			log_warning("worker %d still running after the grace period; killing it",
			            static_cast<int>(slot.pid));
			(void)::kill(slot.pid, SIGKILL);
		}
	}
	kill_at_ms_ = now_ + kill_margin_ms;
}

void supervisor::start(worker_slot &slot)
{
	slot.accepted_at_start = accepted(slot);
	const pid_t pid = ::fork();
	if (pid < 0) {
		log_error("cannot start a worker: %s", std::strerror(errno));
		slot.restart_delay_ms = longest_restart_delay_ms;
		slot.restart_at_ms = now_ + slot.restart_delay_ms;
		return;
	}
	if (pid == 0) {
		log_start();
		// The worker counts in its slot, and holds none of the supervisor's
		// descriptors but the listening socket.
		metrics::own_slot = &counts_[static_cast<std::size_t>(&slot - slots_.data())];
		::close(signals_);
		::close(epoll_);
		if (metrics_ != nullptr) {
			metrics_->release();
		}
		// A worker outlives no supervisor: it is told to stop, as by SIGTERM.
		if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != self_) {
			std::_Exit(1);
		}
		std::exit(run_worker(listener_, limits_, stop_announced_));
	}
	slot.pid = pid;
	slot.started_ms = now_;
}

void supervisor::reap()
{
	int status = 0;
	pid_t pid = 0;
	while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
		for (worker_slot &slot : slots_) {
			if (slot.pid != pid) {
				continue;
			}
			slot.pid = 0;
			// Its connections went with it.
			counts_[static_cast<std::size_t>(&slot - slots_.data())].active_connections.store(
			        0, std::memory_order_relaxed);
			if (stopping_) {
				if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
					char death[160];
					describe_death(pid, status, death, sizeof death);
					log_error("%s while stopping", death);
				}
				break;
			}
			slot.restart_delay_ms = next_restart_delay(slot);
			slot.restart_at_ms = now_ + slot.restart_delay_ms;
			++(WIFSIGNALED(status) ? restarts_by_signal_ : restarts_by_exit_);
			char death[160];
			describe_death(pid, status, death, sizeof death);
			if (slot.restart_delay_ms == 0) {
				log_error("%s; starting another at once", death);
			} else {
				log_error("%s; starting another in %lld ms", death, slot.restart_delay_ms);
			}
			break;
		}
	}
}

std::uint64_t supervisor::accepted(const worker_slot &slot) const
{
	const metrics::slot &counts = counts_[static_cast<std::size_t>(&slot - slots_.data())];
	return counts.events[static_cast<std::size_t>(metrics::event::connection_accepted)].load(
	        std::memory_order_relaxed);
}

long long supervisor::next_restart_delay(const worker_slot &slot) const
{
	const bool young =
	        now_ - slot.started_ms < young_death_ms && accepted(slot) == slot.accepted_at_start;
	if (!young) {
		return 0;
	}
	return slot.restart_delay_ms == 0 ? first_restart_delay_ms
	                                  : std::min(slot.restart_delay_ms * 2, longest_restart_delay_ms);
}

void supervisor::begin_stop()
{
	if (stopping_) {
		return;
	}
	stopping_ = true;
	kill_at_ms_ = now_ + limits_.stop_grace_ms + kill_margin_ms;
	// Every worker stops accepting now, the ones not yet signalled too: one
	// still accepting would take the connections a web server opens to
	// replace the kept ones the others close, only to close them in turn.
	stop_announced_.store(true, std::memory_order_release);
	::close(listener_);
	for (const worker_slot &slot : slots_) {
		if (slot.pid > 0) {
			(void)::kill(slot.pid, SIGTERM);
		}
	}
}

bool supervisor::any_alive() const
{
	return std::ranges::any_of(slots_, [](const worker_slot &slot) { return slot.pid > 0; });
}

// Until the next restart, the kill deadline or a metrics exchange's
// deadline; -1 (no limit) when none is due.
int supervisor::wait_time_ms() const
{
	long long next = metrics_ != nullptr ? metrics_->next_deadline() : -1;
	if (stopping_) {
		next = next < 0 || kill_at_ms_ < next ? kill_at_ms_ : next;
	} else {
		for (const worker_slot &slot : slots_) {
			if (slot.pid == 0 && (next < 0 || slot.restart_at_ms < next)) {
				// The earliest restart among the empty slots only.
				// cppcheck-suppress useStlAlgorithm
				next = slot.restart_at_ms;
			}
		}
	}
	if (next < 0) {
		return -1;
	}
	const long long wait = next > now_ ? next - now_ : 0;
	return static_cast<int>(std::min<long long>(wait, INT_MAX));
}

} // namespace

int supervise_workers(int listener, int metrics_listener, unsigned count, const loop_limits &limits)
{
	metrics::slot *counts = metrics::map_shared_slots(count);
	void *shared = ::mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE,
	                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (shared == MAP_FAILED) {
		log_error("cannot map the stop announcement: %s", std::strerror(errno));
	}
	if (counts == nullptr || shared == MAP_FAILED) {
		return 1;
	}
	static_assert(std::atomic<bool>::is_always_lock_free, "shared between processes");
	auto *stop_announced = new (shared) std::atomic<bool>(false);
	supervisor workers(listener, count, limits, counts, *stop_announced);
	return workers.run(metrics_listener);
}
