#!/usr/bin/python3
"""socket_memory_peers.py HOST:PORT COUNT KIND: holds COUNT connections to a
FastCGI responder while the benchmark reads what its memory cgroup is
charged. KIND "kept": each asks one querycalc request with KEEP_CONN, takes
the answer and stays open, as nginx leaves its kept connections. KIND
"never-reading": each pipelines 1 MiB of kept greeter requests and never
reads an answer, so the responder's buffers for it fill as far as they go.
Prints "held" once all are in that state (a never-reading peer when the
kernel takes no more of its requests for a second), then waits for a line
or the end of standard input and closes them all."""
import resource
import select
import socket
import sys
import time

from fastcgi_wire import answer, querycalc, request

PIPELINED = 1024 * 1024
# A never-reading peer whose sends the kernel has not taken for this long is
# taken to be full.
QUIET_SECONDS = 1.0


def keep(conn):
    conn.sendall(querycalc(b"3+4", keep_conn=True))
    if not answer(conn).endswith(b"\n\n7.000000"):
        sys.exit("wrong answer on a kept connection")


def fill(connections):
    """Sends each connection its pipelined requests until the kernel takes
    no more from any of them."""
    greeter = request([(b"REQUEST_METHOD", b"GET"), (b"SCRIPT_NAME", b"/greeter")], keep_conn=True)
    stream = greeter * (PIPELINED // len(greeter))
    left = {conn: memoryview(stream) for conn in connections}
    for conn in connections:
        conn.setblocking(False)
    quiet_since = time.monotonic()
    while left and time.monotonic() - quiet_since < QUIET_SECONDS:
        _, writable, _ = select.select([], list(left), [], QUIET_SECONDS)
        for conn in writable:
            try:
                sent = conn.send(left[conn])
            except BlockingIOError:
                continue
            quiet_since = time.monotonic()
            left[conn] = left[conn][sent:]
            if not left[conn]:
                del left[conn]


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    count = int(sys.argv[2])
    kind = sys.argv[3]
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    connections = [socket.create_connection((host, int(port)), timeout=60) for _ in range(count)]
    if kind == "kept":
        for conn in connections:
            keep(conn)
    elif kind == "never-reading":
        fill(connections)
    else:
        sys.exit("KIND is kept or never-reading")
    print("held", flush=True)
    sys.stdin.readline()
    for conn in connections:
        conn.close()


main()
