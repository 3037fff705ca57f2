#!/usr/bin/python3
"""in_engine.py: run inside the User-Mode Linux guest (tests/lib/guest_boot.sh)
as root. Loads the responder's image (a docker archive built on the host)
into podman and runs it as deploy/kubernetes/deployment.yaml runs it, the
settings read from that file: its user and group, a read-only root, every
capability dropped, no privilege escalation, the engine's default seccomp
profile (RuntimeDefault), its CPU and memory limits and its arguments. The
container has no network but its own loopback (--network none, as a pod
has its own network namespace); the clients run in that namespace
(nsenter), the guest's Python with the benchmark's FastCGI records.

Fails (exit 1) unless:
  - the responder's start-up line names the workers the CPU limit and the
    guest's cores give, and a parameter budget chosen from the memory limit
    that fits the formula docs/responder.md states;
  - /proc shows the supervisor as the manifest's user, with no capability,
    no_new_privs, and its own seccomp filter stacked on the engine's
    (Seccomp 2, Seccomp_filters 2), and each worker one more of its own
    (3); the container's group holds the manifest's memory.max and cpu.max;
  - every program answers exactly;
  - under peers that never read and peers that stall their parameters
    (tests/cgroup2's peers) the kernel OOM-kills nothing in the container's
    group and the honest client is served throughout;
  - a worker killed with SIGKILL is replaced and the service answers again;
  - `podman stop`, given the grace the pod has after its preStop sleep,
    ends the container with exit status 0 within it;
  - the CGI programs, behind busybox httpd in an image of their own
    (cgi-host.Containerfile) run with a read-only root, no capability and
    the default profile, answer exactly, and each, with its reply held on
    a full pipe inside that container, shows its own seccomp filter on the
    engine's (Seccomp 2, Seccomp_filters 2).
Last it plays the Deployment with `podman kube play`, takes off each
pod's cgroup the device program podman attaches there (it denies every
device, so no container of the pod could make its /dev/null; each
container keeps the engine's own program), starts the pods and asks each
for an answer on its port; the outcome goes to kube_play.txt, which
kube_play_result.sh reports as a test of its own.

The start-up line goes only to a journal: the container's standard error
is a file of the guest's (--log-driver passthrough), named in
JOURNAL_STREAM, standing for the journal a node's runtime would give it.
Prints its figures as NAME VALUE lines and writes them to figures.txt."""
import argparse
import json
import math
import os
import re
import signal
import subprocess
import sys
import time

CONTAINER = "responder"
HERE = os.path.dirname(os.path.realpath(__file__))
# Far above any step's time on the busy one-CPU guest: only a hang reaches it.
HANG_SECONDS = 60
HEADER = b"content-type:text/html\n\n"
# Scratch space the engine writes to, on the guest's read-only root.
ENGINE_FOLDERS = ("/var/lib/containers", "/root", "/var/log")
# What the engine's default seccomp profile attaches: one filter.
ENGINE_FILTERS = 1


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True, help="the project's source folder")
    parser.add_argument("--archive", help="the image, a docker archive")
    parser.add_argument("--image", help="the image's name in the archive")
    parser.add_argument("--cgi-archive", help="the CGI host's image, a docker archive")
    parser.add_argument("--cgi-image", help="the CGI host's image's name in the archive")
    parser.add_argument("--deployment", help="the Deployment manifest to run it as")
    parser.add_argument("--tcp-mem", help="the host's net.ipv4.tcp_mem, three numbers")
    parser.add_argument("--clients", metavar="GROUP",
                        help="(internal) be the clients, in the container's network namespace; "
                             "GROUP is its cgroup folder")
    parser.add_argument("--supervisor", type=int, help="(internal) the responder's supervisor's pid")
    parser.add_argument("--log", help="(internal) the responder's log")
    parser.add_argument("--port", type=int, help="(internal) the port it listens on")
    parser.add_argument("--cgi-clients", action="store_true",
                        help="(internal) be the CGI host's clients, in its network namespace")
    return parser.parse_args()


# --- the guest's engine -------------------------------------------------------


