#ifndef FCGI_RESPONDER_PROCESS_SUPERVISOR_H
#define FCGI_RESPONDER_PROCESS_SUPERVISOR_H

#include "process/worker.h"

// The supervisor: starts `count` workers on the listening socket, starts a
// new one when one dies (at once when the one that died had taken a
// connection; otherwise waiting longer each time a worker dies young, so a
// worker that cannot start does not spin), and on a stop signal (SIGTERM,
// SIGINT, SIGQUIT) passes SIGTERM on, waits for the workers to finish and
// returns 0. It keeps the workers' counts in memory they share with it,
// and serves them on `metrics_listener` unless that is -1. The signals must
// be taken over first (process/signals.h).
int supervise_workers(int listener, int metrics_listener, unsigned count, const loop_limits &limits);

#endif
