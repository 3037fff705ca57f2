#ifndef FCGI_RESPONDER_MEMORY_BOUND_H
#define FCGI_RESPONDER_MEMORY_BOUND_H

#include <cstddef>
#include <cstdint>

#include "limits/socket_buffers.h"
#include "metrics/endpoint.h"
#include "process/worker.h"
#include "protocol/protocol_state.h"

// The most memory the responder makes its cgroup hold, as docs/responder.md
// states it, and the defaults that keep it within a memory limit (a
// container's, systemd's MemoryMax=): past the limit the kernel's OOM killer
// takes the largest process, a worker with every request on its
// connections.
//
//   supervisor + workers x (resting + connections x per connection + parameter budget)
//
// Per connection, what the worker holds in its own memory and what the
// kernel holds for the connection's peer: cgroup v2 charges the socket
// buffers to the group (memory.stat's "sock") and the socket's kernel
// objects too (its "slab"); cgroup v1 charges the objects alone unless
// memory.kmem.tcp.limit_in_bytes is set.

// What the whole responder's bound is held to: three quarters of the limit,
// the quarter left for the program's own pages, the page tables, and what
// the kernel charges in batches ahead of use (up to 64 pages per CPU).
inline constexpr std::uint64_t memory_share_numerator = 3;
inline constexpr std::uint64_t memory_share_denominator = 4;

inline constexpr std::uint64_t kib = 1024;
inline constexpr std::uint64_t mib = kib * kib;

// A worker's resting anonymous memory.
inline constexpr std::uint64_t worker_resting_memory = 120 * kib;
// A connection's share of the worker's anonymous memory is the worker's
// connection_memory (process/worker.h).
// The kernel's objects for one accepted socket: the TCP socket, its file,
// inode and dentry, its epoll entry; measured about 3 KiB.
inline constexpr std::uint64_t connection_socket_objects = 8 * kib;
// Its buffers, at their caps (socket_buffers.h): the peer's input, the
// answers, and what one write may add past the send cap (the connection's
// output and the segment's own bookkeeping); with the pages the kernel
// reserves ahead of the queues, whole pages each way (docs/responder.md
// gives the measurements).
inline constexpr std::uint64_t segment_bookkeeping = 2 * kib;
inline constexpr std::uint64_t connection_write_overshoot =
        protocol_state::output_capacity + segment_bookkeeping;
inline constexpr std::uint64_t connection_reserved_pages = 8 * kib;
inline constexpr std::uint64_t connection_socket_buffers =
        receive_buffer_size + send_buffer_size + connection_write_overshoot + connection_reserved_pages;
// All the kernel holds for one connection, and all one connection costs.
inline constexpr std::uint64_t connection_kernel_memory =
        connection_socket_objects + connection_socket_buffers;
inline constexpr std::uint64_t connection_charge = connection_memory + connection_kernel_memory;
// The supervisor's resting memory and the metrics endpoint's buffers, with
// room, and the kernel's for the endpoint's connections, whose sockets are
// capped like the workers'.
inline constexpr std::uint64_t supervisor_memory =
        mib + metrics_endpoint::max_exchanges * connection_kernel_memory;

// Under a limit, what was not given shrinks to fit, down to these: the
// connections of each worker first, then the workers.
inline constexpr std::size_t fewest_connections_to_fit = 64;

// A shape of the responder: its workers, each one's --max-connections and
// --max-params-memory.
struct responder_shape {
	unsigned workers = 0;
	std::size_t max_connections = 0;
	std::size_t max_params_memory = 0;
};

// The bound above for `shape`, in bytes.
std::uint64_t responder_memory_bound(const responder_shape &shape);
// What the bound is held to under `limit`.
std::uint64_t memory_share(std::uint64_t limit);

// What the flags asked for (a default in place of one not given) and which
// of them were given.
struct shape_request {
	responder_shape asked;
	bool workers_given = false;
	bool connections_given = false;
	bool params_memory_given = false;
};

// The shape to run: with no limit (0), what was asked. Under one, the asked
// worker and connection counts when they fit with at least 1 MiB of
// parameters each (or the given budget); otherwise, of what was not given,
// the connections shrink first, to the most that fit but no fewer than
// fewest_connections_to_fit, then the workers, to the most that fit at that
// many connections (the connections then grow back as far as they fit);
// without a given budget, it is the most whole MiB that fit, up to the one
// asked. `fits` is false when even that does not fit: the limit is too small
// for what was given, or for one worker at the least; `shape` is then the
// least shape tried.
struct fitted_shape {
	responder_shape shape;
	bool fits = false;
	bool workers_shrunk = false;
	bool connections_shrunk = false;
	// That shape's bound, when it does not fit.
	std::uint64_t least_bound = 0;
};
fitted_shape fit_within(std::uint64_t limit, const shape_request &request);

// The start-up line's text for a shape that fits: each figure and why it is
// what it is, then the bound and the limit (0: none).
void describe_shape(const shape_request &request, const fitted_shape &fitted, std::uint64_t limit, char *text,
                    std::size_t size);
// Why a shape does not fit, for the error at the start.
void describe_misfit(const shape_request &request, const fitted_shape &fitted, std::uint64_t limit,
                     char *text, std::size_t size);

#endif
