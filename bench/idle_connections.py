#!/usr/bin/python3
"""idle_connections.py HOST:PORT COUNT: holds COUNT connections to a FastCGI
responder open while the benchmark reads the responder's memory. It opens
them all and prints "connected"; after a line on standard input it sends one
querycalc request with KEEP_CONN on each, checks the answer, and prints
"kept", the state nginx leaves its kept connections in; at the next line or
end of input it closes them all and exits."""
import resource
import socket
import sys

from fastcgi_wire import answer, querycalc

REQUEST = querycalc(b"3+4", keep_conn=True)


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    count = int(sys.argv[2])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    connections = []
    for _ in range(count):
        conn = socket.create_connection((host, int(port)), timeout=60)
        connections.append(conn)
    print("connected", flush=True)
    sys.stdin.readline()
    for conn in connections:
        conn.sendall(REQUEST)
    for conn in connections:
        got = answer(conn)
        if not got.endswith(b"\n\n7.000000"):
            sys.exit("wrong answer on a kept connection: %r" % got)
    print("kept", flush=True)
    sys.stdin.readline()
    for conn in connections:
        conn.close()


main()
