/*
 * Blocks some signals and ignores others, then turns the blocked ones into readable events on an
 * epoll instance.
 */
#include "process/signals.h"

#include <cerrno>
#include <cstring>

#include <sys/epoll.h>
#include <sys/signalfd.h>

#include "base/log.h"

namespace {

constexpr int ignored_signals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM, SIGPIPE};

} // namespace

sigset_t stop_signals()
{
	sigset_t signals;
	sigemptyset(&signals);
	sigaddset(&signals, SIGTERM);
	sigaddset(&signals, SIGINT);
	sigaddset(&signals, SIGQUIT);
	return signals;
}

sigset_t supervisor_signals()
{
	sigset_t signals = stop_signals();
	sigaddset(&signals, SIGCHLD);
	return signals;
}

void take_over_signals()
{
	// This set includes the stop signals, and fork copies the mask, so one sent to a worker before
	// its signalfd exists stays pending.
	const sigset_t signals = supervisor_signals();
	(void)::sigprocmask(SIG_BLOCK, &signals, nullptr);
	for (const int signal : ignored_signals) {
		(void)std::signal(signal, SIG_IGN);
	}
}

bool open_signal_loop(const sigset_t &signals, const char *whose, signal_loop &loop)
{
	// Nonblocking lets a reader empty the queue in a loop; after a failure, loop may still hold an
	// open descriptor.
	loop.signals = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
	loop.epoll = ::epoll_create1(EPOLL_CLOEXEC);
	epoll_event event{};
	event.events = EPOLLIN;
	event.data.u64 = signals_tag;
	if (loop.signals < 0 || loop.epoll < 0 ||
	    ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, loop.signals, &event) != 0) {
		log_error("cannot set up the %s's event loop: %s", whose, std::strerror(errno));
		return false;
	}
	return true;
}
