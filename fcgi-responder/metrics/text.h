#ifndef FCGI_RESPONDER_METRICS_TEXT_H
#define FCGI_RESPONDER_METRICS_TEXT_H

#include <cstddef>

#include "metrics/counters.h"

namespace metrics {

// Room for the whole text with every number at its largest (a test holds it).
inline constexpr std::size_t text_capacity = 16384;

// The counts in Prometheus's text exposition format, version 0.0.4: every
// metric with its HELP and TYPE lines, every label combination present from
// the start. Returns the size written, or 0 when `capacity` is too small.
std::size_t render_text(const totals &values, const char *version, char *out, std::size_t capacity);

} // namespace metrics

#endif
