#!/usr/bin/python3
"""idle_connections.py HOST:PORT COUNT: holds COUNT connections to a FastCGI
responder open while the benchmark reads the responder's memory. It opens
them all and prints "connected"; after a line on standard input it sends one
querycalc request with KEEP_CONN on each, checks the answer, and prints
"kept", the state nginx leaves its kept connections in; at the next line or
end of input it closes them all and exits."""
import resource
import socket
import struct
import sys

BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 3, 4, 5, 6
KEEP_CONN = 1


def record(kind, content=b""):
    return struct.pack(">BBHHBx", 1, kind, 1, len(content), 0) + content


def pair(name, value):
    return bytes([len(name), len(value)]) + name + value


PARAMETERS = b"".join(
    pair(n, v)
    for n, v in (
        (b"REQUEST_METHOD", b"GET"),
        (b"SCRIPT_NAME", b"/querycalc"),
        (b"QUERY_STRING", b"3+4"),
    )
)
REQUEST = (
    record(BEGIN_REQUEST, struct.pack(">HB5x", 1, KEEP_CONN))
    + record(PARAMS, PARAMETERS)
    + record(PARAMS)
    + record(STDIN)
)


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError("the responder closed a kept connection")
        data += chunk
    return data


def exchange(conn):
    output = b""
    while True:
        _, kind, _, length, padding = struct.unpack(">BBHHBx", read_exactly(conn, 8))
        content = read_exactly(conn, length + padding)[:length]
        if kind == STDOUT:
            output += content
        elif kind == END_REQUEST:
            return output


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
        answer = exchange(conn)
        if not answer.endswith(b"\n\n7.000000"):
            sys.exit("wrong answer on a kept connection: %r" % answer)
    print("kept", flush=True)
    sys.stdin.readline()
    for conn in connections:
        conn.close()


main()
