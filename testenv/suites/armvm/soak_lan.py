#!/usr/bin/env python3
"""The LAN side of armvm_soak: many updates in one boot of the camera, with discovery
and status requests from the LAN going on all the while, and a row of figures about
the service after each update.

    soak_lan.py --camera ADDRESS --tftp-server ADDRESS --packages A B
                [--updates 50] [--requests 10000]

First one job with a wrong digest, refused on purpose (its ERROR line must be the only
one of its kind in the camera's system log). Then the updates, alternating the
packages, each to Partial 7, Status 0. Requests go in the background, half discovery
(a broadcast to UDP port 10008, the answer by broadcast to our port), half status (GET
on the job URI over a new TCP connection each, as a client's poll does), an equal
share for each update: the next update starts only once this update's share has been
answered, so every request lands while an update runs or just after it. After each
update the camera's port 7002 (soak_measure.sh) gives the row of figures.

The figures must be flat once the service has settled: from the sixth update on, no
figure may rise above its value after the fifth by more than its stated slack, every
command slot must be free after every update, and every request must be answered.
Exit 0 when all of that holds. Only the camera's address and the LAN's broadcast
address are ever sent to.
"""
import argparse
import hashlib
import json
import os
import socket
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "armvm"))
import lan_client  # noqa: E402

PORT = lan_client.UPDATE_PORT
MEASURE_PORT = 7002
SETTLED = 5  # the figures after this update are the reference

# The figures of a row, their units, and how far each may rise above its value after
# update SETTLED. Memory: the C library keeps freed memory in its arenas and hands it
# out again in other shapes, so a few pages come and go, and pages of the libraries'
# code come in as paths are first taken (RssAnon leaves those out: a heap leak shows
# there); a leak of a few dozen bytes per request, or of a few KiB per update, goes
# past this over 45 updates. VmSize:
# the C library keeps the stacks of ended threads (256 KiB and a guard page for a
# connection thread) mapped for the next ones, so it follows the most connection
# threads that ever ran at once, not how many ran: eight stacks of slack; a thread that
# is never released leaves a stack per request behind. Everything else is counted
# exactly: a descriptor, a thread, a slot or a file more is a leak.
STACK_KIB = 260
FIGURES = [
    ("VmRSS", "KiB", 256),
    ("RssAnon", "KiB", 256),
    ("VmSize", "KiB", 8 * STACK_KIB),
    ("fds", "", 0),
    ("threads", "", 0),
    ("free slots", "", None),  # must be 64 after every update
    ("busy slots", "", None),  # must be 0 after every update
    ("/tmp KiB", "", 0),
    ("/tmp entries", "", 0),
    ("/dev KiB", "", 0),
    ("/dev entries", "", 0),
]
SLOTS = 64


class Load:
    """The background requests: each kind may send `allowed` requests so far."""

    KINDS = ("discovery", "status")

    def __init__(self):
        self.cond = threading.Condition()
        self.allowed = 0
        self.sent = {k: 0 for k in self.KINDS}
        self.done = {k: 0 for k in self.KINDS}
        self.answered = {k: 0 for k in self.KINDS}
        self.failures = []
        self.slowest = {k: 0.0 for k in self.KINDS}
        self.uri = None
        self.stopping = False

    def take(self, kind):
        with self.cond:
            while self.sent[kind] >= self.allowed and not self.stopping:
                self.cond.wait()
            if self.stopping:
                return False
            self.sent[kind] += 1
            return True

    def finish(self, kind, seconds, why=None):
        with self.cond:
            self.done[kind] += 1
            self.slowest[kind] = max(self.slowest[kind], seconds)
            if why is None:
                self.answered[kind] += 1
            elif len(self.failures) < 20:
                self.failures.append("%s: %s" % (kind, why))
            self.cond.notify_all()

    def allow(self, count):
        with self.cond:
            self.allowed = count
            self.cond.notify_all()

    def wait_share(self):
        with self.cond:
            while any(self.done[k] < self.allowed for k in self.KINDS):
                self.cond.wait()

    def stop(self):
        with self.cond:
            self.stopping = True
            self.cond.notify_all()


