#!/usr/bin/python3
"""responder_in_group.py: run inside the cgroup v2 guest (tests/lib/guest_boot.sh)
as root. Starts the responder with its default flags in a group of its own
with memory.max 64 MiB, listening on loopback TCP, and holds it against
peers that never read and peers that stall their parameters while one
honest client asks on a kept connection throughout:

  - 200 kept connections, each after one answered request (what an
    ordinary connection costs);
  - 20, then 40, then 60 peers, each pipelining 1 MiB of greeter requests
    with KEEP_CONN and never reading an answer;
  - then 200 peers, each sending 1 MiB of parameters and never ending them.

Fails (exit 1) when the kernel's OOM killer acted in the group
(memory.events oom_kill), a worker died, the honest client lost or got a
wrong answer or waited past a bound that only a hang reaches, or the
group's memory (memory.peak; memory.current and memory.stat's sock,
sampled, are reported) passed the bound docs/responder.md states: the left side of its
formula under "Within a memory limit", evaluated with the figures the
responder's start-up line names (or the flags' documented defaults; the
bound that line names, where it names one, must agree with it), plus
what the docs leave outside it, the program's own pages (memory.stat's
file) and the kernel's charge batch per CPU.

Prints its figures as NAME VALUE lines and writes them to figures.txt in
the working folder (the guest's results folder), a phase's cost per
connection among them where the limit never bound. With --per-connection
(bench/cgroup2.sh) it holds only the kept connections and 10 never-reading
peers, and asserts nothing."""
import argparse
import ast
import operator
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

GROUP = "/sys/fs/cgroup/responder"
MEMORY_MAX = 64 * 1024 * 1024
ADDRESS = ("127.0.0.1", 9000)
NEVER_READING_PHASES = (20, 40, 60)
STALLED_PEERS = 200
# Idle kept connections, each after one answered request, as a web server
# leaves its upstream connections: what an ordinary connection costs.
KEPT_CONNECTIONS = 200
# Few enough never-reading peers that the group's limit does not bind
# while their cost per connection is measured.
MEASURED_NEVER_READING = 10
PIPELINED_BYTES = 1024 * 1024
STALLED_BYTES = 1024 * 1024
# Each phase holds its peers at least this long, and on while the
# responder still takes their bytes (up to the most), so that whatever it
# lets them fill is full; then it lets them go and rests before the next.
PHASE_SECONDS = 8
PHASE_MOST_SECONDS = 30
SETTLED_SECONDS = 2
REST_SECONDS = 2
SAMPLE_SECONDS = 0.25
# Far above any answer's time on a busy one-CPU guest: only a hang (a
# worker stuck, or killed with the honest connection on it) reaches it.
HANG_SECONDS = 20
HONEST_PAUSE_SECONDS = 0.1
# How much longer than at rest the honest client may wait for an answer
# while attackers are held: several times the longest wait measured under
# attack in the guest (0.08 s, 0.07 s at rest), and far below any of the
# responder's own timeouts (a second at the least), so a request that sat
# behind an attacker's connection until a deadline freed it would show.
ATTACKED_WAIT_ALLOWANCE_SECONDS = 0.5
HEADER = b"content-type:text/html\n\n"
MIB = 1024 * 1024
# The pages cgroup v2 charges a group ahead of use, per CPU
# (MEMCG_CHARGE_BATCH in Linux 6.1's memcontrol.h).
CHARGE_BATCH_PAGES = 64
# How far the bound the responder names at its start may be from the one
# the docs' formula gives for the same figures.
BOUNDS_DIFFER_BY_AT_MOST = 0.01


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--responder", required=True, help="the fcgi-responder binary")
    parser.add_argument("--source", required=True, help="the project's source folder (docs/, bench/)")
    parser.add_argument("--tcp-mem", required=True, help="the host's net.ipv4.tcp_mem, three numbers")
    parser.add_argument("--per-connection", action="store_true",
                        help="only measure what a kept and a never-reading connection cost the group "
                             "(for bench/run), asserting nothing")
    return parser.parse_args()


