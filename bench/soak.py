#!/usr/bin/python3
"""soak.py: the soak's clock, load, hostile peers and samples, run by
bench/soak.sh once the responder and nginx are up.

Steady load goes through nginx with kept upstream connections (wrk, paced
by bench/soak_load.lua, in chunks of one sample interval, every body
checked), and one direct kept FastCGI connection asks querycalc ten times a
second, so a cut kept connection is seen rather than retried by nginx. After
a first rest, each hostile phase in turn holds its peers for a phase, lets
them go and rests for a phase: long numbers in QUERY_STRING, peers that
pipeline requests and never read, stalled 1 MiB parameter sets, garbage
bytes, a flood of idle connections, fragmenting parameter values (stalled
values of 64-127 KiB, every other one let go and the room filled again with
longer ones) and slow peers on the metrics port (connections trickling a
byte a second, connecting again when closed, while the metrics are scraped
every second and each scrape timed). Every sample interval it reads each
responder process's RSS, the worst worker's anonymous memory (what the
documented per-worker bound is about), open descriptors and the worker
deaths in the log.

Writes into OUT: samples.tsv and load.tsv (for the plot), phases.tsv (a row
per phase), plot.gp (gnuplot's script) and summary.txt (NAME VALUE lines).
Exits 1 if any answer was wrong."""
import argparse
import os
import random
import socket
import subprocess
import threading
import time

from fastcgi_wire import PARAMS, answer, begin_request, pair, push_held, querycalc, record, request

HEADER = b"content-type:text/html\n\n"


def long_number_cases(digits):
    """QUERY_STRINGs with a number of `digits` digits, and querycalc's answers."""
    many = lambda c: c * digits  # noqa: E731
    return [
        (many(b"1") + b"+1", b"inf"),
        (b"-" + many(b"1") + b"+1", b"-inf"),
        (b"1+" + many(b"1"), b"inf"),
        (b"0." + many(b"0") + b"1+1", b"1.000000"),
        (b"0x" + many(b"f") + b"-1", b"inf"),
        (b"1." + many(b"0") + b"+2", b"3.000000"),
        (b"3-" + many(b"0") + b"4", b"-1.000000"),
    ]


class counters:
    """Counts shared by the threads, read by the sampler."""

    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, name, amount=1):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + amount

    def get(self, name):
        with self.lock:
            return self.values.get(name, 0)