def show_host_folders(covered):
    """Mounts again, at its own path, each host folder the guest was to show
    (guest_init.sh's list) that lies under one of the folders `covered` just
    hid under a tmpfs: a clone under /root stays in view. Parents come
    before the folders under them, the writable results folder last."""
    with open(os.environ["GUEST_HOST_FOLDERS"], "rb") as file:
        records = [record.decode() for record in file.read().split(b"\0") if record]
    folders = [("-r", folder) for folder in sorted({record[3:] for record in records if record[:3] == "ro:"})]
    folders += [("-w", record[3:]) for record in records if record[:3] == "rw:"]
    for mode, folder in folders:
        if any((folder + "/").startswith(hidden + "/") for hidden in covered):
            os.makedirs(folder, exist_ok=True)
            subprocess.run(["mount", mode, "-t", "hostfs", "-o", folder, "none", folder], check=True)
            if mode == "-w":
                # The step's working folder, now the writable one again.
                os.chdir(folder)


def prepare_engine(source):
    for folder in ENGINE_FOLDERS:
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", folder], check=True)
    show_host_folders(ENGINE_FOLDERS)
    os.makedirs("/dev/pts", exist_ok=True)
    subprocess.run(["mount", "-t", "devpts", "devpts", "/dev/pts"], check=True)
    os.environ["CONTAINERS_STORAGE_CONF"] = os.path.join(HERE, "storage.conf")
    os.environ["CONTAINERS_CONF"] = os.path.join(HERE, "containers.conf")


def podman(*words, check=True):
    done = subprocess.run(["podman", *words], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=HANG_SECONDS, check=False)
    if check and done.returncode != 0:
        raise SystemExit("podman %s: exit %d\n%s%s" % (" ".join(words), done.returncode, done.stdout,
                                                     done.stderr))
    return done.stdout.strip()


# --- the Deployment's settings ------------------------------------------------

# The container securityContext fields this test turns into podman's flags;
# one it does not know fails the test rather than be left out.
KNOWN_SECURITY_FIELDS = {"allowPrivilegeEscalation", "readOnlyRootFilesystem", "capabilities"}
KNOWN_POD_SECURITY_FIELDS = {"runAsNonRoot", "runAsUser", "runAsGroup", "seccompProfile"}


def deployment_settings(path):
    sys.path.insert(0, os.path.join(HERE, "..", "lib"))
    import kube_manifest

    manifest = kube_manifest.load(path)
    pod = manifest["spec"]["template"]["spec"]
    (container,) = pod["containers"]
    pod_security = pod["securityContext"]
    security = container["securityContext"]
    unknown = (set(security) - KNOWN_SECURITY_FIELDS) | (set(pod_security) - KNOWN_POD_SECURITY_FIELDS)
    if unknown or set(security["capabilities"]) != {"drop"}:
        raise SystemExit("the Deployment sets %s, which this test does not turn into podman's flags"
                         % sorted(unknown or security["capabilities"]))
    if pod_security["seccompProfile"] != {"type": "RuntimeDefault"}:
        raise SystemExit("the Deployment's seccomp profile is not the runtime's default")
    if pod_security["runAsNonRoot"] != "true":
        raise SystemExit("the Deployment lets the container run as root")
    flags = ["--user", "%s:%s" % (pod_security["runAsUser"], pod_security["runAsGroup"])]
    if security["readOnlyRootFilesystem"] == "true":
        flags.append("--read-only")
    flags += ["--cap-drop=%s" % name for name in security["capabilities"]["drop"]]
    if security["allowPrivilegeEscalation"] == "false":
        flags += ["--security-opt", "no-new-privileges"]
    limits = container["resources"]["limits"]
    cpus = kube_manifest.cpus(limits["cpu"])
    memory = kube_manifest.size_bytes(limits["memory"])
    flags += ["--cpus", str(cpus), "--memory", "%db" % memory]
    args = container["args"]
    listen = args[args.index("--listen") + 1]
    grace = int(pod["terminationGracePeriodSeconds"])
    pre_stop = int(container["lifecycle"]["preStop"]["sleep"]["seconds"])
    return {
        "flags": flags, "args": args, "user": int(pod_security["runAsUser"]),
        "cpus": cpus, "memory": memory, "port": int(listen.rsplit(":", 1)[1]),
        "stop_seconds": grace - pre_stop,
    }