# --- the documented bound -------------------------------------------------


def documented_formula(docs):
    """The formula the default memory budget is held to: the indented line
    with "≤" in the section "Within a memory limit"."""
    section = docs.split("### Within a memory limit", 1)[1].split("\n## ", 1)[0]
    for line in section.splitlines():
        if line.startswith("    ") and "≤" in line:
            return line.strip()
    raise SystemExit("docs/responder.md: no formula under 'Within a memory limit'")


def documented_default(docs, flag):
    """A flag's default from the flags table: its second column's number."""
    row = re.search(r"^\| `%s[^|]*\| ([0-9]+)" % re.escape(flag), docs, re.M)
    if not row:
        raise SystemExit("docs/responder.md: no default for %s in the flags table" % flag)
    return int(row.group(1))


OPERATORS = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul, ast.Div: operator.truediv}


def arithmetic(node):
    """Numbers, + - × / and parentheses: nothing else is read from a document."""
    if isinstance(node, ast.Expression):
        return arithmetic(node.body)
    if isinstance(node, ast.Constant) and isinstance(node.value, (int, float)):
        return node.value
    if isinstance(node, ast.BinOp) and type(node.op) in OPERATORS:
        return OPERATORS[type(node.op)](arithmetic(node.left), arithmetic(node.right))
    raise ValueError(ast.dump(node))


def evaluate(side, inputs):
    """One side of the documented formula, in bytes: its sizes (KiB, MiB),
    its inputs named as the docs name them (flags, `workers`, `limit`), and
    its glosses in words, e.g. "(the supervisor)", dropped."""
    text = re.sub(r"\((?:[a-z' ]+)\)", "", side)
    for name in sorted(inputs, key=len, reverse=True):
        text = text.replace(name, "(%d)" % inputs[name])
    text = re.sub(r"([0-9.]+) GiB", r"(\1*1073741824)", text)
    text = re.sub(r"([0-9.]+) MiB", r"(\1*1048576)", text)
    text = re.sub(r"([0-9.]+) KiB", r"(\1*1024)", text)
    text = text.replace("×", "*").replace("3/4", "(3/4)").strip()
    try:
        return arithmetic(ast.parse(text, mode="eval"))
    except (SyntaxError, ValueError) as error:
        raise SystemExit("docs/responder.md's formula has a term this test cannot read: %r (%s); "
                         "teach evaluate() its input" % (side, error)) from None


def bound_from_docs(docs, startup):
    """The documented bound on the group's memory for the responder as it
    started: the formula's left side with the start-up line's figures."""
    inputs = {"limit": MEMORY_MAX}
    workers = re.search(r"started ([0-9]+) workers?", startup)
    params = re.search(r"--max-params-memory ([0-9]+)", startup)
    if not workers or not params:
        raise SystemExit("the responder's start-up line names no workers or --max-params-memory: %r" % startup)
    inputs["workers"] = int(workers.group(1))
    inputs["--max-params-memory"] = int(params.group(1))
    connections = re.search(r"--max-connections ([0-9]+)", startup)
    inputs["--max-connections"] = (int(connections.group(1)) if connections
                                   else documented_default(docs, "--max-connections"))
    formula = documented_formula(docs)
    left, right = formula.split("≤", 1)
    return formula, inputs, round(evaluate(left, inputs)), round(evaluate(right, inputs))


# --- the group --------------------------------------------------------------


def read(name):
    with open(os.path.join(GROUP, name)) as file:
        return file.read()


def keyed(name):
    return {key: int(value) for key, value in (line.split() for line in read(name).splitlines())}


def sysctl(name):
    """A TCP setting of the guest's, its numbers joined by commas."""
    with open("/proc/sys/net/ipv4/" + name) as file:
        return ",".join(file.read().split())


def make_group(tcp_mem):
    # The guest's own tcp_mem follows its small RAM and would bind before
    # the group's limit; the host's values leave the limit to bind, as on a
    # real node.
    with open("/proc/sys/net/ipv4/tcp_mem", "w") as file:
        file.write(tcp_mem)
    os.makedirs(GROUP, exist_ok=True)
    with open(os.path.join(GROUP, "memory.max"), "w") as file:
        file.write(str(MEMORY_MAX))


