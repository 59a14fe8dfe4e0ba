#!/usr/bin/env python3
"""Records the exact request bytes that curl, wget and Python's http.client send.

Run once from this folder (python3 capture.py); it writes <client>_<method>.http,
the fixtures the interoperability test reads. A listener on 127.0.0.1 (port chosen
by the kernel) takes one request per connection, stores its bytes and answers 200.

Beside each capture it writes <client>_<method>.json, the message document the
request must map to, derived here independently of the C++ code: Method, Uri and
HttpVer from the request line, then every header but Content-Length and
Content-Type in order of arrival, then the body's JSON as Data.
(python3 capture.py --documents rewrites only these from the stored captures.)
"""
import glob
import http.client
import json
import sys
import socket
import subprocess
import threading

BODY = '{"TransMode":2,"FilePath":"update.bin","FileSize":1024,"Md5sum":"0123456789abcdef0123456789abcdef"}'
METHODS = ["GET", "PUT", "POST", "DELETE"]
URIS = {"GET": "/Update/Updating/1", "PUT": "/Update/Crypto/Burn",
        "POST": "/Update/Start", "DELETE": "/Update/Updating/1"}


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def serve(listener, count, store):
    for _ in range(count):
        conn, _ = listener.accept()
        store.append(read_request(conn))
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        conn.close()


def run(client, method, url):
    with_body = method in ("PUT", "POST")
    if client == "curl":
        cmd = ["curl", "-sS", "-o", "/dev/null", "-X", method, url]
        if with_body:
            cmd += ["-H", "Content-Type: application/json", "--data-binary", BODY]
        subprocess.run(cmd, check=True)
    elif client == "wget":
        cmd = ["wget", "-q", "-O", "/dev/null", "--tries=1", "--method=" + method, url]
        if with_body:
            cmd += ["--header=Content-Type: application/json", "--body-data=" + BODY]
        subprocess.run(cmd, check=True)
    else:
        host, port = url.split("/")[2].split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        path = "/" + url.split("/", 3)[3]
        if with_body:
            conn.request(method, path, body=BODY, headers={"Content-Type": "application/json"})
        else:
            conn.request(method, path)
        conn.getresponse().read()
        conn.close()


def expected_document(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    method, uri, version = lines[0].split(" ", 2)
    header = {"Method": method, "Uri": uri, "HttpVer": version}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        if name.lower() not in ("content-length", "content-type"):
            header[name] = value
    document = {"Header": header}
    if body:
        document["Data"] = json.loads(body)
    return json.dumps(document, separators=(",", ":"))


def write_documents():
    for capture in sorted(glob.glob("*.http")):
        with open(capture, "rb") as f:
            text = expected_document(f.read())
        with open(capture[:-len(".http")] + ".json", "w") as f:
            f.write(text + "\n")


def main():
    if sys.argv[1:] == ["--documents"]:
        write_documents()
        return
    for client in ("curl", "wget", "python"):
        for method in METHODS:
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            port = listener.getsockname()[1]
            store = []
            t = threading.Thread(target=serve, args=(listener, 1, store))
            t.start()
            run(client, method, "http://127.0.0.1:%d%s" % (port, URIS[method]))
            t.join()
            listener.close()
            with open("%s_%s.http" % (client, method.lower()), "wb") as f:
                f.write(store[0])
    write_documents()


if __name__ == "__main__":
    main()
