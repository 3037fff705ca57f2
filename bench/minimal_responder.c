/* minimal_responder SOCKET PROCESSES: the least a FastCGI responder can do
 * per request, for the benchmark's ceiling row. PROCESSES processes share a
 * listening Unix socket at SOCKET, each one epoll loop: one accept per
 * wake-up of the socket, one read per readiness of a connection into its
 * own 8 KiB buffer, the records parsed in place, and for each request whose
 * STDIN ends a fixed answer (querycalc's page for 3+4, the bytes the
 * benchmark checks) in one write, closing the connection after it unless
 * the request asked to keep it. No parameters read, no bounds, no sandbox,
 * no timeouts: not for anything but measuring. */
/* accept4 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { buffer_size = 8192, events_per_wait = 64, header_size = 8 };
enum { type_begin_request = 1, type_stdin = 5, flag_keep_conn = 1 };

/* STDOUT with the page, the empty STDOUT, END_REQUEST; the request ids at
 * bytes 2-3 of each header are filled in per request. */
static unsigned char answer[] = "\1\6\0\0\0\x20\0\0"
                                "content-type:text/html\n\n7.000000"
                                "\1\6\0\0\0\0\0\0"
                                "\1\3\0\0\0\x08\0\0"
                                "\0\0\0\0\0\0\0\0";
static const size_t answer_size = sizeof answer - 1;
static const size_t header_offsets[] = {0, 8 + 32, 8 + 32 + 8};

struct connection {
	int fd;
	int keep;
	size_t fill;
	unsigned char buffer[buffer_size];
};

static void end(struct connection *c)
{
	close(c->fd);
	free(c);
}

static void serve(struct connection *c)
{
	const ssize_t got = read(c->fd, c->buffer + c->fill, buffer_size - c->fill);
	if (got <= 0) {
		if (got < 0 && errno == EAGAIN) {
			return;
		}
		end(c);
		return;
	}
	c->fill += (size_t)got;
	size_t at = 0;
	int done = 0;
	while (c->fill - at >= header_size) {
		const unsigned char *record = c->buffer + at;
		const size_t content = (size_t)record[4] << 8 | record[5];
		const size_t size = header_size + content + record[6];
		if (c->fill - at < size) {
			break;
		}
		if (record[1] == type_begin_request && content >= 3) {
			c->keep = (record[header_size + 2] & flag_keep_conn) != 0;
		} else if (record[1] == type_stdin && content == 0) {
			for (size_t i = 0; i < 3; ++i) {
				answer[header_offsets[i] + 2] = record[2];
				answer[header_offsets[i] + 3] = record[3];
			}
			if (write(c->fd, answer, answer_size) != (ssize_t)answer_size || !c->keep) {
				done = 1;
			}
		}
		at += size;
	}
	c->fill -= at;
	memmove(c->buffer, c->buffer + at, c->fill);
	/* A record longer than the buffer is more than this responder handles. */
	if (done || c->fill == buffer_size) {
		end(c);
	}
}

static int run(int listener)
{
	const int epoll = epoll_create1(0);
	struct epoll_event event = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
	if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) != 0) {
		return 1;
	}
	struct epoll_event events[events_per_wait];
	for (;;) {
		const int ready = epoll_wait(epoll, events, events_per_wait, -1);
		for (int i = 0; i < ready; ++i) {
			if (events[i].data.ptr != NULL) {
				serve(events[i].data.ptr);
				continue;
			}
			const int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
			struct connection *c = fd < 0 ? NULL : malloc(sizeof *c);
			if (c == NULL) {
				if (fd >= 0) {
					close(fd);
				}
				continue;
			}
			c->fd = fd;
			c->keep = 0;
			c->fill = 0;
			struct epoll_event readable = {.events = EPOLLIN, .data.ptr = c};
			if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &readable) != 0) {
				end(c);
			}
		}
	}
}

int main(int argc, char **argv)
{
	struct sockaddr_un address = {.sun_family = AF_UNIX};
	if (argc != 3 || strlen(argv[1]) >= sizeof address.sun_path || atoi(argv[2]) < 1) {
		return 2;
	}
	strcpy(address.sun_path, argv[1]);
	(void)unlink(argv[1]);
	const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
	    listen(listener, SOMAXCONN) != 0) {
		return 1;
	}
	signal(SIGPIPE, SIG_IGN);
	for (int i = 1; i < atoi(argv[2]); ++i) {
		if (fork() == 0) {
			/* The processes stop together: the benchmark signals the first. */
			prctl(PR_SET_PDEATHSIG, SIGTERM);
			break;
		}
	}
	return run(listener);
}