def join_group():
    with open(os.path.join(GROUP, "cgroup.procs"), "w") as file:
        file.write(str(os.getpid()))


# --- the peers --------------------------------------------------------------


class honest_client(threading.Thread):
    """One kept connection asking querycalc 3+4, each answer checked byte for
    byte and timed; a connection lost is counted and made again."""

    def __init__(self, wire):
        super().__init__(daemon=True)
        self.wire = wire
        self.stop = threading.Event()
        self.answers = 0
        self.wrong = 0
        self.lost = 0
        self.longest = 0.0
        # The longest wait in each phase, and at rest between them, to hold
        # each phase's to the wait at rest.
        self.phase = "rest"
        self.longest_in = {}

    def run(self):
        request = self.wire.querycalc(b"3+4", keep_conn=True)
        conn = None
        while not self.stop.is_set():
            began = time.monotonic()
            try:
                if conn is None:
                    conn = socket.create_connection(ADDRESS, timeout=HANG_SECONDS)
                conn.sendall(request)
                got = self.wire.answer(conn)
                self.answers += 1
                if got != HEADER + b"7.000000":
                    self.wrong += 1
            except OSError:
                self.lost += 1
                if conn is not None:
                    conn.close()
                conn = None
            waited = time.monotonic() - began
            self.longest = max(self.longest, waited)
            self.longest_in[self.phase] = max(self.longest_in.get(self.phase, 0.0), waited)
            time.sleep(HONEST_PAUSE_SECONDS)
        if conn is not None:
            conn.close()


def hold(count, stream):
    """`count` connections, each to be sent `stream` as far as the responder
    takes it (fastcgi_wire.push_held); [connection, what is still to send]."""
    held = []
    for _ in range(count):
        conn = socket.create_connection(ADDRESS, timeout=HANG_SECONDS)
        conn.setblocking(False)
        held.append([conn, memoryview(stream)])
    return held


def hold_kept(wire, count):
    """`count` connections, each after one querycalc with KEEP_CONN, answered."""
    request = wire.querycalc(b"3+4", keep_conn=True)
    held = hold(count, b"")
    for conn, _ in held:
        conn.setblocking(True)
        conn.sendall(request)
    for conn, _ in held:
        if wire.answer(conn) != HEADER + b"7.000000":
            raise SystemExit("a wrong answer on a kept connection")
    return held


class sampler:
    """memory.current and memory.stat's sock and anon, their largest per phase."""

    def __init__(self):
        self.rows = []

    def sample(self, phase):
        stat = keyed("memory.stat")
        self.rows.append((phase, int(read("memory.current")), stat["sock"], stat["anon"], stat["file"]))

    def largest(self, phase, column):
        return max((row[column] for row in self.rows if row[0] == phase), default=0)


def unsent(held):
    return sum(len(rest) for _, rest in held)


def run_phase(wire, name, held, samples):
    began = time.monotonic()
    moved = began
    left = unsent(held)
    while True:
        now = time.monotonic()
        if now - began >= PHASE_MOST_SECONDS:
            break
        if now - began >= PHASE_SECONDS and (not left or now - moved >= SETTLED_SECONDS):
            break
        wire.push_held(held)
        if unsent(held) < left:
            left = unsent(held)
            moved = now
        samples.sample(name)
        time.sleep(SAMPLE_SECONDS)
    for conn, _ in held:
        conn.close()
    time.sleep(REST_SECONDS)
    samples.sample("rest")
    return left, time.monotonic() - began


def worker_deaths(log_path):
    with open(log_path, errors="replace") as log:
        return len(re.findall(r"worker [0-9]+ (?:was killed|exited)", log.read()))


