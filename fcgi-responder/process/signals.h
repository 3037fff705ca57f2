#ifndef FCGI_RESPONDER_PROCESS_SIGNALS_H
#define FCGI_RESPONDER_PROCESS_SIGNALS_H

#include <csignal>
#include <cstdint>

// Every signal has one effect. SIGTERM, SIGINT and SIGQUIT stop the
// responder gracefully; SIGCHLD tells the supervisor a worker died; those
// that process managers send for a log reopen, a reload or an upgrade
// (SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH), and SIGALRM and SIGPIPE, are
// ignored: the flags are read once and the log is standard error, so
// there is nothing to reopen or reload, and a closed peer is the write's
// error already. The rest keep their default.

// The signals that stop the responder gracefully, which a worker waits
// for; the supervisor waits for them and for its workers' deaths.
sigset_t stop_signals();
sigset_t supervisor_signals();

// Blocks the stop signals and SIGCHLD, which the supervisor and the
// workers take through a signalfd, and ignores the ones above, before
// anything is forked.
void take_over_signals();

// An event loop's signals arrive on a signalfd watched by its epoll
// instance, whose events for it carry signals_tag; the loop's other tags
// come after it.
inline constexpr std::uint64_t signals_tag = 1;
struct signal_loop {
	int signals = -1;
	int epoll = -1;
};
// Opens both for `signals`, which must be blocked already; false, with the
// problem logged as `whose` event loop's, when either cannot be had.
bool open_signal_loop(const sigset_t &signals, const char *whose, signal_loop &loop);

#endif
