/*
 * Keeps a fixed number of forked workers running on one listener until SIGTERM or SIGINT, then
 * stops them and returns. take_over_signals has to run before supervise_workers, since the loop
 * collects its signals with sigtimedwait, which needs them blocked. Each turn of the loop takes
 * the time, reaps the dead, and then either refills the slots that are due or, while stopping,
 * waits for the last worker and kills those past the deadline.
 */
#include "workers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"

namespace {

// A worker that dies within this long of its start died young: the next
// start waits, twice as long each time, from the first delay up to the last.
constexpr long long young_death_ms = 1000;
constexpr long long first_restart_delay_ms = 100;
constexpr long long longest_restart_delay_ms = 10000;
// Past the workers' own grace period, the supervisor kills what is left.
constexpr long long kill_margin_ms = 2000;

long long monotonic_ms()
{
	timespec now{};
	(void)::clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A slot is empty while pid is 0, and only then does restart_at_ms count. restart_delay_ms is kept
// across a restart, so that a run of young deaths goes on doubling it.
struct worker_slot {
	pid_t pid = 0;
	long long started_ms = 0;
	long long restart_at_ms = 0;
	long long restart_delay_ms = 0;
};

sigset_t supervisor_signals()
{
	sigset_t signals;
	sigemptyset(&signals);
	sigaddset(&signals, SIGTERM);
	sigaddset(&signals, SIGINT);
	sigaddset(&signals, SIGCHLD);
	return signals;
}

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

class supervisor {
      public:
	supervisor(int listener, unsigned count, const loop_limits &limits)
	    : listener_(listener), limits_(limits), slots_(count)
	{}
	int run();

      private:
	void start(worker_slot &slot);
	void start_due();
	void kill_stragglers();
	void reap();
	void begin_stop();
	[[nodiscard]] bool any_alive() const;
	[[nodiscard]] timespec *wait_time(timespec &span) const;

	int listener_;
	loop_limits limits_;
	std::vector<worker_slot> slots_;
	// Taken before the first fork, so that a child can compare it with its parent.
	pid_t self_ = ::getpid();
	// Set once after each wait, so that all steps of one turn measure against the same time.
	long long now_ = 0;
	bool stopping_ = false;
	long long kill_at_ms_ = 0;
};

int supervisor::run()
{
	const sigset_t signals = supervisor_signals();
	now_ = monotonic_ms();
	for (worker_slot &slot : slots_) {
		start(slot);
	}
	for (;;) {
		timespec span{};
		siginfo_t info{};
		const int signal = ::sigtimedwait(&signals, &info, wait_time(span));
		now_ = monotonic_ms();
		if (signal == SIGTERM || signal == SIGINT) {
			begin_stop();
		}
		// Pending signals of one kind merge, and a stop signal may arrive together with a death,
		// so every wake-up reaps, whatever caused it.
		reap();
		if (!stopping_) {
			start_due();
		} else if (!any_alive()) {
			return 0;
		} else if (now_ >= kill_at_ms_) {
			kill_stragglers();
		}
	}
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
			log_line("worker %d still running after the grace period; killing it",
			         static_cast<int>(slot.pid));
			(void)::kill(slot.pid, SIGKILL);
		}
	}
	// Moves the deadline on; left in the past, it would make every wait zero and the loop spin
	// until the killed workers are reaped.
	kill_at_ms_ = now_ + kill_margin_ms;
}

void supervisor::start(worker_slot &slot)
{
	const pid_t pid = ::fork();
	if (pid < 0) {
		log_line("cannot start a worker: %s", std::strerror(errno));
		// The slot stays empty and is tried again after the longest delay, 10 seconds.
		slot.restart_delay_ms = longest_restart_delay_ms;
		slot.restart_at_ms = now_ + slot.restart_delay_ms;
		return;
	}
	if (pid == 0) {
		log_start();
		// A worker outlives no supervisor: it is told to stop, as by SIGTERM.
		if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != self_) {
			// The parent may have died between fork and prctl, and then no signal would come; a
			// changed parent pid shows it.
			std::_Exit(1);
		}
		std::exit(run_worker(listener_, limits_));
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
			if (stopping_) {
				if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
					char death[160];
					describe_death(pid, status, death, sizeof death);
					log_line("%s while stopping", death);
				}
				break;
			}
			const bool young = now_ - slot.started_ms < young_death_ms;
			// Young deaths in a row wait 100, 200, 400 and so on to 6400 ms, then 10000, as 12800
			// is cut to the longest. A worker that lived 1000 ms or more resets the delay to 0,
			// and start_due replaces it in the same turn.
			slot.restart_delay_ms =
			        !young ? 0
			        : slot.restart_delay_ms == 0
			                ? first_restart_delay_ms
			                : std::min(slot.restart_delay_ms * 2, longest_restart_delay_ms);
			slot.restart_at_ms = now_ + slot.restart_delay_ms;
			char death[160];
			describe_death(pid, status, death, sizeof death);
			log_line("%s; starting another in %lld ms", death, slot.restart_delay_ms);
			break;
		}
	}
}

void supervisor::begin_stop()
{
	// A second stop signal must neither push the kill deadline back nor close the listener's
	// descriptor again.
	if (stopping_) {
		return;
	}
	stopping_ = true;
	kill_at_ms_ = now_ + limits_.stop_grace_ms + kill_margin_ms;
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

// Until the next restart or the kill deadline; null (no limit) when neither
// is due.
timespec *supervisor::wait_time(timespec &span) const
{
	// -1 stands for no deadline: every slot is filled and only a signal can wake the loop.
	long long next = -1;
	if (stopping_) {
		next = kill_at_ms_;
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
		return nullptr;
	}
	// A deadline already past gives a zero wait, not a negative one. 1500 ms becomes 1 s and
	// 500000000 ns.
	const long long wait = next > now_ ? next - now_ : 0;
	span.tv_sec = static_cast<time_t>(wait / 1000);
	span.tv_nsec = static_cast<long>(wait % 1000) * 1000000;
	return &span;
}

} // namespace

void take_over_signals()
{
	const sigset_t signals = supervisor_signals();
	(void)::sigprocmask(SIG_BLOCK, &signals, nullptr);
	(void)std::signal(SIGHUP, SIG_IGN);
	(void)std::signal(SIGPIPE, SIG_IGN);
}

int supervise_workers(int listener, unsigned count, const loop_limits &limits)
{
	supervisor workers(listener, count, limits);
	return workers.run();
}
