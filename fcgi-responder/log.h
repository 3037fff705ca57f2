#ifndef FCGI_RESPONDER_LOG_H
#define FCGI_RESPONDER_LOG_H

// One line per problem on standard error, "fcgi-responder[PID]: ...", in a
// single write so lines from several workers never interleave. Ordinary
// requests are never logged.

// Takes the process id for the prefix; a worker calls it again after fork.
void log_start();

// printf-style, so the compiler checks every format against its arguments.
// NOLINTNEXTLINE(cert-dcl50-cpp)
[[gnu::format(printf, 1, 2)]] void log_line(const char *format, ...);

#endif
