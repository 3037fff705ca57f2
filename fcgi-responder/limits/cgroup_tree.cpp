#include "limits/cgroup_tree.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// /proc/self/mountinfo is read whole, a chunk at a time: a host with many
// containers has thousands of mounts.
constexpr std::size_t mountinfo_chunk = 16384;

std::string_view trimmed(std::string_view text)
{
	while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
		text.remove_suffix(1);
	}
	return text;
}

bool whole_number(std::string_view text, long long &value)
{
	const char *end = text.data() + text.size();
	const auto [at, error] = std::from_chars(text.data(), end, value);
	return !text.empty() && error == std::errc{} && at == end;
}

bool has_item(std::string_view list, std::string_view wanted)
{
	while (!list.empty()) {
		const std::size_t comma = list.find(',');
		if (list.substr(0, comma) == wanted) {
			return true;
		}
		list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
	}
	return false;
}

std::string_view next_line(std::string_view &text)
{
	const std::size_t end = text.find('\n');
	const std::string_view line = text.substr(0, end);
	text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
	return line;
}

std::string_view next_field(std::string_view &line)
{
	const std::size_t blank = line.find(' ');
	const std::string_view field = line.substr(0, blank);
	line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
	return field;
}

std::uint64_t smaller(std::uint64_t a, std::uint64_t b)
{
	return a == 0 ? b : b == 0 ? a : (a < b ? a : b);
}

// One line of /proc/self/mountinfo, as far as finding a cgroup needs: the
// mount's root and point (escaped), its file system type and, for v1,
// its super options, which name the hierarchy's controllers.
struct mount_line {
	std::string_view root;
	std::string_view point;
	std::string_view type;
	std::string_view super_options;
};

// ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
bool parse_mount_line(std::string_view line, mount_line &mount)
{
	for (int skipped = 0; skipped < 3; ++skipped) {
		(void)next_field(line);
	}
	mount.root = next_field(line);
	mount.point = next_field(line);
	(void)next_field(line);
	std::string_view field;
	do {
		field = next_field(line);
	} while (!field.empty() && field != "-");
	if (field != "-") {
		return false;
	}
	mount.type = next_field(line);
	(void)next_field(line);
	mount.super_options = next_field(line);
	return !mount.root.empty() && mount.root[0] == '/' && !mount.point.empty() && mount.point[0] == '/';
}

// A later mount on the same point covers this one: its files are not this
// mount's.
bool covered_later(std::string_view rest, std::string_view point)
{
	while (!rest.empty()) {
		mount_line later;
		if (parse_mount_line(next_line(rest), later) && later.point == point) {
			return true;
		}
	}
	return false;
}

// `path` made relative to the mount's `root` ("" for the root itself, else
// "/A/B"); false when the group is not under the root. The kernel writes a
// group outside the reader's cgroup namespace with leading "/.."
// components: one left after the root is taken off lies outside it too.
bool relative_to(std::string_view path, std::string_view root, std::string_view &relative)
{
	if (root == "/") {
		relative = path;
	} else if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/')) {
		relative = path.substr(root.size());
	} else {
		return false;
	}
	if (relative == "/") {
		relative = {};
	}
	for (std::size_t at = relative.find("/.."); at != std::string_view::npos;
	     at = relative.find("/..", at + 1)) {
		if (at + 3 == relative.size() || relative[at + 3] == '/') {
			return false;
		}
	}
	return true;
}

// The smallest setting on the group at `relative` under the mount at
// `point` and on its ancestors up to the mount's root.
std::uint64_t smallest_under(std::string_view filesystem_root, std::string_view point,
                             std::string_view relative, bool v2, group_setting setting)
{
	std::uint64_t smallest = 0;
	for (;;) {
		// Under the mount point "/", the relative path brings its own slash.
		const std::string_view prefix =
		        point == "/" && !relative.empty() ? std::string_view() : point;
		char directory[PATH_MAX];
		const int made = std::snprintf(
		        directory, sizeof directory, "%.*s%.*s%.*s", static_cast<int>(filesystem_root.size()),
		        filesystem_root.data(), static_cast<int>(prefix.size()), prefix.data(),
		        static_cast<int>(relative.size()), relative.data());
		if (made > 0 && static_cast<std::size_t>(made) < sizeof directory) {
			smallest = smaller(smallest, setting(directory, v2));
		}
		if (relative.empty()) {
			return smallest;
		}
		relative = relative.substr(0, relative.rfind('/'));
	}
}

