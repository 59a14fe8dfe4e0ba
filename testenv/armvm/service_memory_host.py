#!/usr/bin/env python3
"""Host side of service_memory.sh: holds 300 idle TCP connections to the camera's
update service (192.168.77.2:10008), or as many as it lets in (a connection that is not
taken within 30 s ends the opening), tells the camera on its TCP port 7002 how many
it holds, and closes them once the camera says on TCP port 7003 that it has
measured."""
import socket
import time
import sys

CAMERA = ("192.168.77.2", 10008)
COUNT = 300


def main():
    signal = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    signal.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    signal.bind(("192.168.77.1", 7003))
    signal.listen(1)
    held = []
    for _ in range(COUNT):
        try:
            s = socket.create_connection(CAMERA, timeout=30)
        except OSError as error:
            print("memory: connection %d not taken: %s" % (len(held) + 1, error), flush=True)
            break
        held.append(s)
    print("memory: the LAN holds %d idle connections" % len(held), flush=True)
    for _ in range(30):
        try:
            with socket.create_connection(("192.168.77.2", 7002), timeout=10) as tell:
                tell.sendall(b"%d\n" % len(held))
            break
        except OSError:
            time.sleep(1)
    signal.settimeout(300)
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
    print("memory: %d of %d connections were still open after the measurement" % (
        open_count, COUNT), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
