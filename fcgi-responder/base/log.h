#ifndef FCGI_RESPONDER_BASE_LOG_H
#define FCGI_RESPONDER_BASE_LOG_H

// One line per problem on standard error, in a single write so lines from
// several workers never interleave. Ordinary requests are never logged.
//
// Besides, one line when it starts serving (where, and the shape it chose)
// and one when it stops. A line reads "fcgi-responder[PID]: ...". When
// standard error is the journal (JOURNAL_STREAM names it, as systemd sets
// it for a service), journald adds that prefix itself, so a line is only
// the text behind the kernel-style level prefix journald reads: "<3>" an
// error (a worker died, a worker cannot run), "<4>" a warning (one peer or
// request cut off), "<6>" the start and the stop.

// Takes the process id for the prefix; a worker calls it again after fork.
// The first call also decides, once, whether standard error is the journal.
void log_start();

// printf-style, so the compiler checks every format against its arguments.
// log_warning is a warning: what one peer or one request did.
// NOLINTBEGIN(cert-dcl50-cpp)
[[gnu::format(printf, 1, 2)]] void log_warning(const char *format, ...);
[[gnu::format(printf, 1, 2)]] void log_error(const char *format, ...);
[[gnu::format(printf, 1, 2)]] void log_info(const char *format, ...);
// NOLINTEND(cert-dcl50-cpp)

// The start of a message that stops the responder before it serves (a bad
// flag, an address it cannot use): "fcgi-responder: ", as a command names
// itself on a terminal, or in the journal the error level alone, since
// journald names the program itself.
const char *startup_error_prefix();

#endif
