/*
 * Keeps one NUL-terminated value in the inline array or in an anonymous mapping, a non-null
 * mapping_ telling which. reserve() sets the room, then append() fills it piece by piece.
 * release() empties the object for reuse.
 */
#include "held_value.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// The C library keeps the page size from the auxiliary vector: no system call.
std::size_t page_size() noexcept
{
	return static_cast<std::size_t>(::getpagesize());
}

std::size_t whole_pages(std::size_t bytes) noexcept
{
	const std::size_t page = page_size();
	// Rounds up: with 4096-byte pages, 4097 bytes take 8192.
	return (bytes + page - 1) / page * page;
}

} // namespace

held_value::~held_value()
{
	release();
}

std::size_t held_value::cost(std::size_t length) noexcept
{
	// 255 bytes and their NUL just fill the inline array; 256 need a mapping.
	return length < inline_capacity ? 0 : whole_pages(length + 1);
}

bool held_value::reserve(std::size_t length) noexcept
{
	release();
	if (length >= inline_capacity) {
		const std::size_t size = whole_pages(length + 1);
		void *memory =
		        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (memory == MAP_FAILED) {
			return false;
		}
		mapping_ = static_cast<char *>(memory);
		mapped_ = size;
	}
	capacity_ = length;
	data()[0] = '\0';
	return true;
}

void held_value::append(const char *bytes, std::size_t count) noexcept
{
	// Bytes beyond the reserved length are dropped silently; with nothing reserved, that is all of
	// them.
	count = std::min(count, capacity_ - size_);
	char *to = data();
	std::memcpy(to + size_, bytes, count);
	size_ += count;
	to[size_] = '\0';
}

const char *held_value::c_str() const noexcept
{
	return mapping_ != nullptr ? mapping_ : inline_;
}

void held_value::release() noexcept
{
	if (mapping_ != nullptr) {
		(void)::munmap(mapping_, mapped_);
		// Cleared so that a later release(), such as the destructor's, does not unmap twice.
		mapping_ = nullptr;
		mapped_ = 0;
	}
	size_ = 0;
	capacity_ = 0;
	inline_[0] = '\0';
}

char *held_value::data() noexcept
{
	return mapping_ != nullptr ? mapping_ : inline_;
}
