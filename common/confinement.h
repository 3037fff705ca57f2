#ifndef CGI_CONFINEMENT_H
#define CGI_CONFINEMENT_H

// What a CGI program may still ask of the kernel once it starts on the
// request. Everything a client sends (the query, the body, CONTENT_LENGTH)
// is read and parsed after the program has confined itself, so a fault in
// that code can only do what the request itself needs.
enum class request_calls {
	// No body is promised, so nothing is drained and the exit ends the
	// output: read and write, and the exit system call of end_request. The
	// kernel's strict mode, which costs nothing to set up. (glibc's sscanf
	// needs no more for any query the kernel lets a server pass: its
	// buffer for the longest number fits in the heap a static program
	// starts with.)
	reply_only,
	// A body is promised: reading standard input (the body and its drain), waiting on it with
	// poll and a deadline from the clock, writing the reply, ending the
	// output with shutdown and close, and exit. A seccomp filter.
	standard_streams,
	// The same and the heap: brk, mmap (never executable), munmap and
	// mremap, which glibc's sscanf needs to grow its buffer for a number
	// of more than about a thousand characters.
	standard_streams_and_heap,
};

// Ignores SIGPIPE (a server that has gone away costs the reply, not the exit
// status), then sets no-new-privileges and allows exactly `calls` from here
// on (the two filtered sets only in a build with CGI_FILTER_BODY_REQUESTS;
// otherwise a request with a body stays unconfined): any other system call kills the process, with SIGSYS under a filter
// and SIGKILL in strict mode, before or after its reply, never leaving its
// server waiting. A kernel that has no seccomp leaves the program as it
// was, answering as before.
void confine_to_request(request_calls calls);

// Ends the program with status 0. The exit system call, not exit_group
// (which strict mode does not allow): the program is one thread, so its
// exit is the process's. Nothing is buffered, so no C library clean-up is
// skipped that matters.
[[noreturn]] void end_request();

#endif
