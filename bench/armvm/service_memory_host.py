#!/usr/bin/env python3
"""Host side of service_memory.sh: in each of two rounds, holds 300 idle TCP
connections to the camera's update service (192.168.77.2:10008), or as many as it
lets in (a connection that is not taken within 30 s ends the opening), tells the
camera on its TCP port 7002 how many it holds, closes them once the camera says on
TCP port 7003 that it has measured, and waits until it says so again (the service
measured without them)."""
import socket
import time
import sys

CAMERA = ("192.168.77.2", 10008)
COUNT = 300
ROUNDS = 2


def tell(count):
    # The camera listens once it has seen the previous round's connections end.
    for _ in range(300):
        try:
            with socket.create_connection(("192.168.77.2", 7002), timeout=10) as to_camera:
                to_camera.sendall(b"%d\n" % count)
            return True
        except OSError:
            time.sleep(1)
    return False


def one_round(number, signal):
    held = []
    for _ in range(COUNT):
        try:
            s = socket.create_connection(CAMERA, timeout=30)
        except OSError as error:
            print("memory: round %d: connection %d not taken: %s" % (
                number, len(held) + 1, error), flush=True)
            break
        held.append(s)
    print("memory: round %d: the LAN holds %d idle connections" % (number, len(held)),
          flush=True)
    if not tell(len(held)):
        print("memory: round %d: the camera could not be told" % number, flush=True)
        return False
    conn, _ = signal.accept()
    conn.close()
    # A connection the service has closed in the meantime reads as end of file.
    open_count = 0
    for s in held:
        s.setblocking(False)
        try:
            still = s.recv(1) != b""
        except BlockingIOError:
            still = True
        except OSError:
            still = False
        open_count += still
        s.close()
    print("memory: round %d: %d of %d connections were still open after the measurement" % (
        number, open_count, COUNT), flush=True)
    # The next round starts once the camera has measured the service without them.
    conn, _ = signal.accept()
    conn.close()
    return len(held) == COUNT and open_count == COUNT


def main():
    signal = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    signal.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    signal.bind(("192.168.77.1", 7003))
    signal.listen(1)
    signal.settimeout(300)
    ok = True
    for number in range(1, ROUNDS + 1):
        ok = one_round(number, signal) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