def main():
    options = parse_arguments()
    sys.path.insert(0, os.path.join(options.source, "bench"))
    import fastcgi_wire as wire  # the benchmark's own FastCGI peers' records

    make_group(options.tcp_mem)
    log_path = os.path.abspath("responder.log")
    with open(log_path, "w") as log:
        # The responder writes its start-up line only to the journal: its
        # standard error here stands for one, as systemd names it.
        status = os.fstat(log.fileno())
        environment = dict(os.environ, JOURNAL_STREAM="%d:%d" % (status.st_dev, status.st_ino))
        responder = subprocess.Popen([options.responder, "--listen", "%s:%d" % ADDRESS],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=environment,
                                     preexec_fn=join_group)
    startup = ""
    for _ in range(600):
        with open(log_path, errors="replace") as log:
            startup = next((line for line in log if re.search(r"started [0-9]+ worker", line)), "")
        if startup or responder.poll() is not None:
            break
        time.sleep(0.1)
    if not startup:
        print(open(log_path, errors="replace").read())
        raise SystemExit("the responder did not start")
    with open(os.path.join(options.source, "docs", "responder.md"), encoding="utf-8") as file:
        docs = file.read()
    formula, inputs, bound, budget = bound_from_docs(docs, startup)

    figures = {}
    samples = sampler()
    honest = honest_client(wire)
    honest.start()
    greeter = wire.request([(b"REQUEST_METHOD", b"GET"), (b"SCRIPT_NAME", b"/greeter")], keep_conn=True)
    pipelined = greeter * (PIPELINED_BYTES // len(greeter))
    stalled = wire.begin_request() + wire.record(wire.PARAMS,
                                                 wire.pair(b"QUERY_STRING", b"1" * (STALLED_BYTES - 64)))
    time.sleep(REST_SECONDS)
    samples.sample("rest")
    phases = [("kept_%d" % KEPT_CONNECTIONS, KEPT_CONNECTIONS, None)]
    if options.per_connection:
        phases.append(("never_reading_%d" % MEASURED_NEVER_READING, MEASURED_NEVER_READING, pipelined))
    else:
        phases += [("never_reading_%d" % count, count, pipelined) for count in NEVER_READING_PHASES]
        phases.append(("stalled_%d" % STALLED_PEERS, STALLED_PEERS, stalled))
    for name, count, stream in phases:
        events_before = keyed("memory.events")
        oom_before = events_before["oom_kill"]
        _, current_before, sock_before, _, _ = samples.rows[-1]
        honest.phase = name
        held = hold_kept(wire, count) if stream is None else hold(count, stream)
        left, seconds = run_phase(wire, name, held, samples)
        # A connection's cost, where the limit never bound (memory.events'
        # max unchanged): past it the kernel holds every connection back.
        if not name.startswith("stalled") and keyed("memory.events")["max"] == events_before["max"]:
            figures[name + "_kib_per_connection"] = round(
                (samples.largest(name, 1) - current_before) / 1024 / count, 1)
            figures[name + "_sock_kib_per_connection"] = round(
                (samples.largest(name, 2) - sock_before) / 1024 / count, 1)
        figures[name + "_current_mib"] = round(samples.largest(name, 1) / MIB, 1)
        figures[name + "_sock_mib"] = round(samples.largest(name, 2) / MIB, 1)
        figures[name + "_anon_mib"] = round(samples.largest(name, 3) / MIB, 1)
        figures[name + "_oom_kill"] = keyed("memory.events")["oom_kill"] - oom_before
        figures[name + "_unsent_mib"] = round(left / MIB, 1)
        figures[name + "_honest_longest_wait_s"] = round(honest.longest_in.get(name, 0.0), 2)
        figures[name + "_seconds"] = round(seconds)
        honest.phase = "rest"
    honest.stop.set()
    honest.join(timeout=HANG_SECONDS * 2)

    events = keyed("memory.events")
    stat = keyed("memory.stat")
    # The bound the responder itself names at its start, where it names
    # one: it must agree with the documented one.
    named = re.search(r"memory bound ([0-9]+) bytes", startup)
    named_bound = round(int(named.group(1)) / MIB, 1) if named else "-"
    outside_bound = (max(row[4] for row in samples.rows)
                     + CHARGE_BATCH_PAGES * os.sysconf("SC_PAGE_SIZE") * os.cpu_count())
    allowed = bound + outside_bound
    peak = int(read("memory.peak"))
    figures.update(
        guest_tcp_wmem=sysctl("tcp_wmem"),
        guest_tcp_rmem=sysctl("tcp_rmem"),
        workers=inputs["workers"],
        max_params_memory=inputs["--max-params-memory"],
        max_connections=inputs["--max-connections"],
        memory_max_mib=MEMORY_MAX // MIB,
        documented_bound_mib=round(bound / MIB, 1),
        outside_bound_mib=round(outside_bound / MIB, 1),
        startup_bound_mib=named_bound,
        memory_peak_mib=round(peak / MIB, 1),
        largest_current_mib=round(max(row[1] for row in samples.rows) / MIB, 1),
        largest_sock_mib=round(max(row[2] for row in samples.rows) / MIB, 1),
        largest_anon_mib=round(max(row[3] for row in samples.rows) / MIB, 1),
        file_mib_at_end=round(stat["file"] / MIB, 1),
        events_max=events["max"],
        events_oom=events["oom"],
        events_oom_kill=events["oom_kill"],
        worker_deaths=worker_deaths(log_path),
        honest_answers=honest.answers,
        honest_wrong=honest.wrong,
        honest_lost=honest.lost,
        honest_longest_wait_s=round(honest.longest, 2),
        honest_longest_wait_at_rest_s=round(honest.longest_in.get("rest", 0.0), 2),
    )
    responder.send_signal(signal.SIGTERM)
    try:
        figures["responder_exit_status"] = responder.wait(timeout=HANG_SECONDS)
    except subprocess.TimeoutExpired:
        responder.kill()
        figures["responder_exit_status"] = "not stopped"

    with open("figures.txt", "w") as out:
        for name, value in figures.items():
            out.write("%s %s\n" % (name, value))
    print("start-up line: %s" % startup.strip())
    print("documented formula: %s" % formula)
    print("its inputs: %s; left side %d bytes, right side %d bytes" % (inputs, bound, budget))
    for name, value in figures.items():
        print("%s %s" % (name, value))

    if options.per_connection:
        return 0
    failures = []
    if events["oom_kill"]:
        failures.append("the kernel's OOM killer acted in the group %d times" % events["oom_kill"])
    if figures["worker_deaths"]:
        failures.append("%d workers died and were replaced" % figures["worker_deaths"])
    if honest.lost or honest.wrong or not honest.answers:
        failures.append("the honest client lost %d answers and got %d wrong of %d"
                        % (honest.lost, honest.wrong, honest.answers))
    if honest.longest >= HANG_SECONDS:
        failures.append("the honest client waited %.1f s for an answer" % honest.longest)
    at_rest = honest.longest_in.get("rest", 0.0)
    for name, _, _ in phases:
        waited = honest.longest_in.get(name, 0.0)
        if waited > at_rest + ATTACKED_WAIT_ALLOWANCE_SECONDS:
            failures.append("the honest client waited %.2f s for an answer under %s, %.2f s at rest"
                            % (waited, name, at_rest))
    # The docs and the program must state one bound: the formula's rounded
    # figures may differ from the program's own by a little, no more.
    if named and abs(int(named.group(1)) - bound) > bound * BOUNDS_DIFFER_BY_AT_MOST:
        failures.append("the start-up line names a memory bound of %s bytes, the docs' formula gives %d"
                        % (named.group(1), bound))
    if peak > allowed:
        failures.append("memory.peak %d bytes passed the documented bound %d bytes and the %d bytes "
                        "outside it" % (peak, bound, allowed - bound))
    if figures["responder_exit_status"] != 0:
        failures.append("the responder's SIGTERM stop ended with %s" % figures["responder_exit_status"])
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        subprocess.run(["dmesg"], stdout=open("dmesg.txt", "w"), check=False)
        print("(the guest's kernel log is in dmesg.txt beside figures.txt)")
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main())
