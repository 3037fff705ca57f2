/*
 * Sends standard output and standard error to two in-memory files while an object lives, then
 * hands back what each received. The constructor saves the real descriptors and puts the files in
 * their place; restore() undoes that and fills the strings that out() and err() return, so both
 * are empty until it has run.
 */
#ifndef FUZZ_CAPTURE_OUTPUT_H
#define FUZZ_CAPTURE_OUTPUT_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

// While it lives, what the code under test writes to standard output or
// standard error goes to memory files instead; text() reads either back.
class capture_output {
      public:
	capture_output() : saved_out_(::dup(STDOUT_FILENO)), saved_err_(::dup(STDERR_FILENO))
	{
		// Made once per process and reused by later objects, so two captures cannot overlap.
		static const int out_file = memfd_create("fuzz-stdout", MFD_CLOEXEC);
		static const int err_file = memfd_create("fuzz-stderr", MFD_CLOEXEC);
		if (out_file < 0 || err_file < 0 || saved_out_ < 0 || saved_err_ < 0) {
			std::abort();
		}
		out_ = out_file;
		err_ = err_file;
		// Text still buffered from before belongs to the real streams, so it leaves before the
		// switch.
		std::fflush(stdout);
		std::fflush(stderr);
		for (const int file : {out_, err_}) {
			if (::ftruncate(file, 0) != 0 || ::lseek(file, 0, SEEK_SET) != 0) {
				std::abort();
			}
		}
		(void)::dup2(out_, STDOUT_FILENO);
		(void)::dup2(err_, STDERR_FILENO);
	}
	capture_output(const capture_output &) = delete;
	capture_output &operator=(const capture_output &) = delete;
	~capture_output()
	{
		restore();
	}

	// Puts the streams back and returns what went to each.
	void restore()
	{
		// A saved descriptor of -1 means already restored, so the destructor may follow an
		// explicit call.
		if (saved_out_ < 0) {
			return;
		}
		std::fflush(stdout);
		std::fflush(stderr);
		(void)::dup2(saved_out_, STDOUT_FILENO);
		(void)::dup2(saved_err_, STDERR_FILENO);
		::close(saved_out_);
		::close(saved_err_);
		saved_out_ = -1;
		saved_err_ = -1;
		out_text_ = read_all(out_);
		err_text_ = read_all(err_);
	}

	[[nodiscard]] const std::string &out() const
	{
		return out_text_;
	}
	[[nodiscard]] const std::string &err() const
	{
		return err_text_;
	}

      private:
	static std::string read_all(int file)
	{
		std::string text;
		char chunk[4096];
		ssize_t got = 0;
		off_t at = 0;
		// Reads by explicit offset, because the writes left the shared file position at the end.
		while ((got = ::pread(file, chunk, sizeof chunk, at)) > 0) {
			text.append(chunk, static_cast<std::size_t>(got));
			at += got;
		}
		return text;
	}

	int saved_out_;
	int saved_err_;
	int out_ = -1;
	int err_ = -1;
	std::string out_text_;
	std::string err_text_;
};

#endif
