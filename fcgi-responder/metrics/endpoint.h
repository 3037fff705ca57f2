#ifndef FCGI_RESPONDER_METRICS_ENDPOINT_H
#define FCGI_RESPONDER_METRICS_ENDPOINT_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/allow_list.h"
#include "metrics/counters.h"
#include "metrics/http_request.h"
#include "metrics/text.h"

// Whatever can say what the counts are now: the supervisor.
class metrics_source {
      public:
	virtual void current(metrics::totals &values) const = 0;

      protected:
	metrics_source() = default;
	~metrics_source() = default;
	metrics_source(const metrics_source &) = default;
	metrics_source &operator=(const metrics_source &) = default;
};

// The supervisor's HTTP endpoint for the metrics (--metrics-listen): it
// answers `GET /metrics` over HTTP/1.0 or 1.1 with the counts in
// Prometheus's text format, anything else well formed with 404 and anything
// malformed with 400, and closes after each answer. Every exchange is
// bounded: its request line and headers in request_capacity bytes, which
// must arrive within request_ms of the accept, the whole exchange in
// exchange_ms, and at most max_exchanges at once; --metrics-allow-from (or
// else --allow-from) names the peers it serves. A scraper's request arrives
// whole within milliseconds, so peers that trickle bytes or send nothing
// cannot keep it out: when every
// exchange is taken, one is closed to make room for the newcomer, rather
// than the newcomer queued behind them, and a request that is already there
// when its connection is accepted is answered at once. The one closed is
// the oldest of the source holding the most exchanges (a source is an IPv4
// address, or an IPv6 /64, which one peer usually holds whole), so a peer
// reconnecting as fast as it can closes its own exchanges, not a scraper's
// that has yet to send its request. Exchanges closed before their answer
// left are counted by reason (metrics::metrics_cut). It is driven by the
// supervisor's epoll loop; its events carry tags from first_tag on.
class metrics_endpoint {
      public:
	static constexpr std::size_t max_exchanges = 16;
	static constexpr std::size_t request_capacity = 4096;
	static constexpr long long request_ms = 1000;
	static constexpr long long exchange_ms = 5000;
	// The status line and headers of an answer, then its body.
	static constexpr std::size_t head_room = 128;
	static constexpr std::size_t answer_capacity = head_room + metrics::text_capacity;

	// Peers outside `allowed` are closed unanswered and counted.
	metrics_endpoint(int listener, const allow_list &allowed, const metrics_source &source);
	metrics_endpoint(const metrics_endpoint &) = delete;
	metrics_endpoint &operator=(const metrics_endpoint &) = delete;
	~metrics_endpoint();

	// Starts waiting for connections on the loop's epoll instance.
	bool attach(int epoll, std::uint64_t first_tag);
	[[nodiscard]] bool owns(std::uint64_t tag) const;
	void handle(std::uint64_t tag, long long now);
	// After each round of events: closes the exchanges whose time is up,
	// then accepts the connections waiting, so that a request that arrived
	// in this round is answered before a newcomer can close its exchange.
	void expire(long long now);
	// The earliest deadline of an exchange, or -1 when there is none.
	[[nodiscard]] long long next_deadline() const;
	// In a newly forked worker: lets go of every socket of the endpoint.
	void release() const;

      private:
	struct exchange;

	void accept_exchanges(long long now);
	void make_room();
	void update_accepting();
	void read_request(exchange &peer);
	void answer(exchange &peer, http_verdict said);
	void send_answer(exchange &peer);
	void drain(exchange &peer);
	void watch(exchange &peer, std::uint32_t events);
	void close_exchange(exchange &peer);
	void cut(exchange &peer, metrics::metrics_cut why);
	[[nodiscard]] static long long deadline(const exchange &peer);

	int listener_;
	const allow_list &allowed_;
	const metrics_source &source_;
	int epoll_ = -1;
	std::uint64_t first_tag_ = 0;
	bool accepting_ = false;
	// The listener was ready in this round of events.
	bool accept_waiting_ = false;
	std::size_t open_ = 0;
	// Connections accepted so far, to order the exchanges by age.
	std::uint64_t accepted_ = 0;
	std::unique_ptr<exchange[]> exchanges_;
};

#endif