def discovery_worker(load):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", 0))
    request = b"GET /Update/Discovery HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
    while load.take("discovery"):
        sent = time.monotonic()
        sock.sendto(request, ("255.255.255.255", PORT))
        # A camera on a busy machine may take many seconds (TCG); an answer that never
        # comes is counted as a failure, not waited for without end.
        deadline = time.monotonic() + 60
        why = "no answer within 60 s"
        while time.monotonic() < deadline:
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                data, _ = sock.recvfrom(65536)
            except socket.timeout:
                break
            body = data.split(b"\r\n\r\n", 1)[-1].rstrip(b"\0")
            try:
                info = lan_client.data_of(json.loads(body))
            except ValueError:
                why = "an answer that is not JSON"
                break
            why = None if info.get("UpdatePort") else "an answer without UpdatePort"
            break
        load.finish("discovery", time.monotonic() - sent, why)


def status_worker(load):
    while load.take("status"):
        uri = load.uri
        sent = time.monotonic()
        why = None
        try:
            # A new connection each time, as a client's poll makes it; the job step
            # holds the job's lock through the download, so the wait may be long.
            request = urllib.request.Request("http://%s:%d%s" % (load.camera, PORT, uri))
            with urllib.request.urlopen(request, timeout=600) as answer:
                data = lan_client.data_of(json.loads(answer.read().rstrip(b"\0")))
            if "Partial" not in data:
                why = "an answer without Partial: %s" % json.dumps(data)
        except (OSError, ValueError, urllib.error.URLError) as error:
            why = str(error)
        load.finish("status", time.monotonic() - sent, why)


def start_job(camera, package, server, digest=None):
    with open(package, "rb") as f:
        content = f.read()
    start = {"TransMode": 2, "FilePath": os.path.basename(package), "FileSize": len(content),
             "Md5sum": digest or hashlib.md5(content).hexdigest(), "TftpServer": server,
             "TftpPort": 69}
    answer = lan_client.call(camera, "POST", "/Update/Start", start)
    uri = answer.get("Uri") if answer is not None else None
    if not uri:
        raise SystemExit("soak: the camera refused the job: %s" % json.dumps(answer))
    return uri


def follow_job(camera, uri, wait=900):
    """The job's final (Partial, Status); polled every 0.3 s, as quick as the camera."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        time.sleep(0.3)
        data = lan_client.call(camera, "GET", uri)
        if data is None:
            raise SystemExit("soak: the job URI %s was refused" % uri)
        if data.get("Partial") == 7 or data.get("Status") != 0:
            return data.get("Partial"), data.get("Status")
    raise SystemExit("soak: the job %s did not end within %d s" % (uri, wait))


def measure(camera, k):
    """The camera's row of figures after update k."""
    deadline = time.monotonic() + 120
    while True:
        try:
            with socket.create_connection((camera, MEASURE_PORT), timeout=60) as sock:
                sock.sendall(b"%d\n" % k)
                text = b""
                while not text.endswith(b"\n"):
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    text += chunk
        except OSError:
            text = b""
        words = text.decode(errors="replace").split()
        if words[:3] == ["soak:", "row", str(k)] and len(words) == 3 + len(FIGURES):
            return [int(w) if w.lstrip("-").isdigit() else None for w in words[3:]]
        if time.monotonic() > deadline:
            raise SystemExit("soak: no row of figures after update %d (got %r)" % (k, text))
        time.sleep(0.5)


def check_bounds(rows):
    """What is wrong with the rows, as lines."""
    faults = []
    reference = rows[SETTLED - 1] if len(rows) >= SETTLED else None
    for k, row in enumerate(rows, 1):
        for (name, unit, slack), value in zip(FIGURES, row):
            if value is None:
                faults.append("update %d: %s unreadable" % (k, name))
            elif name == "free slots" and value != SLOTS:
                faults.append("update %d: %d free command slots, not %d" % (k, value, SLOTS))
            elif name == "busy slots" and value != 0:
                faults.append("update %d: %d command slots in use" % (k, value))
        if reference is None or k <= SETTLED:
            continue
        for (name, unit, slack), value, ref in zip(FIGURES, row, reference):
            if slack is not None and value is not None and ref is not None and value > ref + slack:
                faults.append("update %d: %s %d%s, after update %d %d, allowed %+d" % (
                    k, name, value, " " + unit if unit else "", SETTLED, ref, slack))
    return faults