# --- checks -------------------------------------------------------------------


class checks:
    def __init__(self):
        self.failures = []
        self.figures = {}

    def expect(self, what, wanted, got):
        if wanted != got:
            self.failures.append("%s: wanted %r, got %r" % (what, wanted, got))


def status_fields(pid):
    with open("/proc/%d/status" % pid) as file:
        return dict(line.rstrip("\n").split(":\t", 1) for line in file if ":\t" in line)


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as file:
        return [int(word) for word in file.read().split()]


def startup_line(log_path):
    with open(log_path, errors="replace") as log:
        return next((line.strip() for line in log if re.search(r"started [0-9]+ worker", line)), "")


def check_startup(check, startup, settings, source):
    """The workers and the parameter budget the responder chose from its
    limits, as its start-up line names them."""
    workers = re.search(r"started ([0-9]+) workers?", startup)
    budget_each = re.search(r"--max-params-memory ([0-9]+) bytes", startup)
    if not workers or not budget_each:
        check.failures.append("no start-up line naming workers and a budget: %r" % startup)
        return
    # One per core the container may use: the CPU limit rounded up, no more
    # than the cores there are.
    wanted_workers = min(math.ceil(settings["cpus"]), os.cpu_count())
    check.expect("workers", wanted_workers, int(workers.group(1)))
    limit = re.search(r"memory limit of ([0-9]+) bytes", startup)
    check.expect("the memory limit the responder read", settings["memory"], int(limit.group(1)) if limit else None)
    sys.path.insert(0, os.path.join(HERE, "..", "cgroup2"))
    import responder_in_group

    with open(os.path.join(source, "docs", "responder.md"), encoding="utf-8") as file:
        docs = file.read()
    responder_in_group.MEMORY_MAX = settings["memory"]
    formula, inputs, bound, budget = responder_in_group.bound_from_docs(docs, startup)
    check.figures.update(workers=int(workers.group(1)), max_params_memory=int(budget_each.group(1)),
                         documented_bound_mib=round(bound / 2**20, 1), budget_mib=round(budget / 2**20, 1))
    if bound > budget:
        check.failures.append("the budget the responder chose does not fit the documented formula %s: "
                              "%d > %d bytes with %s" % (formula, bound, budget, inputs))


def check_confinement(check, supervisor, settings, group):
    """The supervisor and each worker as /proc shows them: the manifest's
    user, nothing privileged, their own filters on the engine's."""
    own_filters = {"supervisor": 1, "worker": 2}
    processes = [("supervisor", supervisor)] + [("worker", pid) for pid in children(supervisor)]
    check.expect("workers running", check.figures.get("workers"), len(processes) - 1)
    for role, pid in processes:
        fields = status_fields(pid)
        check.expect("%s Uid" % role, [str(settings["user"])] * 4, fields["Uid"].split())
        check.expect("%s CapEff" % role, "0000000000000000", fields["CapEff"])
        check.expect("%s CapBnd" % role, "0000000000000000", fields["CapBnd"])
        check.expect("%s NoNewPrivs" % role, "1", fields["NoNewPrivs"])
        check.expect("%s Seccomp" % role, "2", fields["Seccomp"])
        check.expect("%s Seccomp_filters (the engine's and its own)" % role,
                     str(ENGINE_FILTERS + own_filters[role]), fields["Seccomp_filters"])
        check.figures["%s_seccomp_filters" % role] = int(fields["Seccomp_filters"])
    with open(os.path.join(group, "memory.max")) as file:
        check.expect("the container's memory.max", str(settings["memory"]), file.read().strip())
    with open(os.path.join(group, "cpu.max")) as file:
        quota, period = file.read().split()
        check.expect("the container's cpu.max in CPUs", settings["cpus"], int(quota) / int(period))


# --- the clients, in the container's network namespace --------------------------


