#ifndef FCGI_RESPONDER_PROCESS_SANDBOX_H
#define FCGI_RESPONDER_PROCESS_SANDBOX_H

// No new privileges, then the supervisor's seccomp allow-list: what it uses
// to start, restart and stop workers, and what a worker does before it
// loads its own, narrower list. Filters stack, so a worker holds both.
bool confine_supervisor();

// The worker's allow-list: exactly the calls of its event loop. Anything
// else kills the process (the supervisor logs it and starts another).
bool confine_worker();

#endif
