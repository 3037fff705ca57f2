#ifndef CGI_CONFINEMENT_H
#define CGI_CONFINEMENT_H

// What a CGI program may still ask of the kernel once it has everything it
// reads: write its reply and exit. Each program reads its input first (the
// body's line, the drain of the rest) and reserves any memory its parse may
// need; it then confines itself, and only then parses what the client sent,
// so a fault in the parsing can do nothing but write and exit.
//
// Ignores SIGPIPE (a server that has gone away costs the reply, not the exit
// status), then enters seccomp's strict mode: read, write and the exit
// system call of end_process, any other call killing the process with
// SIGKILL. Where the kernel refuses strict mode because a seccomp filter is
// already attached (a container runtime's default profile, a unit's
// SystemCallFilter=), it sets no-new-privileges and stacks a filter of its
// own on the outer one instead, allowing only write and exit; any other call
// then kills the process with SIGSYS. Where the kernel has no seccomp, or an
// outer filter refuses both, the program answers unconfined, as before.
void confine_to_reply();

// Ends the program with status 0. The exit system call, not exit_group
// (which strict mode does not allow): the program is one thread, so its
// exit is the process's, and nothing is buffered that the C library's exit
// would flush. In a sanitizer build, the C library's exit instead, so that
// LeakSanitizer's check at the exit runs.
[[noreturn]] void end_process();

#endif
