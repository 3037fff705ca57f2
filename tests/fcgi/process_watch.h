#ifndef TESTS_FCGI_PROCESS_WATCH_H
#define TESTS_FCGI_PROCESS_WATCH_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

// What a running responder does, read from outside it: its processes' CPU
// time and state in /proc, the moment it closes a connection, what a peer
// has left unread, and its metrics. Timing checks rest on these, never on
// how long a test slept.

// User and system CPU time `pid` has used so far, in milliseconds; -1 when
// it is gone.
long long cpu_time_ms(pid_t pid);
// Its state letter in /proc/PID/stat ('S', 'R', 'Z', ...); '\0' when gone.
char process_state(pid_t pid);

// Polls `done` every few milliseconds until it holds or `timeout_ms` pass;
// whether it held.
bool holds_within(const std::function<bool()> &done, int timeout_ms);

bool send_all(int fd, const std::string &bytes);
// Reads and drops what `fd`'s peer sends until it closes (a reset counts)
// or `until` passes: when it closed, or nothing while it is still open.
std::optional<std::chrono::steady_clock::time_point>
watch_for_close(int fd, std::chrono::steady_clock::time_point until);
// Waits up to 10 s until the peer of the Unix socket `fd` has read all
// that was sent on it.
bool peer_read_everything(int fd);

// The metrics text served at `where` ("unix:PATH" or HOST:PORT): the body
// of GET /metrics, or "" when none came.
std::string metrics_text(const std::string &where);
// The value of the sample named exactly `sample` ("NAME" or
// "NAME{LABELS}") in `text`, or -1 when it has none.
long long sample_value(const std::string &text, const std::string &sample);

#endif
