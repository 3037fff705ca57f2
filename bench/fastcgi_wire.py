"""FastCGI records as the benchmark's own peers send them: requests built
byte by byte, streams pushed without waiting on held connections, and
answers read back, for bench/idle_connections.py, bench/soak.py and the
guests' peers (tests/cgroup2/responder_in_group.py)."""
import struct

BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 3, 4, 5, 6
KEEP_CONN = 1
# The most content one record carries.
MOST_CONTENT = 65535


def record(kind, content=b"", request_id=1):
    """One record; content longer than a record holds is split over several."""
    if len(content) > MOST_CONTENT:
        return b"".join(
            record(kind, content[at : at + MOST_CONTENT], request_id)
            for at in range(0, len(content), MOST_CONTENT)
        )
    return struct.pack(">BBHHBx", 1, kind, request_id, len(content), 0) + content


def length(size):
    """A name's or value's length: one byte below 128, else four."""
    return bytes([size]) if size < 128 else struct.pack(">I", size | 0x80000000)


def pair(name, value):
    return length(len(name)) + length(len(value)) + name + value


def parameters(params):
    return b"".join(pair(name, value) for name, value in params)


def begin_request(keep_conn=False, request_id=1):
    """BEGIN_REQUEST for the responder role."""
    return record(BEGIN_REQUEST, struct.pack(">HB5x", 1, KEEP_CONN if keep_conn else 0), request_id)


def request(params, body=b"", keep_conn=False, request_id=1):
    """A whole request: BEGIN_REQUEST, PARAMS and their end, STDIN and its end."""
    stream = begin_request(keep_conn, request_id)
    stream += record(PARAMS, parameters(params), request_id) + record(PARAMS, b"", request_id)
    if body:
        stream += record(STDIN, body, request_id)
    return stream + record(STDIN, b"", request_id)


def querycalc(query, keep_conn=False):
    return request(
        [(b"REQUEST_METHOD", b"GET"), (b"SCRIPT_NAME", b"/querycalc"), (b"QUERY_STRING", query)],
        keep_conn=keep_conn,
    )


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError("the responder closed the connection")
        data += chunk
    return data


def answer(conn):
    """STDOUT up to END_REQUEST; ConnectionError if the peer closes first."""
    output = b""
    while True:
        _, kind, _, size, padding = struct.unpack(">BBHHBx", read_exactly(conn, 8))
        content = read_exactly(conn, size + padding)[:size]
        if kind == STDOUT:
            output += content
        elif kind == END_REQUEST:
            return output


def push_held(held):
    """Sends each held connection, a [connection, bytes still to send] whose
    socket does not block, more of its stream, as far as it goes without
    waiting; a connection the responder closed is sent nothing more. How
    many it closed in this push."""
    closed = 0
    for entry in held:
        conn, rest = entry
        if not rest:
            continue
        try:
            entry[1] = rest[conn.send(rest):]
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
            entry[1] = b""
    return closed