def print_table(rows, durations):
    names = ["update", "seconds"] + [n + (" " + u if u else "") for n, u, _ in FIGURES]
    print("soak: " + " | ".join(names), flush=True)
    for k, (row, seconds) in enumerate(zip(rows, durations), 1):
        cells = [str(k), "%.1f" % seconds] + ["-" if v is None else str(v) for v in row]
        print("soak: " + " | ".join(cells), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--camera", required=True)
    parser.add_argument("--tftp-server", required=True)
    parser.add_argument("--packages", nargs=2, required=True)
    parser.add_argument("--updates", type=int, default=50)
    parser.add_argument("--requests", type=int, default=10000)
    args = parser.parse_args()
    per_update = args.requests // args.updates // len(Load.KINDS)
    if per_update * args.updates * len(Load.KINDS) != args.requests:
        raise SystemExit("soak: %d requests do not share evenly over %d updates and %d kinds" % (
            args.requests, args.updates, len(Load.KINDS)))

    if lan_client.discover(180) != 0:
        raise SystemExit("soak: no camera answered discovery")
    uri = start_job(args.camera, args.packages[0], args.tftp_server, digest="0" * 32)
    print("soak: a job with a wrong digest, on purpose: %s %s" % (
        uri, follow_job(args.camera, uri)), flush=True)

    load = Load()
    load.camera = args.camera
    load.uri = uri
    workers = [threading.Thread(target=discovery_worker, args=(load,), daemon=True)]
    # Two status clients, so that one waiting behind the download step does not hold
    # the other back.
    workers += [threading.Thread(target=status_worker, args=(load,), daemon=True)
                for _ in range(2)]
    for w in workers:
        w.start()

    rows, durations = [], []
    began = time.monotonic()
    for k in range(1, args.updates + 1):
        package = args.packages[(k - 1) % 2]
        started = time.monotonic()
        load.uri = start_job(args.camera, package, args.tftp_server)
        load.allow(per_update * k)
        partial, status = follow_job(args.camera, load.uri)
        if (partial, status) != (7, 0):
            load.stop()
            raise SystemExit("soak: update %d (%s) ended with Partial %s, Status %s" % (
                k, package, partial, status))
        ended = time.monotonic()
        load.wait_share()
        durations.append(time.monotonic() - started)
        rows.append(measure(args.camera, k))
        print("soak: update %d (%s): job %.1f s, then its requests %.1f s, row %.1f s; answered:"
              " %d discovery (slowest %.1f s), %d status (slowest %.1f s); row: %s" % (
                  k, os.path.basename(package), ended - started,
                  started + durations[-1] - ended, time.monotonic() - started - durations[-1],
                  load.answered["discovery"], load.slowest["discovery"], load.answered["status"],
                  load.slowest["status"], " ".join(map(str, rows[-1]))), flush=True)
    load.stop()
    elapsed = time.monotonic() - began

    sent = sum(load.sent.values())
    answered = sum(load.answered.values())
    print("soak: %d updates in %.0f s (%.1f s each on average, row of figures included)" % (
        args.updates, elapsed, elapsed / args.updates), flush=True)
    print("soak: requests sent %d (discovery %d, status %d), answered %d" % (
        sent, load.sent["discovery"], load.sent["status"], answered), flush=True)
    print_table(rows, durations)
    for k in sorted({1, SETTLED, args.updates}):
        if k <= len(rows):
            print("soak: after update %d: %s" % (k, ", ".join(
                "%s %s" % (n, "-" if v is None else v) for (n, _, _), v in zip(FIGURES, rows[k - 1]))),
                flush=True)
    faults = check_bounds(rows)
    if sent != args.requests or answered != sent:
        faults.append("%d of %d requests sent, %d answered" % (sent, args.requests, answered))
    faults += ["request failed: " + f for f in load.failures]
    for fault in faults:
        print("soak: FAULT: " + fault, flush=True)
    if faults:
        return 1
    print("soak: every figure flat after update %d within its slack; every request answered" %
          SETTLED, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