def clients(options):
    """Exact answers, then the hostile peers with an honest client, then a
    worker killed; prints its findings as JSON on its last line."""
    sys.path.insert(0, os.path.join(options.source, "bench"))
    sys.path.insert(0, os.path.join(HERE, "..", "cgroup2"))
    import fastcgi_wire as wire
    import responder_in_group as peers
    import socket

    peers.GROUP = options.clients
    peers.ADDRESS = ("127.0.0.1", options.port)
    found = {"failures": [], "figures": {}}

    def ask(stream):
        with socket.create_connection(peers.ADDRESS, timeout=HANG_SECONDS) as conn:
            conn.sendall(stream)
            return wire.answer(conn)

    answers = [
        ("querycalc", wire.querycalc(b"3+4"), HEADER + b"7.000000"),
        ("formcalc", wire.request([(b"REQUEST_METHOD", b"POST"), (b"SCRIPT_NAME", b"/formcalc"),
                                   (b"CONTENT_LENGTH", b"6")], body=b"10-2.5"), HEADER + b"7.500000"),
    ]
    for name, stream, wanted in answers:
        got = ask(stream)
        if got != wanted:
            found["failures"].append("%s answered %r, not %r" % (name, got, wanted))
    greeting = ask(wire.request([(b"REQUEST_METHOD", b"GET"), (b"SCRIPT_NAME", b"/greeter")]))
    if b"<TITLE>GREETER:CGI hello!</TITLE>" not in greeting.split(b"\n")[3:4]:
        found["failures"].append("greeter answered %r" % greeting[:200])

    # The hostile peers, as the cgroup v2 test sends them, with one honest
    # client throughout: the most never-reading peers that test sends, then
    # its stalled parameter sets.
    honest = peers.honest_client(wire)
    honest.start()
    greeter = wire.request([(b"REQUEST_METHOD", b"GET"), (b"SCRIPT_NAME", b"/greeter")], keep_conn=True)
    pipelined = greeter * (peers.PIPELINED_BYTES // len(greeter))
    stalled = wire.begin_request() + wire.record(
        wire.PARAMS, wire.pair(b"QUERY_STRING", b"1" * (peers.STALLED_BYTES - 64)))
    samples = peers.sampler()
    oom_before = peers.keyed("memory.events")["oom_kill"]
    for name, count, stream in (("never_reading_%d" % peers.NEVER_READING_PHASES[-1],
                                 peers.NEVER_READING_PHASES[-1], pipelined),
                                ("stalled_%d" % peers.STALLED_PEERS, peers.STALLED_PEERS, stalled)):
        honest.phase = name
        peers.run_phase(wire, name, peers.hold(count, stream), samples)
        found["figures"][name + "_current_mib"] = round(samples.largest(name, 1) / 2**20, 1)
        found["figures"][name + "_sock_mib"] = round(samples.largest(name, 2) / 2**20, 1)
        found["figures"][name + "_honest_longest_wait_s"] = round(honest.longest_in.get(name, 0.0), 2)
    honest.phase = "rest"
    oom_kills = peers.keyed("memory.events")["oom_kill"] - oom_before
    found["figures"].update(oom_kill=oom_kills, memory_peak_mib=round(int(peers.read("memory.peak")) / 2**20, 1),
                            worker_deaths_under_attack=peers.worker_deaths(options.log))
    if oom_kills:
        found["failures"].append("the kernel's OOM killer acted in the container's group %d times" % oom_kills)
    if found["figures"]["worker_deaths_under_attack"]:
        found["failures"].append("%d workers died under the hostile peers"
                                 % found["figures"]["worker_deaths_under_attack"])

    # A worker killed outright is replaced, and the service answers on.
    before = children(options.supervisor)
    deaths_before = peers.worker_deaths(options.log)
    os.kill(before[0], signal.SIGKILL)
    deadline = time.monotonic() + HANG_SECONDS
    while time.monotonic() < deadline:
        now = children(options.supervisor)
        if len(now) == len(before) and before[0] not in now:
            break
        time.sleep(0.2)
    now = children(options.supervisor)
    if before[0] in now or len(now) != len(before):
        found["failures"].append("the worker killed with SIGKILL was not replaced: workers %s, then %s"
                                 % (before, now))
    elif peers.worker_deaths(options.log) != deaths_before + 1:
        found["failures"].append("the log names %d worker deaths after the kill, not the one killed"
                                 % (peers.worker_deaths(options.log) - deaths_before))
    if ask(wire.querycalc(b"3+4")) != HEADER + b"7.000000":
        found["failures"].append("no exact answer after a worker was replaced")
    time.sleep(peers.REST_SECONDS)
    honest.stop.set()
    honest.join(timeout=HANG_SECONDS)
    found["figures"].update(honest_answers=honest.answers, honest_wrong=honest.wrong, honest_lost=honest.lost,
                            honest_longest_wait_s=round(honest.longest, 2))
    # A lost answer at the SIGKILL is the killed worker's own connection.
    if honest.wrong or honest.lost > 1 + found["figures"]["worker_deaths_under_attack"] or not honest.answers or honest.longest >= peers.HANG_SECONDS:
        found["failures"].append("the honest client lost %d answers and got %d wrong of %d, waited %.1f s at most"
                                 % (honest.lost, honest.wrong, honest.answers, honest.longest))
    print(json.dumps(found))
    return 0


# --- the run ------------------------------------------------------------------


def run_clients_in_network_of(check, pid, who, arguments):
    """Runs this script again with `arguments` in the network namespace of
    process `pid` (a container's), and adds the failures and figures it
    prints as JSON on its last line to `check`; `who` names it when it
    prints none."""
    done = subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % pid, sys.executable, __file__] + arguments,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=HANG_SECONDS * 4,
                          check=False)
    try:
        found = json.loads(done.stdout.strip().splitlines()[-1])
        check.failures += found["failures"]
        check.figures.update(found["figures"])
    except (ValueError, IndexError):
        check.failures.append("%s failed (exit %d):\n%s%s" % (who, done.returncode, done.stdout, done.stderr))


