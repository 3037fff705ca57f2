#ifndef TESTS_FCGI_RESPONDER_CHECKS_H
#define TESTS_FCGI_RESPONDER_CHECKS_H

// What the tests of a running responder ask of it and check in what it
// answers, over sockets and through /proc.
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "fcgi_client.h"
#include "responder_process.h"

inline constexpr const char *sum_answer = "content-type:text/html\n\n7.000000";
inline constexpr int answer_timeout_ms = 10000;

// The account a responder started as root serves as.
std::optional<uid_t> serving_uid();

fcgi_client::request query_request(const std::string &query = "3+4", bool keep_conn = false);
// One querycalc request on a fresh connection to `where`.
fcgi_client::reply ask_sum(const std::string &where);
// A request that ended as served, with `out` as its answer.
void expect_answer(const fcgi_client::reply &got, const std::string &out);
void expect_sum(const fcgi_client::reply &got);
// A request on the connected `fd` that asks to keep the connection.
void expect_kept_sum(int fd);

// Waits up to `timeout_ms` for bytes or the peer's close on `fd`.
bool readable_within(int fd, int timeout_ms);
// Reads until the peer closes (true) or `timeout_ms` passes (false); a reset
// counts as a close.
bool closed_within(int fd, int timeout_ms);
void expect_closed_by_peer(std::initializer_list<int> fds);
// Waits until the peer has read all that was sent on the Unix socket `fd`.
bool peer_read_everything(int fd);
// Waits until connecting to the Unix socket at `path` fails.
bool refused_within(const std::string &path, int timeout_ms);
bool send_all(int fd, const std::string &bytes);

std::size_t count_lines(const std::string &text, const std::string &containing);
// Waits until the responder runs `count` workers, none of them in `gone`.
std::vector<pid_t> wait_for_workers(const responder_process &responder, std::size_t count,
                                    const std::vector<pid_t> &gone = {});
// Polls a /proc status field until it reads `value` (or 10 s pass); returns
// what it read last.
std::string wait_for_status_field(pid_t pid, const std::string &field, const std::string &value);

// A connection that begins a request, then a bad peer that must be cut off,
// then the rest of the request, which must be answered.
void expect_cut_off_while_another_is_served(const std::string &where, const std::string &bad_bytes);
// A socket file the responder made: its mode, and its owner the serving user.
void expect_socket_file(const std::string &path, mode_t mode);
// Until `until`, watches `fd` for the peer's close; returns when it closed,
// or nothing while it is still open.
std::optional<std::chrono::steady_clock::time_point>
watch_for_close(int fd, std::chrono::steady_clock::time_point until);
// `count` connections to `where`, each sent `bytes`; none when one cannot
// be made.
std::vector<int> connect_and_send(const std::string &where, std::size_t count, const std::string &bytes);
void close_all(const std::vector<int> &fds);
// Many kept greeter requests in a row: far more answers than a socket holds.
std::string pipelined_greetings(std::size_t size);

#endif
