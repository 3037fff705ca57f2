#include "response.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

void append_text(response &out, const char *text)
{
	const std::size_t room = response::capacity - out.size;
	const std::size_t length = std::min(std::strlen(text), room);
	std::memcpy(out.bytes + out.size, text, length);
	out.size += length;
}

void append_fixed(response &out, double value)
{
	// The largest float in "%f" form takes 46 characters, so the room left
	// after any header is always enough; snprintf still never goes past it.
	const std::size_t room = response::capacity - out.size;
	const int length = std::snprintf(out.bytes + out.size, room, "%f", value);
	if (length > 0) {
		out.size += std::min(static_cast<std::size_t>(length), room > 0 ? room - 1 : 0);
	}
}