def run_responder(options, settings, check):
    log_path = os.path.abspath("responder.log")
    log = open(log_path, "w")
    stat = os.fstat(log.fileno())
    command = ["podman", "run", "--rm", "--pull", "never", "--name", CONTAINER, "--network", "none",
               "--log-driver", "passthrough",
               "--env", "JOURNAL_STREAM=%d:%d" % (stat.st_dev, stat.st_ino),
               *settings["flags"], options.image, *settings["args"]]
    check.figures["podman_run"] = " ".join(command[1:])
    began = time.monotonic()
    engine = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    startup = ""
    while time.monotonic() - began < HANG_SECONDS and engine.poll() is None:
        startup = startup_line(log_path)
        if startup:
            break
        time.sleep(0.2)
    check.figures["seconds_to_start"] = round(time.monotonic() - began, 1)
    print("start-up line: %s" % startup)
    if not startup:
        check.failures.append("the responder did not start (podman run: %s)" % engine.poll())
        engine.kill()
        return log_path
    check_startup(check, startup, settings, options.source)
    supervisor = int(podman("inspect", "--format", "{{.State.Pid}}", CONTAINER))
    cgroup = open("/proc/%d/cgroup" % supervisor).read().strip().split("::", 1)[1]
    group = "/sys/fs/cgroup" + cgroup
    check_confinement(check, supervisor, settings, group)

    run_clients_in_network_of(check, supervisor, "the clients",
                              ["--source", options.source, "--clients", group, "--supervisor", str(supervisor),
                               "--log", log_path, "--port", str(settings["port"])])

    # The pod's stop: SIGTERM after the preStop sleep, SIGKILL when the
    # grace runs out; what is left of the grace is the responder's.
    began = time.monotonic()
    podman("stop", "--time", str(settings["stop_seconds"]), CONTAINER)
    try:
        status = engine.wait(timeout=HANG_SECONDS)
    except subprocess.TimeoutExpired:
        engine.kill()
        status = "not stopped"
    check.figures["seconds_to_stop"] = round(time.monotonic() - began, 1)
    check.expect("exit status after podman stop", 0, status)
    if not re.search(r"stopped$", open(log_path, errors="replace").read().strip()):
        check.failures.append("the responder did not log its own stop (SIGKILL at the grace's end?)")
    return log_path


# --- the CGI programs behind busybox httpd -----------------------------------

