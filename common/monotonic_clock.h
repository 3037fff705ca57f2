#ifndef CGI_MONOTONIC_CLOCK_H
#define CGI_MONOTONIC_CLOCK_H

#include <ctime>

// Milliseconds on the monotonic clock: what every deadline here is measured
// on, so that a change of the wall clock moves none of them.
inline long long monotonic_ms() noexcept
{
	timespec now{};
	(void)::clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

#endif
