#ifndef FCGI_RESPONDER_PROTOCOL_PARAMS_BUDGET_H
#define FCGI_RESPONDER_PROTOCOL_PARAMS_BUDGET_H

#include <cstddef>

// The bytes of parameter values (QUERY_STRING, CONTENT_LENGTH) that the
// connections of one event loop may hold at once (--max-params-memory),
// each value counted at what it costs (held_value::cost). The loop owns one
// and hands it to every connection's protocol state; one loop per process,
// and no thread, so the counts are plain.
class params_budget {
      public:
	explicit params_budget(std::size_t bytes) noexcept : limit_(bytes)
	{}

	// Whether `cost` more fits now.
	[[nodiscard]] bool fits(std::size_t cost) const noexcept
	{
		return cost <= limit_ - held_;
	}
	void take(std::size_t cost) noexcept
	{
		held_ += cost;
	}
	void give_back(std::size_t cost) noexcept
	{
		held_ -= cost;
	}
	// A request was refused: it would have passed the budget, or its memory
	// could not be had.
	void count_refusal() noexcept
	{
		++refusals_;
	}

	[[nodiscard]] std::size_t limit() const noexcept
	{
		return limit_;
	}
	[[nodiscard]] std::size_t held() const noexcept
	{
		return held_;
	}
	[[nodiscard]] std::size_t refusals() const noexcept
	{
		return refusals_;
	}

      private:
	std::size_t limit_;
	std::size_t held_ = 0;
	std::size_t refusals_ = 0;
};

#endif