CGI_CONTAINER = "cgi-host"
CGI_PORT = 8080
# What each program answers through the web server: the status line, and
# the body after the headers, exactly.
CGI_ANSWERS = (
    ("GET /cgi-bin/querycalc?3+4", b"", b"7.000000"),
    ("POST /cgi-bin/formcalc", b"10-2.5", b"7.500000"),
)
GREETER_TITLE = b"<TITLE>GREETER:CGI hello!</TITLE>"
# A program's own filter on top of the engine's (see "What a program may
# do once it has its request" in docs/deploying.md).
CGI_FILTERS = 2


def http(request_line, body=b""):
    import socket

    conn = socket.create_connection(("127.0.0.1", CGI_PORT), timeout=HANG_SECONDS)
    head = "%s HTTP/1.0\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % (request_line, len(body))
    conn.sendall(head.encode() + body)
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    conn.close()
    return data


def cgi_clients():
    """Every program's answer through busybox httpd; prints its findings as
    JSON on its last line."""
    found = {"failures": [], "figures": {}}
    for _ in range(HANG_SECONDS * 5):
        try:
            http("GET /cgi-bin/querycalc?1+1")
            break
        except OSError:
            time.sleep(0.2)
    for request_line, body, wanted in CGI_ANSWERS:
        got = http(request_line, body)
        status, _, rest = got.partition(b"\r\n")
        answer = rest.split(b"\r\n\r\n", 1)[-1].split(b"\n\n", 1)[-1]
        if not status.startswith(b"HTTP/1.") or b" 200 " not in status + b" " or answer != wanted:
            found["failures"].append("%s answered %r, not 200 and %r" % (request_line, got, wanted))
    greeting = http("GET /cgi-bin/greeter")
    if GREETER_TITLE not in greeting:
        found["failures"].append("greeter answered %r" % greeting[:300])
    print(json.dumps(found))
    return 0


# Each program run in the CGI host's container (podman exec: the engine's
# profile and no_new_privs, as the server's own children) with its reply
# held on a full pipe, after it has read its request and confined itself,
# and its /proc status read meanwhile. The pipe holds 64 KiB: the zeros
# fill it before the program's reply comes.
HELD_REPLY = ("{ /busybox head -c 65536 /dev/zero; %s; } | "
              "{ /busybox sleep 1; /busybox grep Seccomp /proc/$(/busybox pidof %s)/status; "
              "/busybox cat >/dev/null; }")
HELD_PROGRAMS = (
    ("greeter", "REQUEST_METHOD=GET exec /www/cgi-bin/greeter"),
    ("querycalc", "REQUEST_METHOD=GET QUERY_STRING=3+4 exec /www/cgi-bin/querycalc"),
    ("formcalc", "printf 10-2.5 | REQUEST_METHOD=POST CONTENT_LENGTH=6 /www/cgi-bin/formcalc"),
)


def check_held_confinement(check):
    for name, run in HELD_PROGRAMS:
        done = subprocess.run(["podman", "exec", CGI_CONTAINER, "/busybox", "sh", "-c", HELD_REPLY % (run, name)],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=HANG_SECONDS,
                              check=False)
        shown = done.stdout + done.stderr
        fields = dict(line.split(":", 1) for line in shown.splitlines() if ":" in line)
        seccomp = fields.get("Seccomp", "").strip()
        filters = fields.get("Seccomp_filters", "").strip()
        check.figures["%s_seccomp" % name] = seccomp or "-"
        check.figures["%s_seccomp_filters" % name] = filters or "-"
        if seccomp != "2" or filters != str(CGI_FILTERS):
            check.failures.append("%s with its reply held: Seccomp %r, Seccomp_filters %r; wanted 2 and %d "
                                  "(the engine's filter and its own): %r"
                                  % (name, seccomp, filters, CGI_FILTERS, shown))


def run_cgi_host(options, check):
    podman("load", "--quiet", "--input", options.cgi_archive)
    podman("run", "--detach", "--rm", "--pull", "never", "--name", CGI_CONTAINER, "--network", "none",
           "--read-only", "--cap-drop=ALL", "--security-opt", "no-new-privileges", options.cgi_image)
    server = int(podman("inspect", "--format", "{{.State.Pid}}", CGI_CONTAINER))
    run_clients_in_network_of(check, server, "the CGI host's clients",
                              ["--source", options.source, "--cgi-clients"])
    check_held_confinement(check)
    podman("stop", "--time", "1", CGI_CONTAINER, check=False)


