#ifndef FCGI_RESPONDER_PROTOCOL_HELD_VALUE_H
#define FCGI_RESPONDER_PROTOCOL_HELD_VALUE_H

#include <cstddef>

// One parameter value a request holds (QUERY_STRING, CONTENT_LENGTH), in
// memory that goes back to the system when the request ends, whatever order
// requests end in: a short value in the connection's own storage, a longer
// one in a mapping of its own, whole pages, unmapped at release(). Nothing
// comes from the heap, so no value can leave a hole that keeps memory
// resident after it is gone. The room is taken once, for the length the
// value's pair declares.
class held_value {
      public:
	// Values shorter than this live in the connection's storage.
	static constexpr std::size_t inline_capacity = 256;

	// cppcheck-suppress uninitMemberVar
	held_value() noexcept
	{
		inline_[0] = '\0';
	}
	held_value(const held_value &) = delete;
	held_value &operator=(const held_value &) = delete;
	~held_value();

	// What a value of `length` bytes costs the budget: nothing when it fits
	// in the connection's storage, which every connection has anyway (so a
	// request with short values is never refused for memory), its mapping's
	// size otherwise (the length and a terminating NUL, in whole pages).
	[[nodiscard]] static std::size_t cost(std::size_t length) noexcept;

	// Gives up what it held and takes room for `length` bytes; false when
	// the memory cannot be had, or what it held cannot be given back.
	bool reserve(std::size_t length) noexcept;
	// Adds bytes, never past the length reserved.
	void append(const char *bytes, std::size_t count) noexcept;
	// The bytes so far, NUL-terminated; empty when nothing is held.
	[[nodiscard]] const char *c_str() const noexcept;
	// Gives the value up. False when its mapping could not be unmapped
	// (munmap can fail, at vm.max_map_count, for one): the mapping stays,
	// empty, and still takes what it cost; a later release() tries again.
	bool release() noexcept;

	// The call that unmaps, munmap unless a test puts a failing one in its
	// place; returns the one it replaces.
	using unmap_call = int (*)(void *, std::size_t);
	static unmap_call replace_unmap(unmap_call unmap) noexcept;

      private:
	[[nodiscard]] char *data() noexcept;

	// A mapping of mapped_ bytes, or null when the value is in inline_.
	char *mapping_ = nullptr;
	std::size_t mapped_ = 0;
	std::size_t size_ = 0;
	std::size_t capacity_ = 0;
	// Left uninitialised: an idle connection touches none of it.
	char inline_[inline_capacity];
};

#endif
