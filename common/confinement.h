#ifndef CGI_CONFINEMENT_H
#define CGI_CONFINEMENT_H

// What a CGI program may still ask of the kernel once it starts on the
// request. Everything a client sends (the query, the body, CONTENT_LENGTH)
// is read and parsed after the program has confined itself, so a fault in
// that code can only do what the request itself needs.
enum class request_calls {
	// Reading standard input (the body and its drain), waiting on it with
	// poll and a deadline from the clock, writing the reply, ending the
	// output with shutdown and close, and exit_group.
	standard_streams,
	// The same and the heap: brk, mmap (never executable), munmap and
	// mremap, which glibc's sscanf needs to grow its buffer for a number
	// of more than about a thousand characters.
	standard_streams_and_heap,
};

// Ignores SIGPIPE (a server that has gone away costs the reply, not the exit
// status), then sets no-new-privileges and loads a seccomp filter that allows
// exactly `calls` from here on: any other system call kills the process with
// SIGSYS, which its server answers with a 500. A kernel that has no seccomp
// filters leaves the program as it was, answering as before.
void confine_to_request(request_calls calls);

#endif