// The whole of /proc/self/mountinfo; empty when it cannot be read.
std::string read_mountinfo()
{
	std::string text;
	const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		return text;
	}
	for (;;) {
		const std::size_t used = text.size();
		text.resize(used + mountinfo_chunk);
		const ssize_t got = ::read(fd, text.data() + used, mountinfo_chunk);
		text.resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
		if (got <= 0) {
			break;
		}
	}
	::close(fd);
	return text;
}

} // namespace

cgroup_paths find_cgroups(std::string_view proc_self_cgroup, std::string_view controller)
{
	cgroup_paths found;
	while (!proc_self_cgroup.empty()) {
		const std::string_view line = next_line(proc_self_cgroup);
		// HIERARCHY-ID:CONTROLLERS:PATH, and the path may hold colons.
		const std::size_t first = line.find(':');
		const std::size_t second =
		        first == std::string_view::npos ? first : line.find(':', first + 1);
		if (second == std::string_view::npos || line.size() == second + 1 ||
		    line[second + 1] != '/') {
			continue;
		}
		const std::string_view id = line.substr(0, first);
		const std::string_view controllers = line.substr(first + 1, second - first - 1);
		const std::string_view path = line.substr(second + 1);
		if (id == "0" && controllers.empty()) {
			found.v2 = path;
		} else if (has_item(controllers, controller)) {
			found.v1 = path;
		}
	}
	return found;
}

std::string_view read_cgroup_file(const char *path, char *buffer, std::size_t size)
{
	const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		return {};
	}
	std::size_t used = 0;
	while (used < size - 1) {
		const ssize_t got = ::read(fd, buffer + used, size - 1 - used);
		if (got <= 0) {
			break;
		}
		used += static_cast<std::size_t>(got);
	}
	::close(fd);
	return {buffer, used};
}

std::string_view read_group_file(const char *directory, const char *name, char *buffer, std::size_t size)
{
	char path[PATH_MAX];
	const int made = std::snprintf(path, sizeof path, "%s/%s", directory, name);
	if (made <= 0 || static_cast<std::size_t>(made) >= sizeof path) {
		return {};
	}
	return read_cgroup_file(path, buffer, size);
}

bool cgroup_number(std::string_view text, long long &value)
{
	return whole_number(trimmed(text), value);
}

bool unescape_mount_field(std::string_view field, char *out, std::size_t size, std::size_t &length)
{
	length = 0;
	for (std::size_t i = 0; i < field.size(); ++i) {
		char byte = field[i];
		if (byte == '\\' && field.size() - i > 3) {
			const std::string_view digits = field.substr(i + 1, 3);
			if (digits.find_first_not_of("01234567") == std::string_view::npos) {
				byte = static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
				                         (digits[2] - '0'));
				i += 3;
			}
		}
		if (length + 1 >= size) {
			return false;
		}
		out[length++] = byte;
	}
	out[length] = '\0';
	return true;
}

std::uint64_t smallest_setting(const cgroup_sources &sources, std::string_view controller,
                               group_setting setting)
{
	const cgroup_paths paths = find_cgroups(sources.proc_self_cgroup, controller);
	std::uint64_t smallest = 0;
	std::string_view lines = sources.mountinfo;
	while (!lines.empty()) {
		mount_line mount;
		if (!parse_mount_line(next_line(lines), mount)) {
			continue;
		}
		const bool v2 = mount.type == "cgroup2";
		const std::string_view path = v2 ? paths.v2 : paths.v1;
		if (path.empty() ||
		    (!v2 && (mount.type != "cgroup" || !has_item(mount.super_options, controller)))) {
			continue;
		}
		char root[PATH_MAX];
		char point[PATH_MAX];
		std::size_t root_length = 0;
		std::size_t point_length = 0;
		std::string_view relative;
		if (!unescape_mount_field(mount.root, root, sizeof root, root_length) ||
		    !unescape_mount_field(mount.point, point, sizeof point, point_length) ||
		    !relative_to(path, {root, root_length}, relative) || covered_later(lines, mount.point)) {
			continue;
		}
		smallest = smaller(smallest, smallest_under(sources.filesystem_root, {point, point_length},
		                                            relative, v2, setting));
	}
	return smallest;
}

std::uint64_t smallest_setting(std::string_view controller, group_setting setting)
{
	char list[cgroup_list_size];
	const std::string mountinfo = read_mountinfo();
	const cgroup_sources sources{read_cgroup_file("/proc/self/cgroup", list, sizeof list), mountinfo, ""};
	return smallest_setting(sources, controller, setting);
}
