/*
 * Stores one value as a NUL-terminated string, either inline or in its own anonymous mapping.
 * reserve() first releases the old value and fixes the capacity, append() fills up to it, and
 * release() empties it for reuse. The unmap hook is shared by all instances.
 */
#include "protocol/held_value.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace {

held_value::unmap_call unmap_mapping = ::munmap;

// The C library keeps the page size from the auxiliary vector: no system call.
std::size_t page_size() noexcept
{
	return static_cast<std::size_t>(::getpagesize());
}

std::size_t whole_pages(std::size_t bytes) noexcept
{
	const std::size_t page = page_size();
	// Rounds up: with 4096-byte pages, 257 bytes take 4096 and 4097 take 8192.
	return (bytes + page - 1) / page * page;
}

} // namespace

held_value::~held_value()
{
	// A mapping that cannot be unmapped now stays until the process ends.
	(void)release();
}

held_value::unmap_call held_value::replace_unmap(unmap_call unmap) noexcept
{
	return std::exchange(unmap_mapping, unmap);
}

std::size_t held_value::cost(std::size_t length) noexcept
{
	// A length of 255 still fits inline with its NUL; 256 needs a mapping. reserve() must use the
	// same threshold and size.
	return length < inline_capacity ? 0 : whole_pages(length + 1);
}

bool held_value::reserve(std::size_t length) noexcept
{
	if (!release()) {
		return false;
	}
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
	// size_ never exceeds capacity_, so this cannot wrap; excess bytes are dropped silently.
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

bool held_value::release() noexcept
{
	size_ = 0;
	capacity_ = 0;
	inline_[0] = '\0';
	if (mapping_ == nullptr) {
		return true;
	}
	if (unmap_mapping(mapping_, mapped_) != 0) {
		// mapping_ stays set for a retry, so c_str() still reads it and needs the NUL here.
		mapping_[0] = '\0';
		return false;
	}
	mapping_ = nullptr;
	mapped_ = 0;
	return true;
}

char *held_value::data() noexcept
{
	return mapping_ != nullptr ? mapping_ : inline_;
}