# --- the manifest played by podman ---------------------------------------------

KUBE_RESULT = "kube_play.txt"
# bpf(2) on x86_64, its commands and the device attach type (linux/bpf.h).
SYS_BPF = 321
BPF_PROG_DETACH, BPF_PROG_GET_FD_BY_ID, BPF_PROG_QUERY = 9, 13, 16
BPF_CGROUP_DEVICE = 6
BPF_F_QUERY_EFFECTIVE = 1


def bpf(command, attr):
    """bpf(2) with `attr`; returns its result and the attributes as it left them."""
    import ctypes

    buffer = ctypes.create_string_buffer(attr, 128)
    libc = ctypes.CDLL(None, use_errno=True)
    done = libc.syscall(SYS_BPF, command, buffer, len(buffer))
    if done < 0:
        error = ctypes.get_errno()
        raise OSError(error, "bpf(%d): %s" % (command, os.strerror(error)))
    return done, buffer.raw


def device_programs(group, effective=False):
    """The ids of the device programs attached to cgroup folder `group`, or
    of all that act on it (its ancestors' too) when `effective`."""
    import ctypes
    import struct

    if os.uname().machine != "x86_64":
        raise SystemExit("bpf(2)'s number here is x86_64's, not %s's" % os.uname().machine)
    ids = (ctypes.c_uint32 * 64)()
    folder = os.open(group, os.O_RDONLY | os.O_DIRECTORY)
    try:
        _, attr = bpf(BPF_PROG_QUERY, struct.pack("=IIIIQI", folder, BPF_CGROUP_DEVICE,
                                                  BPF_F_QUERY_EFFECTIVE if effective else 0, 0,
                                                  ctypes.addressof(ids), len(ids)))
        (count,) = struct.unpack_from("=I", attr, 24)
        return list(ids[:count])
    finally:
        os.close(folder)


