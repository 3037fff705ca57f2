/*
 * Turns one set of counts into a single block of metrics text in the caller's buffer. A small
 * writer appends strings and decimal numbers and remembers whether anything failed to fit; the
 * functions after it feed it one group of metrics at a time. None of them checks for room: the
 * only check is the size asked for at the very end, which is 0 after an overflow anywhere.
 */
#include "metrics/text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace metrics {

namespace {

// Appends to a buffer it does not own. The first piece that does not fit sets overflowed_ for
// good, yet later, shorter pieces may still be written, so after an overflow the buffer can have
// gaps and only size() tells whether the text is usable.
class text_writer {
      public:
	text_writer(char *out, std::size_t capacity) : out_(out), capacity_(capacity)
	{}

	text_writer &operator<<(std::string_view text)
	{
		// Cannot wrap, as size_ never passes capacity_. With capacity 10 and size_ 8, a 3-byte
		// text finds 2 bytes free and is left out whole.
		if (capacity_ - size_ < text.size()) {
			overflowed_ = true;
			return *this;
		}
		std::memcpy(out_ + size_, text.data(), text.size());
		size_ += text.size();
		return *this;
	}

	text_writer &operator<<(std::uint64_t value)
	{
		// to_chars adds no terminator. When the number does not fit, size_ stays put, so whatever
		// was left in the buffer is not counted.
		const std::to_chars_result written = std::to_chars(out_ + size_, out_ + capacity_, value);
		if (written.ec != std::errc()) {
			overflowed_ = true;
			return *this;
		}
		size_ = static_cast<std::size_t>(written.ptr - out_);
		return *this;
	}

	// A metric's HELP and TYPE lines.
	void describe(std::string_view name, std::string_view type, std::string_view help)
	{
		*this << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
	}

	// A metric of one series, with its description.
	void single(std::string_view name, std::string_view type, std::string_view help, std::uint64_t value)
	{
		describe(name, type, help);
		*this << name << " " << value << "\n";
	}

	[[nodiscard]] std::size_t size() const
	{
		return overflowed_ ? 0 : size_;
	}

      private:
	char *out_;
	std::size_t capacity_;
	std::size_t size_ = 0;
	bool overflowed_ = false;
};

// These names appear on sample lines as well as in describe(), and sharing a constant keeps the
// two equal; single() repeats the name by itself.
constexpr std::string_view requests_name = "fcgi_responder_requests_total";
constexpr std::string_view faults_name = "fcgi_responder_protocol_faults_total";
constexpr std::string_view restarts_name = "fcgi_responder_worker_restarts_total";
constexpr std::string_view build_info_name = "fcgi_responder_build_info";
constexpr std::string_view metrics_cuts_name = "fcgi_responder_metrics_exchanges_cut_total";

void write_requests(text_writer &text, const totals &values)
{
	// Stays outside the loops because the format allows a metric only one HELP and one TYPE line,
	// however many series follow.
	text.describe(requests_name, "counter",
	              "FastCGI requests in the responder role, by the program named (unknown when "
	              "none was) and how each ended.");
	for (std::size_t p = 0; p < program_count; ++p) {
		for (std::size_t o = 0; o < outcome_count; ++o) {
			// The same p and o index names and counts, so the name tables must keep the order in
			// which the counts are stored.
			text << requests_name << "{program=\"" << program_names[p] << "\",outcome=\""
			     << outcome_names[o] << "\"} " << values.requests[p][o] << "\n";
		}
	}
}

void write_connections(text_writer &text, const totals &values)
{
	text.single("fcgi_responder_connections_accepted_total", "counter",
	            "FastCGI connections the workers accepted.",
	            values.events[static_cast<std::size_t>(event::connection_accepted)]);
	text.single("fcgi_responder_connections_active", "gauge", "FastCGI connections the workers hold now.",
	            values.active_connections);
	text.single("fcgi_responder_connection_limit_reached_total", "counter",
	            "Times a worker stopped accepting because it held --max-connections connections.",
	            values.events[static_cast<std::size_t>(event::connection_limit_reached)]);
	text.single("fcgi_responder_peers_refused_total", "counter",
	            "Connections closed unserved because the peer is outside --allow-from.",
	            values.events[static_cast<std::size_t>(event::peer_refused)]);
}

void write_metrics_cuts(text_writer &text, const totals &values)
{
	// The 1 s and 5 s are metrics_endpoint's request_ms and exchange_ms, written out by hand:
	// change them together.
	text.describe(metrics_cuts_name, "counter",
	              "Metrics exchanges closed before their answer left, by reason: request line and "
	              "headers not complete within 1 s, closed to make room for a newer connection "
	              "while every exchange was taken, or answer not taken within 5 s.");
	for (std::size_t c = 0; c < metrics_cut_count; ++c) {
		text << metrics_cuts_name << "{reason=\"" << metrics_cut_names[c] << "\"} "
		     << values.metrics_cuts[c] << "\n";
	}
}

void write_faults(text_writer &text, const totals &values)
{
	text.describe(faults_name, "counter",
	              "FastCGI connections cut off because the peer broke the protocol, by kind of "
	              "fault.");
	for (std::size_t f = 0; f < fault_count; ++f) {
		text << faults_name << "{reason=\"" << fault_names[f] << "\"} " << values.faults[f] << "\n";
	}
}

void write_workers(text_writer &text, const totals &values)
{
	text.single("fcgi_responder_workers", "gauge", "Worker processes running now.", values.workers);
	text.describe(restarts_name, "counter",
	              "Workers that died and were started again, by cause: killed by a signal, or "
	              "exited.");
	text << restarts_name << "{cause=\"signal\"} " << values.restarts_by_signal << "\n"
	     << restarts_name << "{cause=\"exit\"} " << values.restarts_by_exit << "\n";
}

} // namespace

std::size_t render_text(const totals &values, const char *version, char *out, std::size_t capacity)
{
	text_writer text(out, capacity);
	write_requests(text, values);
	write_connections(text, values);
	write_faults(text, values);
	write_workers(text, values);
	write_metrics_cuts(text, values);
	text.single("fcgi_responder_start_time_seconds", "gauge",
	            "When the responder started, in seconds since the Unix epoch.", values.start_time);
	text.describe(build_info_name, "gauge", "The responder's version, as a label; always 1.");
	// The version goes between the quotes unescaped, so it must hold no quote, backslash or
	// newline.
	text << build_info_name << "{version=\"" << version << "\"} 1\n";
	return text.size();
}

} // namespace metrics
