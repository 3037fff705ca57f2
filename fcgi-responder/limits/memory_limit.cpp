#include "limits/memory_limit.h"

namespace {

// cgroup v1 writes "no limit" as the largest page count in bytes, a little
// below 2^63; anything from 2^62 up is taken as none.
constexpr std::uint64_t no_v1_limit = std::uint64_t{1} << 62;

// The limit set on the one group in `directory`.
std::uint64_t group_limit(const char *directory, bool v2)
{
	char text[cgroup_file_size];
	return v2 ? memory_max_limit(read_group_file(directory, "memory.max", text, sizeof text))
	          : limit_in_bytes_limit(
	                    read_group_file(directory, "memory.limit_in_bytes", text, sizeof text));
}

} // namespace

std::uint64_t memory_max_limit(std::string_view memory_max)
{
	long long bytes = 0;
	if (!cgroup_number(memory_max, bytes) || bytes <= 0) {
		return 0;
	}
	return static_cast<std::uint64_t>(bytes);
}

std::uint64_t limit_in_bytes_limit(std::string_view limit_in_bytes)
{
	const std::uint64_t bytes = memory_max_limit(limit_in_bytes);
	return bytes >= no_v1_limit ? 0 : bytes;
}

std::uint64_t cgroup_memory_limit()
{
	return smallest_setting("memory", group_limit);
}

std::uint64_t cgroup_memory_limit(const cgroup_sources &sources)
{
	return smallest_setting(sources, "memory", group_limit);
}