def detach_device_programs(group):
    """Detaches the device programs attached to `group` itself; returns their ids."""
    import struct

    programs = device_programs(group)
    folder = os.open(group, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for program in programs:
            program_fd, _ = bpf(BPF_PROG_GET_FD_BY_ID, struct.pack("=I", program))
            try:
                bpf(BPF_PROG_DETACH, struct.pack("=IIII", folder, program_fd, BPF_CGROUP_DEVICE, 0))
            finally:
                os.close(program_fd)
    finally:
        os.close(folder)
    left = device_programs(group)
    if left:
        raise SystemExit("device programs %s still attached to %s" % (left, group))
    return programs


def manifest_for_the_guest(path, image):
    """The Deployment as written, with its image pointed at the loaded one and
    its port declarations dropped: podman refuses them on any network but a
    bridge or slirp4netns, and the guest can make neither."""
    kept, skipping = [], None
    with open(path, encoding="utf-8") as file:
        for line in file:
            indent = len(line) - len(line.lstrip())
            if skipping is not None and line.strip() and indent <= skipping:
                skipping = None
            if line.strip() == "ports:":
                skipping = indent
            if skipping is None:
                kept.append(re.sub(r"^(\s*image: ).*$", r"\g<1>" + image, line))
    with open("deployment-in-guest.yaml", "w", encoding="utf-8") as file:
        file.writelines(kept)
    return os.path.abspath("deployment-in-guest.yaml")


def container_group(container):
    pid = int(podman("inspect", "--format", "{{.State.Pid}}", container))
    with open("/proc/%d/cgroup" % pid) as file:
        return pid, "/sys/fs/cgroup" + file.read().strip().split("::", 1)[1]


def play_pods(manifest, settings, check):
    """Creates the Deployment's pods with `podman kube play`, takes podman's
    device program off each pod's cgroup (see docs/scaling.md: it lets no
    container of the pod make its /dev/null), starts them and asks each for
    querycalc on its port; returns the failures."""
    failures = []
    done = subprocess.run(["podman", "kube", "play", "--start=false", "--network", "none", manifest],
                          capture_output=True, text=True, timeout=HANG_SECONDS * 2, check=False)
    if done.returncode != 0:
        return ["podman kube play exit %d: %s" % (done.returncode, " ".join(done.stderr.split())[-400:])]
    pods = json.loads(podman("pod", "ps", "--format", "json"))
    check.figures["kube_pods"] = len(pods)
    if not pods:
        return ["podman kube play made no pod"]
    removed = []
    for pod in pods:
        group = "/sys/fs/cgroup" + podman("pod", "inspect", "--format", "{{.CgroupPath}}", pod["Id"])
        removed += detach_device_programs(group)
    check.figures["kube_pod_device_programs_removed"] = len(removed)
    for pod in pods:
        started = subprocess.run(["podman", "pod", "start", pod["Id"]], capture_output=True, text=True,
                                 timeout=HANG_SECONDS * 2, check=False)
        if started.returncode != 0:
            failures.append("podman pod start %s exit %d: %s" % (pod["Name"], started.returncode,
                                                                " ".join(started.stderr.split())[-400:]))
            continue
        infra, _ = container_group(pod["InfraId"])
        members = podman("pod", "inspect", "--format", "{{range .Containers}}{{.Id}} {{end}}", pod["Id"]).split()
        responders = [member for member in members if member != pod["InfraId"]]
        if len(responders) != 1:
            failures.append("pod %s holds %s beside its infra container, not one" % (pod["Name"], responders))
            continue
        # Each container keeps the engine's own device program, as outside a pod.
        _, group = container_group(responders[0])
        acting = device_programs(group, effective=True)
        if len(acting) != 1 or set(acting) & set(removed):
            failures.append("pod %s: device programs %s act on its container, not the engine's one for it "
                            "(those taken off the pods: %s)" % (pod["Name"], acting, removed))
        # The responder is asked once it listens.
        deadline = time.monotonic() + HANG_SECONDS
        while True:
            ask = subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % infra, "cgi-fcgi", "-bind", "-connect",
                                  "127.0.0.1:%d" % settings["port"]], capture_output=True, timeout=HANG_SECONDS,
                                 env={"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/querycalc", "QUERY_STRING": "3+4"},
                                 stdin=subprocess.DEVNULL, check=False)
            if ask.stdout or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        if ask.stdout not in (HEADER.replace(b"\n", b"\r\n") + b"7.000000", HEADER + b"7.000000"):
            failures.append("pod %s answered %r" % (pod["Name"], ask.stdout))
    return failures


def play_manifest(options, check):
    """`podman kube play` of the Deployment, each pod answering on its port,
    then `podman kube down`; its outcome in KUBE_RESULT, read by the test
    that reports it."""
    manifest = manifest_for_the_guest(options.deployment, options.image)
    try:
        failures = play_pods(manifest, deployment_settings(options.deployment), check)
    except (OSError, SystemExit, subprocess.TimeoutExpired) as error:
        failures = [" ".join(str(error).split())]
    podman("kube", "down", manifest, check=False)
    result = "fail " + "; ".join(failures) if failures else "pass"
    with open(KUBE_RESULT, "w") as file:
        file.write(result + "\n")
    print("podman kube play: " + result)


def main():
    options = parse_arguments()
    if options.clients:
        return clients(options)
    if options.cgi_clients:
        return cgi_clients()
    with open("/proc/sys/net/ipv4/tcp_mem", "w") as file:
        file.write(options.tcp_mem)
    prepare_engine(options.source)
    settings = deployment_settings(options.deployment)
    check = checks()
    began = time.monotonic()
    podman("load", "--quiet", "--input", options.archive)
    check.figures["seconds_to_load"] = round(time.monotonic() - began, 1)
    log_path = run_responder(options, settings, check)
    run_cgi_host(options, check)
    play_manifest(options, check)

    with open("figures.txt", "w") as out:
        for name, value in check.figures.items():
            out.write("%s %s\n" % (name, str(value).replace(" ", "_")))
            print("%s %s" % (name, value))
    for failure in check.failures:
        print("FAIL: " + failure)
    if check.failures:
        print("the responder's log:\n" + open(log_path, errors="replace").read())
    return 1 if check.failures else 0


if __name__ == "__main__":
    raise SystemExit(main())
