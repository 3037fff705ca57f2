#ifndef FCGI_RESPONDER_LIMITS_CGROUP_TREE_H
#define FCGI_RESPONDER_LIMITS_CGROUP_TREE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Finding the process's cgroup and its ancestors in the mounted cgroup
// trees, for the default worker count (the CPU quota) and the default
// parameter budget (the memory limit). /proc/self/cgroup names the group as
// a path from the root of the process's cgroup namespace; a mount of a
// hierarchy shows one of its groups (the mount's root, in
// /proc/self/mountinfo) at its mount point. So the group's directory is the
// mount point joined with the path made relative to the mount's root: in a
// container without a cgroup namespace the mount's root is the container's
// group, not the hierarchy's root, and joining the whole path would name
// some other group, or none.

// The process's cgroups from the text of /proc/self/cgroup: the v2 one
// ("0::PATH") and the v1 one of the hierarchy with `controller`
// ("N:cpu,cpuacct:PATH"); an empty view where there is none.
struct cgroup_paths {
	std::string_view v2;
	std::string_view v1;
};
cgroup_paths find_cgroups(std::string_view proc_self_cgroup, std::string_view controller);

// Reading cgroup files. /proc/self/cgroup holds a line per hierarchy (a
// dozen under v1); a limit's file one or two numbers.
inline constexpr std::size_t cgroup_list_size = 8192;
inline constexpr std::size_t cgroup_file_size = 64;
// At most size - 1 bytes of the file at `path`; empty when it cannot be read.
std::string_view read_cgroup_file(const char *path, char *buffer, std::size_t size);
// The same of the file `name` in the group at `directory`.
std::string_view read_group_file(const char *directory, const char *name, char *buffer, std::size_t size);
// One whole number, a line feed after it allowed.
bool cgroup_number(std::string_view text, long long &value);

// What the trees are read from: the text of /proc/self/cgroup and of
// /proc/self/mountinfo, and the directory the mount points are under (""
// for the system's own; a copy of a system's files in the tests).
struct cgroup_sources {
	std::string_view proc_self_cgroup;
	std::string_view mountinfo;
	std::string_view filesystem_root;
};

// What one group sets, read from its directory (v2 or v1 files); 0 for
// nothing set.
using group_setting = std::uint64_t (*)(const char *directory, bool v2);

// The smallest setting of the process's group and of each of its ancestors
// (a parent's limit holds its children too), in the v2 hierarchy and in the
// v1 one with `controller`, through every mount of them that shows the
// group and is not covered by a later mount on the same point; 0 for none.
// Ancestors above a mount's root cannot be seen, and a group outside it
// (a path not under it) gets nothing from that mount.
std::uint64_t smallest_setting(const cgroup_sources &sources, std::string_view controller,
                               group_setting setting);
// The same from the process's own /proc/self files: read before the
// sandbox is loaded, which allows no open().
std::uint64_t smallest_setting(std::string_view controller, group_setting setting);

// A field of /proc/self/mountinfo with its octal escapes (\040 for a
// space, \011, \012, \134) undone, into `out` of `size` bytes; false when
// it does not fit.
bool unescape_mount_field(std::string_view field, char *out, std::size_t size, std::size_t &length);

#endif