class soak:
    def __init__(self, options):
        self.options = options
        host, port = options.responder.rsplit(":", 1)
        self.address = (host, int(port))
        self.counts = counters()
        self.stop = threading.Event()
        self.phase = "rest"
        self.began = time.monotonic()
        self.load_rows = []
        self.sample_rows = []
        self.phase_rows = []
        self.rng = random.Random(21)
        host, port = options.metrics.rsplit(":", 1)
        self.metrics_address = (host, int(port))
        self.slowest_scrape = 0.0
        self.peak = []

    def now(self):
        return time.monotonic() - self.began

    # --- the steady load -------------------------------------------------

    def load(self):
        """wrk through nginx, one chunk per sample interval."""
        seconds = self.options.sample_seconds
        while not self.stop.is_set():
            result = subprocess.run(
                ["wrk", "--threads", "1", "--connections", str(self.options.connections),
                 "--duration", "%ds" % seconds, "--timeout", "5s",
                 "--script", os.path.join(self.options.bench, "soak_load.lua"), self.options.url,
                 "--", "report=result", "expect=" + self.options.expect],
                capture_output=True, text=True, env=dict(os.environ, SOAK_PACE_MS=str(self.options.pace_ms)))
            fields = next((line.split() for line in result.stdout.splitlines() if line.startswith("result ")), None)
            if fields is None:
                self.counts.add("load_failures")
                time.sleep(1)
                continue
            rps = float(fields[1])
            socket_errors, timeouts, non2xx, wrong = (int(x) for x in fields[6:10])
            self.counts.add("load_requests", round(rps * seconds))
            self.counts.add("load_errors", socket_errors + timeouts + non2xx)
            self.counts.add("wrong_answers", wrong)
            self.load_rows.append((self.now(), rps, socket_errors + timeouts + non2xx + wrong))

    def direct(self):
        """One kept FastCGI connection, a querycalc every 100 ms."""
        request = querycalc(b"3+4", keep_conn=True)
        conn = None
        while not self.stop.is_set():
            try:
                if conn is None:
                    conn = socket.create_connection(self.address, timeout=10)
                conn.sendall(request)
                got = answer(conn)
                self.counts.add("direct_answers")
                if got != HEADER + b"7.000000":
                    self.counts.add("wrong_answers")
            except OSError:
                # A request sent and not answered: a lost answer.
                self.counts.add("direct_lost")
                if conn is not None:
                    conn.close()
                conn = None
            time.sleep(0.1)
        if conn is not None:
            conn.close()

    # --- the hostile peers -----------------------------------------------

    def connect(self, receive_buffer=0):
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        conn.settimeout(10)
        conn.connect(self.address)
        return conn

    def long_numbers(self, until):
        """Requests with ~300,000-digit numbers, one per fresh connection, each
        answered exactly as querycalc answers it."""
        cases = long_number_cases(self.options.digits)
        turn = 0
        while time.monotonic() < until and not self.stop.is_set():
            query, value = cases[turn % len(cases)]
            turn += 1
            self.counts.add("long_number_requests")
            try:
                with self.connect() as conn:
                    conn.sendall(querycalc(query))
                    got = answer(conn)
                if got != HEADER + value:
                    self.counts.add("wrong_answers")
                    self.counts.add("long_number_wrong")
            except OSError:
                self.counts.add("long_number_lost")
            time.sleep(0.2)
        return []

    def hold(self, count, stream, receive_buffer=0):
        """`count` connections, each to be sent `stream` as far as the
        responder reads it (see push); [connection, bytes still to send]."""
        held = []
        for _ in range(count):
            try:
                conn = self.connect(receive_buffer)
                conn.setblocking(False)
                held.append([conn, memoryview(stream)])
            except OSError:
                self.counts.add("hostile_connect_failures")
        self.push(held)
        return held

    def push(self, held):
        """push_held, counting the connections the responder closed."""
        closed = push_held(held)
        if closed:
            self.counts.add("hostile_closed_by_responder", closed)

    def never_reading(self, until):
        """Peers that pipeline 2 MiB of kept greeter requests (about 6 MiB of
        answers, more than the kernel buffers for a socket) as far as the
        responder reads them, with a 4 KiB receive buffer, and never read."""
        greeter = request([(b"REQUEST_METHOD", b"GET"), (b"SCRIPT_NAME", b"/greeter")], keep_conn=True)
        stream = greeter * (2 * 1024 * 1024 // len(greeter))
        return self.hold(self.options.peers, stream, receive_buffer=4096)

    def stalled_parameters(self, until):
        """Peers that send 1 MiB of parameters and never end them."""
        return self.hold(self.options.stalled,
                         begin_request() + record(PARAMS, pair(b"QUERY_STRING", b"1" * (1024 * 1024 - 64))))

    def garbage(self, until):
        """Connections that send random bytes; each must be closed."""
        while time.monotonic() < until and not self.stop.is_set():
            junk = self.rng.randbytes(self.rng.randint(1, 4096))
            self.counts.add("garbage_connections")
            try:
                with self.connect() as conn:
                    conn.sendall(junk)
                    conn.shutdown(socket.SHUT_WR)
                    while conn.recv(65536):
                        pass
            except socket.timeout:
                self.counts.add("garbage_not_closed")
            except OSError:
                pass
            time.sleep(0.02)
        return []

    def idle_flood(self, until):
        """Connections that say nothing."""
        return self.hold(self.options.idle, b"")

    def fragmenting_values(self, until):
        """Stalled QUERY_STRING values of 64-127 KiB, each round a little longer
        than the last so none fits where an earlier one was; between rounds
        every other connection is let go."""
        held = []
        band = 0
        while time.monotonic() < until and not self.stop.is_set():
            low = 64 + (band % 6) * 10
            band += 1
            for _ in range(self.options.fragments):
                size = self.rng.randint(low, low + 9) * 1024 - 16
                held += self.hold(1, begin_request() + record(PARAMS, pair(b"QUERY_STRING", b"1" * size)))
            settle = time.monotonic() + 2
            while time.monotonic() < min(settle, until):
                self.push(held)
                self.peak.append(self.workers_rss())
                time.sleep(0.2)
            kept = []
            for number, entry in enumerate(held):
                if number % 2 == 0:
                    entry[0].close()
                else:
                    kept.append(entry)
            held = kept
        return held

    def scrape(self):
        """One scrape of the metrics, timed; None when it failed."""
        began = time.monotonic()
        try:
            with socket.create_connection(self.metrics_address, timeout=10) as conn:
                conn.sendall(b"GET /metrics HTTP/1.1\r\nHost: soak\r\n\r\n")
                got = b""
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    got += chunk
        except OSError:
            return None
        return time.monotonic() - began if got.startswith(b"HTTP/1.1 200 OK") else None

    def metrics_slow_peers(self, until):
        """Peers trickling a byte a second into the metrics port, connecting
        again as soon as they are closed, while a scraper asks every second."""
        peers = [None] * self.options.metrics_peers
        next_byte = 0.0
        next_scrape = time.monotonic()
        while time.monotonic() < until and not self.stop.is_set():
            for number, conn in enumerate(peers):
                if conn is None:
                    try:
                        conn = socket.create_connection(self.metrics_address, timeout=10)
                        conn.setblocking(False)
                        self.counts.add("metrics_slow_connections")
                    except OSError:
                        conn = None
                    peers[number] = conn
            now = time.monotonic()
            if now >= next_byte:
                next_byte = now + 1
                for number, conn in enumerate(peers):
                    if conn is None:
                        continue
                    try:
                        conn.send(b"G")
                    except OSError:
                        conn.close()
                        peers[number] = None
            for number, conn in enumerate(peers):
                if conn is None:
                    continue
                try:
                    if conn.recv(4096) == b"":
                        raise OSError("closed")
                except BlockingIOError:
                    pass
                except OSError:
                    conn.close()
                    peers[number] = None
            if time.monotonic() >= next_scrape:
                next_scrape += 1
                took = self.scrape()
                self.counts.add("metrics_scrapes")
                if took is None:
                    self.counts.add("metrics_scrapes_failed")
                else:
                    self.slowest_scrape = max(self.slowest_scrape, took)
            time.sleep(0.02)
        for conn in peers:
            if conn is not None:
                conn.close()
        return []

    # --- the samples -----------------------------------------------------

    def processes(self):
        """The supervisor's pid, then its workers'."""
        pid = self.options.supervisor
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
                workers = sorted(int(child) for child in children.read().split())
        except OSError:
            workers = []
        return [pid] + workers

    @staticmethod
    def rss_kib(pid):
        try:
            with open("/proc/%d/status" % pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    @staticmethod
    def anonymous_kib(pid):
        try:
            with open("/proc/%d/status" % pid) as status:
                for line in status:
                    if line.startswith("RssAnon:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    @staticmethod
    def descriptors(pid):
        try:
            return len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            return 0

    def worker_deaths(self):
        try:
            with open(self.options.log, errors="replace") as log:
                return sum(1 for line in log if "starting another" in line)
        except OSError:
            return 0

    def sample(self):
        pids = self.processes()
        rss = [self.rss_kib(pid) for pid in pids]
        workers = rss[1:] + [0] * max(0, self.options.workers - len(rss) + 1)
        row = (round(self.now(), 1), self.phase, rss[0], *workers[: self.options.workers],
               sum(self.descriptors(pid) for pid in pids), self.worker_deaths(),
               self.counts.get("load_requests") + self.counts.get("direct_answers"),
               self.counts.get("load_errors") + self.counts.get("direct_lost") + self.counts.get("wrong_answers"),
               max((self.anonymous_kib(pid) for pid in pids[1:]), default=0))
        self.sample_rows.append(row)
        return row

    def sampler(self):
        while not self.stop.wait(self.options.sample_seconds):
            self.sample()

    def workers_rss(self):
        return sum(self.rss_kib(pid) for pid in self.processes()[1:])

    # --- the schedule ----------------------------------------------------

    def run(self):
        phases = [
            ("long numbers", self.long_numbers),
            ("never-reading peers", self.never_reading),
            ("stalled 1 MiB parameters", self.stalled_parameters),
            ("garbage bytes", self.garbage),
            ("idle flood", self.idle_flood),
            ("fragmenting values", self.fragmenting_values),
            ("metrics slow peers", self.metrics_slow_peers),
        ]
        threads = [threading.Thread(target=target, daemon=True) for target in (self.load, self.direct, self.sampler)]
        for thread in threads:
            thread.start()
        hold = self.options.phase_seconds
        end = self.began + self.options.minutes * 60
        time.sleep(hold)
        resting = self.workers_rss()
        turn = 0
        # A phase and its rest, as long as both fit.
        while time.monotonic() + 2 * hold <= end:
            name, start = phases[turn % len(phases)]
            turn += 1
            self.phase = name
            began = self.now()
            deaths_before = self.worker_deaths()
            until = time.monotonic() + hold
            self.peak = peak = [self.workers_rss()]
            held = start(until)
            while time.monotonic() < until:
                self.push(held)
                peak.append(self.workers_rss())
                time.sleep(0.5)
            peak.append(self.workers_rss())
            self.counts.add("hostile_bytes_unsent", sum(len(rest) for _, rest in held))
            for conn, _ in held:
                conn.close()
            self.phase = "rest"
            time.sleep(hold)
            after = self.workers_rss()
            self.phase_rows.append((name, round(began, 1), round(self.now(), 1), resting, max(peak), after,
                                    self.worker_deaths() - deaths_before))
        while time.monotonic() < end:
            time.sleep(0.2)
        self.stop.set()
        for thread in threads:
            thread.join(timeout=30)
        self.sample()

    # --- the results -----------------------------------------------------

    def write(self):
        out = self.options.out
        workers = self.options.workers
        with open(os.path.join(out, "samples.tsv"), "w") as samples:
            samples.write("# seconds phase supervisor_kib %s descriptors worker_deaths answers errors "
                          "worst_worker_anon_kib\n" % " ".join("worker%d_kib" % (i + 1) for i in range(workers)))
            for row in self.sample_rows:
                samples.write("\t".join(str(x).replace(" ", "_") for x in row) + "\n")
        with open(os.path.join(out, "load.tsv"), "w") as load:
            load.write("# seconds requests_per_second errors\n")
            for seconds, rps, errors in self.load_rows:
                load.write("%.1f\t%.1f\t%d\n" % (seconds, rps, errors))
        with open(os.path.join(out, "phases.tsv"), "w") as phases:
            for row in self.phase_rows:
                phases.write("\t".join(str(x) for x in row) + "\n")
        rss = [row[2:3 + workers] for row in self.sample_rows]
        summary = dict(self.counts.values)
        summary.update(
            minutes=self.options.minutes,
            samples=len(self.sample_rows),
            worker_deaths=self.worker_deaths(),
            peak_supervisor_kib=max((r[0] for r in rss), default=0),
            peak_worker_kib=max((max(r[1:]) for r in rss), default=0),
            peak_descriptors=max((row[3 + workers] for row in self.sample_rows), default=0),
            peak_worker_anon_kib=max((row[-1] for row in self.sample_rows), default=0),
            worker_bound_kib=self.options.bound_kib,
            slowest_scrape_ms=round(self.slowest_scrape * 1000),
            mean_requests_per_second=round(sum(r[1] for r in self.load_rows) / max(1, len(self.load_rows))),
        )
        with open(os.path.join(out, "summary.txt"), "w") as lines:
            for name in sorted(summary):
                lines.write("%s %s\n" % (name, summary[name]))
        self.write_plot()

    def write_plot(self):
        out = self.options.out
        workers = self.options.workers
        with open(os.path.join(out, "plot.gp"), "w") as plot:
            plot.write('set terminal pngcairo size 1200,600 font ",10" noenhanced\n')
            plot.write('set output "%s"\n' % os.path.join(out, "soak.png"))
            plot.write('set title "fcgi-responder soak: %d minutes, %d workers, through nginx with kept connections"\n'
                       % (self.options.minutes, workers))
            plot.write('set xlabel "seconds"\nset ylabel "RSS (MiB)"\nset y2label "requests/s (wrk through nginx)"\n')
            plot.write("set ytics nomirror\nset y2tics\nset key outside bottom center horizontal\n")
            plot.write("set xrange [0:%d]\nset yrange [0:*]\nset y2range [0:*]\n" % (self.options.minutes * 60))
            for number, (name, began, ended, *_rest) in enumerate(self.phase_rows, 1):
                plot.write('set object %d rect from %s, graph 0 to %s, graph 1 fc rgb "#e8e8e8" fs solid 0.5 '
                           "noborder behind\n" % (number, began, began + self.options.phase_seconds))
                plot.write('set label %d "%s" at %s, graph 0.97 rotate by 90 right font ",8"\n'
                           % (number, name, began + 1))
            samples = os.path.join(out, "samples.tsv")
            curves = ['"%s" using 1:($%d/1024) with lines lw 2 title "worker %d RSS"' % (samples, 4 + i, i + 1)
                      for i in range(workers)]
            curves.append('"%s" using 1:($3/1024) with lines title "supervisor RSS"' % samples)
            curves.append('"%s" using 1:($%d/1024) with lines lw 2 dt 2 title "worst worker, anonymous memory"'
                          % (samples, 8 + workers))
            curves.append('%s with lines lc rgb "#c00000" dt 3 title "per-worker bound (anonymous memory)"'
                          % (self.options.bound_kib / 1024))
            curves.append('"%s" using 1:2 axes x1y2 with lines lc rgb "#909090" title "requests/s"'
                          % os.path.join(out, "load.tsv"))
            plot.write("plot " + ", \\\n     ".join(curves) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--responder", required=True, help="HOST:PORT of the responder")
    parser.add_argument("--supervisor", type=int, required=True, help="the responder's supervisor pid")
    parser.add_argument("--workers", type=int, required=True)
    parser.add_argument("--log", required=True, help="the responder's standard error")
    parser.add_argument("--url", required=True, help="querycalc through nginx")
    parser.add_argument("--expect", required=True, help="a file holding the body querycalc answers")
    parser.add_argument("--bench", required=True, help="the bench/ folder")
    parser.add_argument("--out", required=True)
    parser.add_argument("--minutes", type=float, required=True)
    parser.add_argument("--phase-seconds", type=int, default=15)
    parser.add_argument("--sample-seconds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--pace-ms", type=int, default=10)
    parser.add_argument("--digits", type=int, default=300000)
    parser.add_argument("--peers", type=int, default=100, help="never-reading peers")
    parser.add_argument("--stalled", type=int, default=200, help="stalled 1 MiB parameter sets")
    parser.add_argument("--idle", type=int, default=1500, help="idle connections in the flood")
    parser.add_argument("--metrics", required=True, help="HOST:PORT of the responder's metrics")
    parser.add_argument("--metrics-peers", type=int, default=300, help="slow peers on the metrics port")
    parser.add_argument("--fragments", type=int, default=150, help="stalled values per fragmenting round")
    parser.add_argument("--bound-kib", type=int, required=True,
                        help="the documented bound on one worker's anonymous memory")
    options = parser.parse_args()
    run = soak(options)
    run.run()
    run.write()
    return 1 if run.counts.get("wrong_answers") else 0


if __name__ == "__main__":
    raise SystemExit(main())
