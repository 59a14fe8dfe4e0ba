#!/usr/bin/env python3
"""A client on the camera's LAN, as a factory tool or an installer is one: finds
cameras by broadcast and runs an update job through the camera's own service.

    lan_client.py discover [--wait SECONDS]
    lan_client.py update --camera ADDRESS --package FILE --tftp-server ADDRESS
                         [--expect-status N] [--wait SECONDS] [--announce-as FILE]
                         [--cancel-at-phase N]

discover broadcasts "GET /Update/Discovery" to UDP port 10008 and prints one line
per camera that answers (by broadcast, to our port); exit 0 when at least one did.

update starts a TFTP job for FILE (its name on the TFTP server, its size and MD5 digest)
with "POST /Update/Start", polls the job URI once a second and prints each change of
phase and progress. It ends when the job has finished (phase 7) or reports a non-zero
status, and exits 0 when the final status is the expected one (default 0, with phase
7). --announce-as gives the size and digest of another file than the one served (a
download that arrives cut short); --cancel-at-phase sends DELETE on the job URI once
the job has reached that phase. Only the camera's address and the broadcast address of
the LAN are ever sent to.
"""
import argparse
import hashlib
import json
import os
import socket
import sys
import time
import urllib.error
import urllib.request

UPDATE_PORT = 10008


def discover(wait):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", 0))
    request = b"GET /Update/Discovery HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
    found = {}
    deadline = time.monotonic() + wait
    next_send = 0.0
    while time.monotonic() < deadline:
        if time.monotonic() >= next_send:
            sock.sendto(request, ("255.255.255.255", UPDATE_PORT))
            next_send = time.monotonic() + 2
        sock.settimeout(max(0.1, min(next_send, deadline) - time.monotonic()))
        try:
            data, sender = sock.recvfrom(65536)
        except socket.timeout:
            if found:
                break
            continue
        body = data.split(b"\r\n\r\n", 1)[-1].rstrip(b"\0")
        try:
            answer = json.loads(body)
        except ValueError:
            continue
        info = data_of(answer)
        if sender[0] not in found:
            found[sender[0]] = info
            print("camera at %s: Ipv4 %s, Mac %s, SerialNumber %s, UpdatePort %s" % (
                sender[0], info.get("Ipv4"), info.get("Mac"), info.get("SerialNumber", "-"),
                info.get("UpdatePort")), flush=True)
    return 0 if found else 1


def data_of(answer):
    """An HTTP answer's body is the document's Data; a framed one is the whole document."""
    return answer.get("Data", answer) if isinstance(answer, dict) else {}


def call(camera, method, uri, document=None, timeout=300):
    """The answer's Data, or None when the camera answered with an error status.

    The service answers status requests only between the steps of a job, and one step
    holds the whole download and digest check: the wait for an answer is long."""
    body = json.dumps(document).encode() if document is not None else None
    request = urllib.request.Request("http://%s:%d%s" % (camera, UPDATE_PORT, uri), data=body,
                                     method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            text = answer.read().rstrip(b"\0")
    except urllib.error.HTTPError as error:
        print("%s %s: HTTP %d" % (method, uri, error.code), flush=True)
        return None
    return data_of(json.loads(text)) if text else {}


def update(camera, package, server, expect_status, wait, announce_as=None, cancel_at=None):
    with open(announce_as or package, "rb") as f:
        content = f.read()
    start = {"TransMode": 2, "FilePath": os.path.basename(package), "FileSize": len(content),
             "Md5sum": hashlib.md5(content).hexdigest(), "TftpServer": server, "TftpPort": 69}
    answer = call(camera, "POST", "/Update/Start", start)
    uri = answer.get("Uri") if answer is not None else None
    if not uri:
        print("update: the camera refused the job: %s" % json.dumps(answer), flush=True)
        return 1
    print("update: job %s accepted, package %s (%d bytes)" % (uri, start["FilePath"],
                                                           len(content)), flush=True)
    deadline = time.monotonic() + wait
    last = None
    furthest = 0
    cancelled = False
    while time.monotonic() < deadline:
        # A cancel must land inside its phase: look more often then.
        time.sleep(1 if cancel_at is None else 0.2)
        data = call(camera, "GET", uri, timeout=max(1.0, deadline - time.monotonic()))
        if data is None:
            return 1
        now = (data.get("Partial"), data.get("Progress"), data.get("PartProgress"),
               data.get("Status"))
        if now != last:
            print("update: Partial %s  Progress %s%%  PartProgress %s%%  Status %s" % now,
                  flush=True)
            last = now
        partial, status = now[0], now[3]
        if (cancel_at is not None and not cancelled and isinstance(partial, int)
                and partial >= cancel_at and status == 0):
            answer = call(camera, "DELETE", uri)
            print("update: cancel sent in phase %s, answer %s" % (partial, json.dumps(answer)),
                  flush=True)
            cancelled = True
        if partial == 7 or status != 0:
            ok = status == expect_status and (expect_status != 0 or partial == 7)
            print("update: job ended with Partial %s, Status %s (%s)" % (
                partial, status, "as expected" if ok else "expected Status %d" % expect_status),
                flush=True)
            return 0 if ok else 1
        # The phases only go forward: a job seen back at an earlier phase is not ours any
        # more (a restarted service answers any job URI with its idle record).
        if isinstance(partial, int):
            if partial < furthest:
                print("update: the job vanished (phase %s after %s): the service restarted?" % (
                    partial, furthest), flush=True)
                return 1
            furthest = partial
    print("update: the job did not end within %d s" % wait, flush=True)
    return 1


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    d = sub.add_parser("discover")
    d.add_argument("--wait", type=float, default=20)
    u = sub.add_parser("update")
    u.add_argument("--camera", required=True)
    u.add_argument("--package", required=True)
    u.add_argument("--tftp-server", required=True)
    u.add_argument("--expect-status", type=int, default=0)
    u.add_argument("--wait", type=float, default=300)
    u.add_argument("--announce-as")
    u.add_argument("--cancel-at-phase", type=int)
    args = parser.parse_args()
    if args.command == "discover":
        return discover(args.wait)
    return update(args.camera, args.package, args.tftp_server, args.expect_status, args.wait,
                  args.announce_as, args.cancel_at_phase)


if __name__ == "__main__":
    sys.exit(main())
